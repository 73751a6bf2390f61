// The changing file tools: edit with a ".bak" copy, write and undo. Every change is a
// new file renamed into place, so a failed write never leaves a half-written file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/FileIo.h"
#include "core/UniqueFd.h"
#include "core/WorkspaceStores.h"
#include "executor/FileToolSupport.h"
#include "executor/ToolBranches.h"
#include "executor/ToolExecutor.h"

namespace deze {

namespace {

namespace fs = std::filesystem;
using namespace filetools;

// Records a change when the executor has a session. False when the session's edit log
// could not be written; the change itself has happened either way.
bool recordEdit(ToolExecutor& executor, const std::string& file, const std::string& action,
                const std::string& summary) {
  if (executor.sessionId.empty()) return true;
  EditRecord record;
  record.file = shownPath(file);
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
  std::optional<std::string> content = readAll(fd.get());
  if (!content) error = backupPath + ": " + errnoText();
  return content;
}

}  // namespace

namespace branches {

std::string editFileTool(ToolExecutor& executor, const Args& args) {
  const std::string path = resolve(executor, getStringArg(args, "path", ""));
  if (!args.is_object() || !args.contains("edits") || !args["edits"].is_array()) {
    return R"({"error": "edits array required"})";
  }

  UniqueFd input = openRegularFile(path);
  struct stat info {};
  if (!input || ::fstat(input.get(), &info) != 0) return fixedError("Cannot open file: " + path);
  const std::optional<std::string> original = readAll(input.get());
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
  return changeAnswer({{"edits_applied", outcome->replacements}, {"path", shownPath(path)}, {"status", "ok"}},
                      logged);
}

std::string writeFileTool(ToolExecutor& executor, const Args& args) {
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
  return changeAnswer({{"path", shownPath(path)}, {"status", "ok"}}, logged);
}

std::string undoEditTool(ToolExecutor& executor, const Args& args) {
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
  return changeAnswer({{"path", shownPath(path)}, {"restored_from", shownPath(backupPath)}, {"status", "ok"}},
                      logged);
}

}  // namespace branches
}  // namespace deze
