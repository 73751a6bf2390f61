// The changing file tools: edit with a ".bak" copy, write and undo. A change is a new
// file renamed into place, so a failed write never leaves a half-written file, except
// where a new file would lose something (the file's other names, its owner, or a folder
// that takes no new file): there the file is rewritten in place, as editors do. The
// program's own folders are refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/FileIo.h"
#include "core/StateFolderGuard.h"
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

// The success answer, with a warning when the change could not be logged (the file did
// change, and the model must not repeat the change because of a logging failure) and
// any other the change came with.
std::string changeAnswer(nlohmann::json answer, bool logged, const std::string& otherWarning = "") {
  std::string warning = otherWarning;
  if (!logged) {
    if (!warning.empty()) warning += "; ";
    warning += "the change was made, but the session edit log could not be written";
  }
  if (!warning.empty()) answer["warning"] = warning;
  return jsonAnswer(answer);
}

// What a failed rewrite did to the file, for the end of a failure answer.
std::string whatBecameOf(const RewriteResult& written, bool existed) {
  if (written.partlyWritten) return "; the file may be partly written";
  return existed ? "; the file was not changed" : "; no file was created";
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
// In a folder that takes no new file, an existing backup with one name is written in
// place, unless that would leave it readable by more users than the original.
RewriteResult writeBackup(const std::string& backupPath, const std::string& content, mode_t permissions) {
  WriteOptions options;
  options.access = FileAccess::Exactly;
  options.mode = permissions;
  options.links = LinkPolicy::NoFollow;
  options.inPlace = InPlace::WhenFolderIsClosed;
  return rewriteFile(backupPath, content, options);
}

// Whether a backup failed only because none can exist: no backup is there and the folder
// takes no new file. The edit may then go on, since no older backup could be restored
// in place of this one.
bool noBackupCanExist(const std::string& backupPath, const RewriteResult& backup) {
  struct stat info {};
  return (backup.error == EACCES || backup.error == EPERM) && ::lstat(backupPath.c_str(), &info) != 0 &&
         errno == ENOENT;
}

// Rewrites a file the model named: a link is followed (the file it leads to changes, as
// when writing through it), the permission bits of the file replaced are kept, and it is
// written in place where a new file would lose its other names or its owner, or where
// the folder takes no new file.
RewriteResult rewriteNamedFile(const std::string& path, std::string_view content, FileAccess access) {
  WriteOptions options;
  options.access = access;
  options.links = LinkPolicy::Follow;
  options.inPlace = InPlace::WhereNeeded;
  return rewriteFile(path, content, options);
}

// Brings back a file that is gone, with the bits its backup kept.
RewriteResult restoreGoneFile(const std::string& path, std::string_view content, mode_t permissions) {
  WriteOptions options;
  options.access = FileAccess::Exactly;
  options.mode = permissions;
  options.links = LinkPolicy::Follow;
  return rewriteFile(path, content, options);
}

// Whether something other than a regular file is at the path (links followed): such a
// target cannot be replaced by a file.
bool occupiedByNonFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

// The text of a backup, read only when it is a regular file itself: a link at the
// backup's name could lead to any file of the user, which must not be copied in.
// Nor may it be another name of a file of the program's own.
std::optional<std::string> readBackup(const std::string& backupPath, const StateFolderGuard& guard,
                                      mode_t& permissions, std::string& error) {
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
  if (const std::optional<std::string> where = guard.holdingOpened(fd.get())) {
    error = backupPath + ": is a file of " + *where + ", not a backup";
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

  const StateFolderGuard guard;
  if (std::optional<std::string> refused = refusalOf(guard, path)) return *refused;
  UniqueFd input = openRegularFile(path);
  struct stat info {};
  if (!input || ::fstat(input.get(), &info) != 0) return fixedError("Cannot open file: " + path);
  if (std::optional<std::string> refused = refusalOfOpened(guard, input.get(), path)) return *refused;
  const std::optional<std::string> original = readAll(input.get());
  input.reset();
  if (!original) return fixedError("Cannot read file: " + path + ": " + errnoText());

  // Applied in memory first: a refused edit leaves both the file and its backup untouched.
  const std::optional<EditOutcome> outcome = applyEdits(*original, args["edits"]);
  if (!outcome) return fixedError("Empty search text in edits: nothing was changed in " + path);

  // Without a fresh backup an undo would restore an older state, so no backup, no edit;
  // unless no backup can exist at all, when an undo finds none.
  const std::string backupPath = path + ".bak";
  const RewriteResult backup = writeBackup(backupPath, *original, info.st_mode & 07777);
  std::string warning;
  if (!backup.failure.empty()) {
    if (!noBackupCanExist(backupPath, backup))
      return fixedError("Cannot write backup " + backupPath + ": " + backup.failure +
                        "; the file was not changed");
    warning =
        "no backup was made (" + backup.failure + "): undo_edit cannot restore the state before this edit";
  }
  const RewriteResult written = rewriteNamedFile(path, outcome->content, FileAccess::KeepReplaced);
  if (!written.failure.empty()) {
    std::string answer = "Failed to write " + path + ": " + written.failure + whatBecameOf(written, true);
    if (backup.failure.empty()) answer += " (its content before this edit is also in " + backupPath + ")";
    return fixedError(answer);
  }

  const bool logged =
      recordEdit(executor, path, "edit", std::to_string(outcome->replacements) + " replacement(s)");
  return changeAnswer({{"edits_applied", outcome->replacements}, {"path", shownPath(path)}, {"status", "ok"}},
                      logged, warning);
}

std::string writeFileTool(ToolExecutor& executor, const Args& args) {
  const std::string rawPath = getStringArg(args, "path", "");
  const std::string content = getStringArg(args, "content", "");
  if (rawPath.empty()) return R"({"error": "path required"})";
  const std::string path = resolve(executor, rawPath);
  // Before anything is made: the missing folders may lie in the program's own.
  if (std::optional<std::string> refused = refusalOf(StateFolderGuard(), path)) return *refused;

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
  // A new file renamed into place, where that loses nothing: a failed write leaves the
  // old content, or no file.
  const RewriteResult written = rewriteNamedFile(path, content, FileAccess::KeepReplaced);
  if (!written.failure.empty())
    return fixedError("Failed to write " + path + ": " + written.failure + whatBecameOf(written, existed));

  const bool logged =
      recordEdit(executor, path, existed ? "overwrite" : "create", std::to_string(content.size()) + " bytes");
  return changeAnswer({{"path", shownPath(path)}, {"status", "ok"}}, logged);
}

std::string undoEditTool(ToolExecutor& executor, const Args& args) {
  const std::string path = resolve(executor, getStringArg(args, "path", ""));
  const StateFolderGuard guard;
  if (std::optional<std::string> refused = refusalOf(guard, path)) return *refused;
  const std::string backupPath = path + ".bak";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(backupPath, ec))) return fixedError("No .bak backup found for: " + path);

  mode_t backupPermissions = 0;
  std::string error;
  const std::optional<std::string> backup = readBackup(backupPath, guard, backupPermissions, error);
  if (!backup) return fixedError("Failed to restore: " + error);
  if (occupiedByNonFile(path)) return fixedError("Failed to restore: " + path + ": not a regular file");

  // The restored file keeps the bits of the file it replaces; one that is gone comes
  // back with the bits of its backup, which are those it had.
  const bool exists = fs::exists(fs::status(path, ec));
  const RewriteResult written = exists ? rewriteNamedFile(path, *backup, FileAccess::KeepReplaced)
                                       : restoreGoneFile(path, *backup, backupPermissions);
  if (!written.failure.empty())
    return fixedError("Failed to restore: " + written.failure + whatBecameOf(written, exists));

  const bool logged = recordEdit(executor, path, "undo", "Restored from .bak");
  return changeAnswer({{"path", shownPath(path)}, {"restored_from", shownPath(backupPath)}, {"status", "ok"}},
                      logged);
}

}  // namespace branches
}  // namespace deze
