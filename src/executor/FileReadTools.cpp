// The reading file tools: read, search, list and glob. Paths come from the model and are
// resolved against the workspace but not confined to it: reaching any file the user can
// reach is these tools' job, except the program's own folders, which hold its keys.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/AsciiText.h"
#include "core/ProcessRunner.h"
#include "core/StateFolderGuard.h"
#include "core/UniqueFd.h"
#include "executor/FileToolSupport.h"
#include "executor/FileWalk.h"
#include "executor/StopFlag.h"
#include "executor/ToolBranches.h"
#include "executor/ToolExecutor.h"

namespace deze {

namespace {

namespace fs = std::filesystem;
using namespace filetools;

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

// Whether the file holds `query`, read in chunks so a large file is never held whole.
// A file of the program's own is never read.
bool fileContains(const fs::path& path, const std::string& query, const StateFolderGuard& guard) {
  UniqueFd fd = openRegularFile(path.string());
  if (!fd || guard.holdingOpened(fd.get())) return false;
  std::string window;
  char buffer[kReadChunk];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    window.append(buffer, static_cast<std::size_t>(got));
    if (window.find(query) != std::string::npos) return true;
    // Keep just enough of the tail for a match that straddles two chunks.
    if (window.size() >= query.size()) window.erase(0, window.size() - (query.size() - 1));
  }
}

// The walk of the file tools: never into the program's own folders, wherever a link leads.
WalkOptions walkOutside(const StateFolderGuard& guard) {
  WalkOptions options;
  options.leaveOut = [&guard](const fs::path& canonical) { return guard.holdsCanonical(canonical); };
  return options;
}

std::vector<std::string> searchInProcess(const std::string& directory, const std::string& query,
                                         bool recursive, const StateFolderGuard& guard) {
  std::vector<std::string> matches;
  WalkOptions options = walkOutside(guard);
  options.recursive = recursive;
  walkFiles(directory, options, [&](const WalkedFile& file) {
    if (fileContains(file.path, query, guard)) matches.push_back(shownPath(file.path.string()));
    return WalkStep::Continue;
  });
  return matches;
}

}  // namespace

namespace branches {

std::string readFileTool(ToolExecutor& executor, const Args& args) {
  const std::string path = resolve(executor, getStringArg(args, "path", ""));
  const long long startLine = getIntArg(args, "start_line", 1);
  const long long endLine = getIntArg(args, "end_line", INT_MAX);

  const StateFolderGuard guard;
  if (std::optional<std::string> refused = refusalOf(guard, path)) return *refused;
  UniqueFd fd = openRegularFile(path);
  if (!fd) return fixedError("Cannot open file: " + path);
  if (std::optional<std::string> refused = refusalOfOpened(guard, fd.get(), path)) return *refused;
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
  if (std::optional<std::string> refused = refusalOf(guard, directory)) return *refused;

  std::error_code ec;
  // A text holding a NUL byte cannot be passed to a command; the in-process search copes.
  const bool passable = !holdsNul(query) && !holdsNul(directory);
  if (recursive && passable && fs::is_directory(directory, ec)) {
    ShellRunOptions options;
    options.stopFlag = executor.stopFlag;
    const ShellResult run = runShellCommand(".", grepCommand(query, directory), kGrepTimeoutSeconds, options);
    if (run.stopped) return stoppedAnswer();
    if (!run.timedOut && run.exitCode >= 0 && run.exitCode != 127) {
      std::vector<std::string> matches = nulSeparatedNames(run.output, run.outputCut);
      // grep does not follow links below the folder, but the folder may hold the
      // program's own folder, or another name of a file in it.
      std::erase_if(matches, [&guard](const std::string& match) { return guard.holding(match).has_value(); });
      for (std::string& match : matches) match = shownPath(match);
      if (run.exitCode >= 2 && matches.empty()) {
        return fixedError("search failed: grep ended with exit code " + std::to_string(run.exitCode) +
                          " (invalid pattern or unreadable directory)");
      }
      nlohmann::json answer = {{"matches", matches}};
      if (run.exitCode >= 2) answer["warning"] = "some files or folders could not be read";
      return jsonAnswer(answer);
    }
  }
  return jsonAnswer({{"matches", searchInProcess(directory, query, recursive, guard)}});
}

std::string listDirectoryTool(ToolExecutor& executor, const Args& args) {
  const std::string path = resolve(executor, getStringArg(args, "path", "."));
  if (std::optional<std::string> refused = refusalOf(StateFolderGuard(), path)) return *refused;
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return fixedError("Not a directory: " + path);
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(path))
    entries.push_back(shownPath(entry.path().filename().string()));
  return jsonAnswer({{"entries", entries}, {"path", shownPath(path)}});
}

std::string globFilesTool(ToolExecutor& executor, const Args& args) {
  const std::string pattern = getStringArg(args, "pattern", "");
  const std::string directory = resolve(executor, getStringArg(args, "directory", "."));
  if (pattern.empty()) return R"({"error": "pattern required"})";
  const StateFolderGuard guard;
  if (std::optional<std::string> refused = refusalOf(guard, directory)) return *refused;
  const std::string shortPattern = pattern.rfind("**/", 0) == 0 ? pattern.substr(3) : pattern;

  std::vector<std::string> matches;
  std::error_code ec;
  const fs::path canonicalRoot = fs::canonical(directory, ec);
  // The relative folder is worked out once per directory, not once per file.
  fs::path relativeDirFor;
  std::string relativeDir;
  walkFiles(directory, walkOutside(guard), [&](const WalkedFile& file) {
    bool matched = globMatch(file.name, shortPattern);
    if (!matched && file.isLink) {
      // Named by where it lives, so a file reached through a link gets its real place.
      std::error_code linkEc;
      const fs::path real = fs::canonical(file.path, linkEc);
      if (!linkEc) matched = globMatch(real.lexically_relative(canonicalRoot).string(), pattern);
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
  return jsonAnswer({{"count", matches.size()}, {"matches", matches}});
}

}  // namespace branches
}  // namespace deze
