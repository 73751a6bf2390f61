// The reading file tools: read, search, list and glob. Paths come from the model and are
// resolved against the workspace but not confined to it: reaching any file the user can
// reach is these tools' job, except the program's own folders, which hold its keys.
#include <dirent.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/FileToolSupport.h"
#include "executor/FileWalk.h"
#include "executor/ToolHandlers.h"
#include "executor/ToolExecutor.h"
#include "executor/ToolResultBound.h"
#include "executor/ToolStop.h"
#include "files/UniqueFd.h"
#include "guard/Confinement.h"
#include "guard/StateFolderGuard.h"
#include "process/ProcessRunner.h"
#include "text/AsciiText.h"

namespace deze {

namespace {

namespace fs = std::filesystem;
using filetools::errnoText;
using filetools::GuardedFile;
using filetools::kReadChunk;
using filetools::openGuarded;
using filetools::openGuardedRegularFile;
using filetools::resolve;
using filetools::shownPath;

constexpr int kGrepTimeoutSeconds = 120;
constexpr std::size_t kMaxGlobMatches = 200;
// The most text one read_file answer carries; its JSON form may be several times larger.
constexpr std::size_t kMaxReadBytes = 16 << 20;

// The refusal of a read whose selected text passes kMaxReadBytes; it names the file's
// size and the arguments that select a smaller part.
std::string tooLargeToRead(int fd, const std::string& path) {
  struct stat info {};
  const std::string size = ::fstat(fd, &info) == 0
                               ? std::to_string(static_cast<long long>(info.st_size)) + " bytes"
                               : "unknown size";
  return fixedError("File too large to read at once: " + path + " is " + size +
                    " and the selected text exceeds 16 MiB (16777216 bytes); read it in parts with "
                    "start_line and end_line");
}

// Every "'" becomes "'\''", so the text can sit inside single quotes in a shell command.
std::string escapeForSingleQuotes(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\'') {
      escaped += "'\\''";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string grepCommand(const std::string& query, const std::string& directory) {
  // -Z ends each name with a NUL: a name may hold a line feed, never a NUL.
  std::string command = "grep -rlZ";
  for (const auto& name : skipDirs()) command += " --exclude-dir=" + name;
  // "--" ends the options, so a directory whose name begins with "-" stays a path.
  command += " --exclude='*.o' --exclude='*.a' --exclude='*.so' -e '" + escapeForSingleQuotes(query) +
             "' -- '" + escapeForSingleQuotes(directory) + "' 2>/dev/null";
  return command;
}

// The names of a NUL-separated list; an unended last name is dropped when the list was
// cut, since it may be only the start of one.
std::vector<std::string> nulSeparatedNames(const std::string& output, bool lastMayBeCut) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\0', start);
    const bool complete = end != std::string::npos;
    if (!complete) end = output.size();
    if (end > start && (complete || !lastMayBeCut)) names.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// Whether the open file holds `query`, read in chunks so a large file is never held
// whole; the run's stop is looked at before every chunk (a stopped look finds nothing).
bool holdsText(int fd, const std::string& query, const std::atomic<bool>* stopFlag) {
  std::string window;
  char buffer[kReadChunk];
  while (!stopRequested(stopFlag)) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    window.append(buffer, static_cast<std::size_t>(got));
    if (window.find(query) != std::string::npos) return true;
    // Keep just enough of the tail for a match that straddles two chunks.
    if (window.size() >= query.size()) window.erase(0, window.size() - (query.size() - 1));
  }
  return false;
}

// The entry `name` of the open folder `dirFd` opened through the guard as a regular
// file (a link there now is walked and checked); invalid for anything else and for a
// file of the program's own.
UniqueFd openEntryFile(const StateFolderGuard& guard, int dirFd, const std::string& name) {
  GuardedEntry entry;
  entry.dir.reset(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  entry.name = name;
  if (!entry.dir) return UniqueFd();
  StateFolderGuard::Opened opened = guard.openEntry(std::move(entry), O_RDONLY | O_NONBLOCK);
  if (opened.error == ENAMETOOLONG) {
    // Too long a name for one look-up (a hit deep below the folder): walked a folder
    // at a time instead, each checked.
    opened = guard.openEntry(guard.resolveAt(dirFd, name, GuardedFinalLink::Keep), O_RDONLY | O_NONBLOCK);
  }
  struct stat info {};
  if (!opened.fd || ::fstat(opened.fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return UniqueFd();
  return std::move(opened.fd);
}

bool entryContains(const StateFolderGuard& guard, int dirFd, const std::string& name, const std::string& query,
                   const std::atomic<bool>* stopFlag) {
  const UniqueFd fd = openEntryFile(guard, dirFd, name);
  return fd && holdsText(fd.get(), query, stopFlag);
}

// The walk of the file tools: a link is walked by the guard, so it never leads into the
// program's own folders, and no folder of theirs is entered.
WalkOptions walkOutside(const StateFolderGuard& guard, const std::atomic<bool>* stopFlag) {
  WalkOptions options;
  options.stopFlag = stopFlag;
  options.followLink = [&guard](int dirFd, const std::string& name) -> std::optional<LinkTarget> {
    GuardedEntry entry = guard.resolveAt(dirFd, name, GuardedFinalLink::Follow);
    if (!entry.ok()) return std::nullopt;
    struct stat info {};
    if (::fstatat(entry.dir.get(), entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (!S_ISDIR(info.st_mode)) return LinkTarget{std::move(entry.dir), std::move(entry.name)};
    UniqueFd folder(::openat(entry.dir.get(), entry.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder || guard.holdingOpened(folder.get())) return std::nullopt;
    return LinkTarget{std::move(folder), "."};
  };
  options.leaveOut = [&guard](int dirFd) {
    struct stat info {};
    return ::fstat(dirFd, &info) != 0 || guard.holdingOpened(dirFd).has_value();
  };
  return options;
}

// The matches an answer can carry: past the bound on what one tool answer brings to the
// model, nothing more is looked at.
class MatchList {
 public:
  explicit MatchList(std::size_t budget) : budget_(budget) {}

  // False once the list is full (the path was not taken).
  bool add(std::string shown) {
    const std::size_t cost = answerBytes(shown);
    if (used_ + cost > budget_) {
      full_ = true;
      return false;
    }
    used_ += cost;
    paths_.push_back(std::move(shown));
    return true;
  }
  bool full() const { return full_; }
  std::vector<std::string>& paths() { return paths_; }

  // The answer: {"matches": [...]}, and "matches_cut" once more files matched than it holds.
  nlohmann::json answer() {
    nlohmann::json answer = {{"matches", std::move(paths_)}};
    if (full_) {
      answer["matches_cut"] = "more files match: only the first " + std::to_string(answer["matches"].size()) +
                              " are listed; search a narrower folder or a longer text for the rest";
    }
    return answer;
  }

 private:
  // What the path costs in the answer: its quotes and comma, and each byte as JSON
  // writes it (a control character as \u00XX at most).
  static std::size_t answerBytes(const std::string& shown) {
    std::size_t bytes = shown.size() + 3;
    for (const char c : shown) {
      if (c == '"' || c == '\\') bytes += 1;
      if (static_cast<unsigned char>(c) < 0x20) bytes += 5;
    }
    return bytes;
  }

  std::size_t budget_;
  std::size_t used_ = 0;
  bool full_ = false;
  std::vector<std::string> paths_;
};

// Room for the members around the list.
constexpr std::size_t kMatchBudget = kMaxToolResultBytes - 1024;

// The answer of the search in the program itself; the stopped answer once the run's
// stop was seen, within one chunk read or one entry.
std::string searchInProcess(int dirFd, const std::string& directory, const std::string& query, bool recursive,
                            const StateFolderGuard& guard, const std::atomic<bool>* stopFlag) {
  MatchList matches(kMatchBudget);
  WalkOptions options = walkOutside(guard, stopFlag);
  options.recursive = recursive;
  walkFiles(dirFd, directory, options, [&](const WalkedFile& file) {
    if (entryContains(guard, file.dirFd, file.entryName, query, stopFlag) &&
        !matches.add(shownPath(file.path.string())))
      return WalkStep::Stop;
    return stopRequested(stopFlag) ? WalkStep::Stop : WalkStep::Continue;
  });
  if (stopRequested(stopFlag)) return stoppedAnswer();
  return jsonAnswer(matches.answer());
}

// The folder a path names, opened through the guard; the refusal answer, or an invalid
// descriptor when it is no folder.
struct GuardedFolder {
  UniqueFd fd;
  std::optional<std::string> refusal;
};

GuardedFolder openGuardedFolder(const StateFolderGuard& guard, const std::string& path) {
  GuardedFile opened = openGuarded(guard, path, O_RDONLY | O_DIRECTORY);
  return {std::move(opened.fd), std::move(opened.refusal)};
}

// How many listed files grep's second look reads in one run at most; fewer when the
// limit of open descriptors leaves less room.
constexpr std::size_t kMostFilesPerLook = 512;

std::size_t filesPerLook() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMostFilesPerLook;
  // A quarter of the limit: the process keeps its own descriptors, and the child gets
  // each one again under its new number.
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 4, 1, kMostFilesPerLook);
}

// Whether grep reads `query` as the very text it is: no character its basic patterns
// give a meaning, and no line feed (which would make it two patterns). Such a query is
// looked for in the program, which then reads each listed file once more.
bool isPlainQuery(const std::string& query) { return query.find_first_of("\\.[]*^$\n") == std::string::npos; }

// Which of the open files grep finds `query` in (its own pattern rules), reading each
// through its descriptor (/dev/fd/3, /dev/fd/4, ...), so that it reads the very files
// that were checked; nullopt when grep could not run or was stopped.
std::optional<std::vector<bool>> grepFindsIn(ToolExecutor& executor, const std::vector<UniqueFd>& files,
                                             const std::string& query) {
  ShellRunOptions options;
  options.stopFlag = executor.stopFlag;
  std::string command = "exec grep -lZ -e '" + escapeForSingleQuotes(query) + "' --";
  for (std::size_t i = 0; i < files.size(); ++i) {
    options.passedFds.push_back(files[i].get());
    command += " /dev/fd/" + std::to_string(3 + i);
  }
  const ShellResult run = runShellCommand("", command, kGrepTimeoutSeconds, options);
  if (run.stopped || run.timedOut || run.exitCode < 0 || run.exitCode == 127) return std::nullopt;
  std::vector<bool> found(files.size(), false);
  for (const std::string& name : nulSeparatedNames(run.output, run.outputCut)) {
    if (!name.starts_with("/dev/fd/")) continue;
    const std::string number = name.substr(8);
    if (number.empty() || number.size() > 6 || number.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const std::size_t index = std::stoul(number) - 3;
    if (index < found.size()) found[index] = true;
  }
  return found;
}

// The second look at grep's candidates, in grep's order: each opened through the guard
// (another name of a file of the program's own is left out) and read again through that
// checked descriptor, by the program for a plain query, else by grep a batch at a time.
// Only a file found there is a match. Ends once the list is full or the run stopped.
class SecondLook {
 public:
  SecondLook(ToolExecutor& executor, const StateFolderGuard& guard, int dirFd, const std::string& directory,
             const std::string& query)
      : executor_(executor), guard_(guard), dirFd_(dirFd), directory_(directory), query_(query),
        plain_(isPlainQuery(query)), perLook_(filesPerLook()) {}

  void run(const std::vector<std::string>& listed, MatchList& matches) {
    for (const std::string& name : listed) {
      if (matches.full() || stopRequested(executor_.stopFlag)) return;
      std::string relative = name.starts_with("./") ? name.substr(2) : name;
      UniqueFd checked = openEntryFile(guard_, dirFd_, relative);
      if (!checked) continue;
      if (plain_) {
        if (holdsText(checked.get(), query_, executor_.stopFlag)) matches.add(shown(relative));
        continue;
      }
      files_.push_back(std::move(checked));
      relatives_.push_back(std::move(relative));
      if (files_.size() == perLook_) look(matches);
    }
    look(matches);
  }

 private:
  std::string shown(const std::string& relative) const {
    return shownPath(directory_.ends_with("/") ? directory_ + relative : directory_ + "/" + relative);
  }

  void look(MatchList& matches) {
    if (files_.empty() || stopRequested(executor_.stopFlag)) return;
    const std::optional<std::vector<bool>> found = grepFindsIn(executor_, files_, query_);
    for (std::size_t i = 0; found && i < relatives_.size(); ++i) {
      if ((*found)[i] && !matches.add(shown(relatives_[i]))) break;
    }
    files_.clear();
    relatives_.clear();
  }

  ToolExecutor& executor_;
  const StateFolderGuard& guard_;
  int dirFd_;
  const std::string& directory_;
  const std::string& query_;
  bool plain_;
  std::size_t perLook_;
  std::vector<UniqueFd> files_;
  std::vector<std::string> relatives_;
};

// The matches of grep, run in the checked folder itself (its working directory is the
// open descriptor, so no name above it is looked up again; below it grep follows no
// link). grep reads its files by name, which a workspace process can swap for another
// file meanwhile, so a name it lists is only a candidate, looked at again (SecondLook).
// nullopt when grep could not run; then the in-process search answers.
std::optional<std::string> searchWithGrep(ToolExecutor& executor, const StateFolderGuard& guard, int dirFd,
                                          const std::string& directory, const std::string& query) {
  ShellRunOptions options;
  options.stopFlag = executor.stopFlag;
  const ShellResult run = runShellCommand("/proc/self/fd/" + std::to_string(dirFd), grepCommand(query, "."),
                                          kGrepTimeoutSeconds, options);
  if (run.stopped) return stoppedAnswer();
  if (run.timedOut || run.exitCode < 0 || run.exitCode == 127) return std::nullopt;
  MatchList matches(kMatchBudget);
  SecondLook(executor, guard, dirFd, directory, query).run(nulSeparatedNames(run.output, run.outputCut), matches);
  if (stopRequested(executor.stopFlag)) return stoppedAnswer();
  if (run.exitCode >= 2 && matches.paths().empty()) {
    return fixedError("search failed: grep ended with exit code " + std::to_string(run.exitCode) +
                      " (invalid pattern or unreadable directory)");
  }
  nlohmann::json answer = matches.answer();
  if (run.exitCode >= 2) answer["warning"] = "some files or folders could not be read";
  return jsonAnswer(answer);
}

}  // namespace

namespace handlers {

std::string readFileTool(ToolExecutor& executor, const Args& args) {
  const std::string path = resolve(executor, getStringArg(args, "path", ""));
  const long long startLine = getIntArg(args, "start_line", 1);
  const long long endLine = getIntArg(args, "end_line", INT_MAX);

  GuardedFile file = openGuardedRegularFile(StateFolderGuard(), path);
  if (file.refusal) return *file.refusal;
  const UniqueFd fd = std::move(file.fd);
  if (!fd) return fixedError("Cannot open file: " + path);
  struct stat info {};
  // Without a line range the whole file is selected: its size alone decides.
  const bool wholeFile = startLine <= 1 && endLine >= INT_MAX;
  if (wholeFile && ::fstat(fd.get(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > kMaxReadBytes)
    return tooLargeToRead(fd.get(), path);

  // Only the wanted lines are kept, and never more than the limit of them, so a line
  // range of a huge file costs little memory and a whole huge file is refused early.
  std::string content;
  long long lineNumber = 1;
  std::string pending;  // the wanted line being read, not yet ended
  char buffer[kReadChunk];
  bool done = endLine < 1;
  while (!done) {
    if (stopRequested(executor.stopFlag)) return stoppedAnswer();
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fixedError("Cannot read file: " + path + ": " + errnoText());
    if (got == 0) {
      if (!pending.empty() && lineNumber >= startLine && lineNumber <= endLine) content += pending + "\n";
      break;
    }
    std::string_view chunk(buffer, static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const std::size_t newline = chunk.find('\n');
      const bool wanted = lineNumber >= startLine;
      if (newline == std::string_view::npos) {
        // An unwanted line is never added, so its bytes need not be kept.
        if (wanted) pending.append(chunk);
        break;
      }
      if (wanted) {
        content += pending;
        content.append(chunk.substr(0, newline));
        content += '\n';
      }
      pending.clear();
      chunk.remove_prefix(newline + 1);
      if (++lineNumber > endLine) {
        done = true;
        break;
      }
    }
    // The line ending added to a last unended line counts too.
    if (content.size() + pending.size() + 1 > kMaxReadBytes) return tooLargeToRead(fd.get(), path);
  }
  nlohmann::json answer = {{"path", shownPath(path)}};
  answer["content"] = std::move(content);
  return jsonAnswer(answer);
}

std::string searchFilesTool(ToolExecutor& executor, const Args& args) {
  const std::string query = getStringArg(args, "query", "");
  const std::string directory = resolve(executor, getStringArg(args, "directory", "."));
  const bool recursive = getBoolArg(args, "recursive", true);
  if (query.empty()) return R"({"error": "query is required"})";
  const StateFolderGuard guard;
  GuardedFolder folder = openGuardedFolder(guard, directory);
  if (folder.refusal) return *folder.refusal;
  if (!folder.fd) return jsonAnswer({{"matches", nlohmann::json::array()}});

  // A text holding a NUL byte cannot be passed to a command; the in-process search copes.
  if (recursive && !holdsNul(query)) {
    if (std::optional<std::string> answer = searchWithGrep(executor, guard, folder.fd.get(), directory, query))
      return *answer;
  }
  return searchInProcess(folder.fd.get(), directory, query, recursive, guard, executor.stopFlag);
}

std::string listDirectoryTool(ToolExecutor& executor, const Args& args) {
  const std::string path = resolve(executor, getStringArg(args, "path", "."));
  GuardedFile folder = openGuarded(StateFolderGuard(), path, O_RDONLY | O_DIRECTORY);
  if (folder.refusal) return *folder.refusal;
  if (!folder.fd) return fixedError("Not a directory: " + path);
  DIR* listing = ::fdopendir(folder.fd.get());
  if (!listing) return fixedError("Not a directory: " + path);
  folder.fd.release();  // the listing owns it now
  std::vector<std::string> entries;
  while (const dirent* entry = ::readdir(listing)) {
    if (stopRequested(executor.stopFlag)) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back(shownPath(std::string(name)));
  }
  ::closedir(listing);
  if (stopRequested(executor.stopFlag)) return stoppedAnswer();
  return jsonAnswer({{"entries", entries}, {"path", shownPath(path)}});
}

std::string globFilesTool(ToolExecutor& executor, const Args& args) {
  const std::string pattern = getStringArg(args, "pattern", "");
  const std::string directory = resolve(executor, getStringArg(args, "directory", "."));
  if (pattern.empty()) return R"({"error": "pattern required"})";
  const StateFolderGuard guard;
  GuardedFolder folder = openGuardedFolder(guard, directory);
  if (folder.refusal) return *folder.refusal;
  const std::string shortPattern = pattern.rfind("**/", 0) == 0 ? pattern.substr(3) : pattern;

  std::vector<std::string> matches;
  if (!folder.fd) return jsonAnswer({{"count", 0}, {"matches", matches}});
  std::error_code ec;
  const fs::path canonicalRoot = openedPath(folder.fd.get(), ec);
  // The relative folder is worked out once per directory, not once per file.
  fs::path relativeDirFor;
  std::string relativeDir;
  walkFiles(folder.fd.get(), directory, walkOutside(guard, executor.stopFlag), [&](const WalkedFile& file) {
    bool matched = globMatch(file.name, shortPattern);
    if (!matched && file.isLink) {
      // Named by where it lives, so a file reached through a link gets its real place.
      std::error_code linkEc;
      const fs::path realDir = openedPath(file.dirFd, linkEc);
      if (!linkEc) matched = globMatch((realDir / file.entryName).lexically_relative(canonicalRoot).string(), pattern);
    } else if (!matched) {
      if (file.canonicalDir != relativeDirFor) {
        relativeDirFor = file.canonicalDir;
        relativeDir = file.canonicalDir == canonicalRoot
                          ? std::string()
                          : file.canonicalDir.lexically_relative(canonicalRoot).string() + "/";
      }
      matched = globMatch(relativeDir + file.name, pattern);
    }
    if (matched) matches.push_back(shownPath(file.path.string()));
    return matches.size() >= kMaxGlobMatches ? WalkStep::Stop : WalkStep::Continue;
  });
  if (stopRequested(executor.stopFlag)) return stoppedAnswer();
  return jsonAnswer({{"count", matches.size()}, {"matches", matches}});
}

}  // namespace handlers
}  // namespace deze
