// The file tools: read, search, list, glob, edit with a ".bak" copy, write and undo.
// Paths come from the model and are resolved against the workspace but not confined to
// it: reaching any file the user can reach is these tools' job.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/FileIo.h"
#include "core/Paths.h"
#include "core/ProcessRunner.h"
#include "core/ProjectNotes.h"
#include "core/UniqueFd.h"
#include "core/Utf8.h"
#include "executor/FileWalk.h"
#include "executor/ToolBranches.h"
#include "executor/ToolExecutor.h"

namespace deze {

namespace {

namespace fs = std::filesystem;

constexpr int kGrepTimeoutSeconds = 120;
constexpr std::size_t kMaxGlobMatches = 200;
// The most text one read_file answer carries; its JSON form may be several times larger.
constexpr std::size_t kMaxReadBytes = 16 << 20;

std::string resolve(const ToolExecutor& executor, const std::string& path) {
  return resolveWorkspacePath(executor.workspace, path);
}

std::string errnoText() { return std::strerror(errno); }

// File names are bytes, answers are UTF-8: a name that is not UTF-8 is shown with its
// invalid bytes replaced, so one such name cannot spoil a whole listing.
std::string shownPath(const std::string& path) { return isValidUtf8(path) ? path : sanitizeUtf8(path); }

// Opens a regular file for reading (links followed). FIFOs, devices and directories are
// refused: reading one could block forever or never end.
UniqueFd openRegularFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return UniqueFd();
  return fd;
}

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
  std::string command = "grep -rl";
  for (const auto& name : skipDirs()) command += " --exclude-dir=" + name;
  // "--" ends the options, so a directory whose name begins with "-" stays a path.
  command += " --exclude='*.o' --exclude='*.a' --exclude='*.so' -e '" + escapeForSingleQuotes(query) +
             "' -- '" + escapeForSingleQuotes(directory) + "' 2>/dev/null";
  return command;
}

std::vector<std::string> outputLines(const std::string& output, bool lastLineMayBeCut) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    const bool complete = end != std::string::npos;
    if (!complete) end = output.size();
    std::string line = output.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty() && (complete || !lastLineMayBeCut)) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Whether the file holds `query`, read in chunks so a large file is never held whole.
bool fileContains(const fs::path& path, const std::string& query) {
  UniqueFd fd = openRegularFile(path.string());
  if (!fd) return false;
  std::string window;
  bool found = false;
  readFdPieces(fd.get(), [&](std::string_view piece) {
    window.append(piece);
    found = window.find(query) != std::string::npos;
    // Keep just enough of the tail for a match that straddles two pieces.
    if (window.size() >= query.size()) window.erase(0, window.size() - (query.size() - 1));
    return !found;
  });
  return found;
}

std::vector<std::string> searchInProcess(const std::string& directory, const std::string& query,
                                         bool recursive) {
  std::vector<std::string> matches;
  WalkOptions options;
  options.recursive = recursive;
  walkFiles(directory, options, [&](const WalkedFile& file) {
    if (fileContains(file.path, query)) matches.push_back(shownPath(file.path.string()));
    return WalkStep::Continue;
  });
  return matches;
}

// Records a change when the executor has a session. False when the session's edit log
// could not be written; the change itself has happened either way.
bool recordEdit(ToolExecutor& executor, const std::string& file, const std::string& action,
                const std::string& summary) {
  if (executor.sessionId.empty()) return true;
  EditRecord record;
  record.file = file;
  record.action = action;
  record.summary = summary;
  executor.editHistory.push_back(record);
  return addEditRecord(executor.sessionId, record);
}

// The success answer, with a warning when the change could not be logged: the file did
// change, and the model must not repeat the change because of a logging failure.
std::string changeAnswer(nlohmann::json answer, bool logged) {
  if (!logged) answer["warning"] = "the change was made, but the session edit log could not be written";
  return jsonAnswer(answer);
}

// The edits applied in memory. Throws the JSON library's type error for a "search" or
// "replace" that is not text; nullopt when a search text is empty (it would match
// everywhere and the replacement would never end).
struct EditOutcome {
  std::string content;
  long long replacements = 0;
};

// Every occurrence of `search` replaced, left to right, in one pass that builds a new
// text: replacing in place would move the rest of the text once per match.
std::string replaceAll(std::string content, std::string_view search, std::string_view replace,
                       long long& replacements) {
  std::size_t at = content.find(search);
  if (at == std::string::npos) return content;
  std::string result;
  result.reserve(content.size());
  std::size_t from = 0;
  for (; at != std::string::npos; at = content.find(search, from)) {
    result.append(content, from, at - from);
    result.append(replace);
    from = at + search.size();
    ++replacements;
  }
  result.append(content, from, std::string::npos);
  return result;
}

std::optional<EditOutcome> applyEdits(std::string content, const nlohmann::json& edits) {
  EditOutcome outcome;
  for (const auto& edit : edits) {
    if (!edit.is_object() || !edit.contains("search") || !edit.contains("replace")) continue;
    const std::string search = edit["search"].get<std::string>();
    const std::string replace = edit["replace"].get<std::string>();
    if (search.empty()) return std::nullopt;
    content = replaceAll(std::move(content), search, replace, outcome.replacements);
  }
  outcome.content = std::move(content);
  return outcome;
}

// The backup is a new file renamed over "<file>.bak": a link planted at that name is
// replaced, never written through, and a failed write leaves the older backup whole.
// It gets the original's permission bits, so a private file gains no readable copy.
std::string writeBackup(const std::string& backupPath, const std::string& content, mode_t permissions) {
  WriteOptions options;
  options.access = FileAccess::Exactly;
  options.mode = permissions;
  options.links = LinkPolicy::NoFollow;
  return replaceFile(backupPath, content, options);
}

// Rewrites a file the model named: a link is followed (the file it leads to changes, as
// when writing through it), and the permission bits of the file replaced are kept.
std::string replaceNamedFile(const std::string& path, std::string_view content) {
  WriteOptions options;
  options.access = FileAccess::KeepReplaced;
  options.links = LinkPolicy::Follow;
  return replaceFile(path, content, options);
}

// Whether something other than a regular file is at the path (links followed): such a
// target cannot be replaced by a file.
bool occupiedByNonFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

// The text of a backup, read only when it is a regular file itself: a link at the
// backup's name could lead to any file of the user, which must not be copied in.
std::optional<std::string> readBackup(const std::string& backupPath, mode_t& permissions,
                                      std::string& error) {
  UniqueFd fd(::open(backupPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) {
    error = backupPath + ": " + (errno == ELOOP ? "is a symbolic link, not a backup" : errnoText());
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) {
    error = backupPath + ": not a regular file";
    return std::nullopt;
  }
  permissions = info.st_mode & 07777;
  std::optional<std::string> content = readFdToEnd(fd.get());
  if (!content) error = backupPath + ": " + errnoText();
  return content;
}

}  // namespace

namespace branches {

std::string readFile(ToolExecutor& executor, const Args& args) {
  const std::string path = resolve(executor, getStringArg(args, "path", ""));
  const long long startLine = getIntArg(args, "start_line", 1);
  const long long endLine = getIntArg(args, "end_line", INT_MAX);

  UniqueFd fd = openRegularFile(path);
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
  bool done = endLine < 1;
  bool tooLarge = false;
  const bool read = done || readFdPieces(fd.get(), [&](std::string_view chunk) {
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
    tooLarge = content.size() + pending.size() + 1 > kMaxReadBytes;
    return !done && !tooLarge;
  });
  if (!read) return fixedError("Cannot read file: " + path + ": " + errnoText());
  if (tooLarge) return tooLargeToRead(fd.get(), path);
  if (!done && !pending.empty() && lineNumber >= startLine && lineNumber <= endLine) content += pending + "\n";
  nlohmann::json answer = {{"path", path}};
  answer["content"] = std::move(content);
  return jsonAnswer(answer);
}

std::string searchFiles(ToolExecutor& executor, const Args& args) {
  const std::string query = getStringArg(args, "query", "");
  const std::string directory = resolve(executor, getStringArg(args, "directory", "."));
  const bool recursive = getBoolArg(args, "recursive", true);
  if (query.empty()) return R"({"error": "query is required"})";

  std::error_code ec;
  // A text holding a NUL byte cannot be passed to a command; the in-process search copes.
  const bool passable = query.find('\0') == std::string::npos && directory.find('\0') == std::string::npos;
  if (recursive && passable && fs::is_directory(directory, ec)) {
    const ShellResult run = runShellCommand(".", grepCommand(query, directory), kGrepTimeoutSeconds);
    if (!run.timedOut && run.exitCode >= 0 && run.exitCode != 127) {
      std::vector<std::string> matches = outputLines(run.output, run.outputCut);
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
  return jsonAnswer({{"matches", searchInProcess(directory, query, recursive)}});
}

std::string listDirectory(ToolExecutor& executor, const Args& args) {
  const std::string path = resolve(executor, getStringArg(args, "path", "."));
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return fixedError("Not a directory: " + path);
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(path))
    entries.push_back(shownPath(entry.path().filename().string()));
  return jsonAnswer({{"entries", entries}, {"path", shownPath(path)}});
}

std::string globFiles(ToolExecutor& executor, const Args& args) {
  const std::string pattern = getStringArg(args, "pattern", "");
  const std::string directory = resolve(executor, getStringArg(args, "directory", "."));
  if (pattern.empty()) return R"({"error": "pattern required"})";
  const std::string shortPattern = pattern.rfind("**/", 0) == 0 ? pattern.substr(3) : pattern;

  std::vector<std::string> matches;
  std::error_code ec;
  const fs::path canonicalRoot = fs::canonical(directory, ec);
  // The relative folder is worked out once per directory, not once per file.
  fs::path relativeDirFor;
  std::string relativeDir;
  walkFiles(directory, WalkOptions{}, [&](const WalkedFile& file) {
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

std::string editFile(ToolExecutor& executor, const Args& args) {
  const std::string path = resolve(executor, getStringArg(args, "path", ""));
  if (!args.is_object() || !args.contains("edits") || !args["edits"].is_array()) {
    return R"({"error": "edits array required"})";
  }

  UniqueFd input = openRegularFile(path);
  struct stat info {};
  if (!input || ::fstat(input.get(), &info) != 0) return fixedError("Cannot open file: " + path);
  const std::optional<std::string> original = readFdToEnd(input.get());
  input.reset();
  if (!original) return fixedError("Cannot read file: " + path + ": " + errnoText());

  // Applied in memory first: a refused edit leaves both the file and its backup untouched.
  const std::optional<EditOutcome> outcome = applyEdits(*original, args["edits"]);
  if (!outcome) return fixedError("Empty search text in edits: nothing was changed in " + path);

  // Without a fresh backup an undo would restore an older state, so no backup, no edit.
  const std::string backupPath = path + ".bak";
  const std::string backupFailure = writeBackup(backupPath, *original, info.st_mode & 07777);
  if (!backupFailure.empty()) {
    return fixedError("Cannot write backup " + backupPath + ": " + backupFailure +
                      "; the file was not changed");
  }
  const std::string failure = replaceNamedFile(path, outcome->content);
  if (!failure.empty()) {
    return fixedError("Failed to write " + path + ": " + failure +
                      "; the file was not changed (its content " + "before this edit is also in " +
                      backupPath + ")");
  }

  const bool logged =
      recordEdit(executor, path, "edit", std::to_string(outcome->replacements) + " replacement(s)");
  return changeAnswer({{"edits_applied", outcome->replacements}, {"path", path}, {"status", "ok"}}, logged);
}

std::string writeFile(ToolExecutor& executor, const Args& args) {
  const std::string rawPath = getStringArg(args, "path", "");
  const std::string content = getStringArg(args, "content", "");
  if (rawPath.empty()) return R"({"error": "path required"})";
  const std::string path = resolve(executor, rawPath);

  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    try {
      fs::create_directories(parent);
    } catch (const fs::filesystem_error& e) {
      return fixedError(std::string("Failed to create directories: ") + e.what());
    }
  }

  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(path, ec));
  if (occupiedByNonFile(path)) return fixedError("Cannot open file for writing: " + path);
  // A new file renamed into place: a failed write leaves the old content, or no file.
  const std::string failure = replaceNamedFile(path, content);
  if (!failure.empty()) {
    return fixedError("Failed to write " + path + ": " + failure +
                      (existed ? "; the file was not changed" : "; no file was created"));
  }

  const bool logged =
      recordEdit(executor, path, existed ? "overwrite" : "create", std::to_string(content.size()) + " bytes");
  return changeAnswer({{"path", path}, {"status", "ok"}}, logged);
}

std::string undoEdit(ToolExecutor& executor, const Args& args) {
  const std::string path = resolve(executor, getStringArg(args, "path", ""));
  const std::string backupPath = path + ".bak";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(backupPath, ec))) return fixedError("No .bak backup found for: " + path);

  mode_t backupPermissions = 0;
  std::string error;
  const std::optional<std::string> backup = readBackup(backupPath, backupPermissions, error);
  if (!backup) return fixedError("Failed to restore: " + error);
  if (occupiedByNonFile(path)) return fixedError("Failed to restore: " + path + ": not a regular file");

  // The restored file keeps the bits of the file it replaces; one that is gone comes
  // back with the bits of its backup, which are those it had.
  WriteOptions options;
  options.links = LinkPolicy::Follow;
  options.access = FileAccess::KeepReplaced;
  if (!fs::exists(fs::status(path, ec))) {
    options.access = FileAccess::Exactly;
    options.mode = backupPermissions;
  }
  const std::string failure = replaceFile(path, *backup, options);
  if (!failure.empty()) return fixedError("Failed to restore: " + failure + "; the file was not changed");

  const bool logged = recordEdit(executor, path, "undo", "Restored from .bak");
  return changeAnswer({{"path", path}, {"restored_from", backupPath}, {"status", "ok"}}, logged);
}

}  // namespace branches
}  // namespace deze
