// The changing file tools: edit with a ".bak" copy, write and undo. A change is a new
// file renamed into place, so a failed write never leaves a half-written file, except
// where a new file would lose something (the file's other names, its owner, or a folder
// that takes no new file): there the file is rewritten in place, as editors do. The
// program's own folders are refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "executor/FileToolSupport.h"
#include "executor/ToolHandlers.h"
#include "executor/ToolExecutor.h"
#include "executor/ToolStop.h"
#include "files/FileIo.h"
#include "files/UniqueFd.h"
#include "guard/Confinement.h"
#include "guard/StateFolderGuard.h"
#include "stores/WorkspaceStores.h"

namespace deze {

namespace {

using filetools::errnoText;
using filetools::GuardedPlace;
using filetools::readAll;
using filetools::refusalAnswer;
using filetools::resolve;
using filetools::resolveGuarded;
using filetools::shownPath;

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

// The backup is a new file renamed over "<file>.bak" in the folder of the name edited,
// copied on disk from the file read: a link planted at that name is replaced, never
// written through, and a failed write leaves the older backup whole. It gets the
// original's permission bits, so a private file gains no readable copy. In a folder that
// takes no new file, an existing backup with one name is written in place, unless that
// would leave it readable by more users than the original.
RewriteResult writeBackup(int dirFd, const std::string& name, const std::string& shown, int original,
                          mode_t permissions) {
  WriteOptions options;
  options.access = FileAccess::Exactly;
  options.mode = permissions;
  options.links = LinkPolicy::NoFollow;
  options.inPlace = InPlace::WhenFolderIsClosed;
  return rewriteFileAt(dirFd, name, shown, WriteSource::copyOf(original), options);
}

// Whether a backup failed only because none can exist: no backup is there and the folder
// takes no new file. The edit may then go on, since no older backup could be restored
// in place of this one.
bool noBackupCanExist(int dirFd, const std::string& name, const RewriteResult& backup) {
  struct stat info {};
  return (backup.error == EACCES || backup.error == EPERM) &&
         ::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// A file in place is only written when it is not a file of the program's own (another
// name of one, put there after the check).
InPlaceVeto guardedVeto(const StateFolderGuard& guard) {
  return [&guard](int fd) { return guard.holdingOpened(fd); };
}

// Rewrites the entry a named file resolved to (its final link already followed): the
// permission bits of the file replaced are kept, and it is written in place where a new
// file would lose its other names or its owner, or where the folder takes no new file.
RewriteResult rewriteNamedFile(const StateFolderGuard& guard, const GuardedEntry& target, const std::string& shown,
                               const WriteSource& content) {
  WriteOptions options;
  options.access = FileAccess::KeepReplaced;
  options.inPlace = InPlace::WhereNeeded;
  return rewriteFileAt(target.dir.get(), target.name, shown, content, options, guardedVeto(guard));
}

// Brings back a file that is gone, with the bits its backup kept.
RewriteResult restoreGoneFile(const StateFolderGuard& guard, const GuardedEntry& target, const std::string& shown,
                              int backup, mode_t permissions) {
  WriteOptions options;
  options.access = FileAccess::Exactly;
  options.mode = permissions;
  return rewriteFileAt(target.dir.get(), target.name, shown, WriteSource::copyOf(backup), options,
                       guardedVeto(guard));
}

// Whether something other than a regular file is at the entry (links followed): such a
// target cannot be replaced by a file.
bool occupiedByNonFile(const GuardedEntry& entry) {
  struct stat info {};
  return entry.name == "." ||
         (::fstatat(entry.dir.get(), entry.name.c_str(), &info, 0) == 0 && !S_ISREG(info.st_mode));
}

bool entryExists(const GuardedEntry& entry, int flags) {
  struct stat info {};
  return ::fstatat(entry.dir.get(), entry.name.c_str(), &info, flags) == 0;
}

// The named entry's final link followed through the guard; the refusal answer instead
// when it leads into the program's own folders.
struct Target {
  GuardedEntry entry;
  std::optional<std::string> refusal;
};

Target followedTarget(const StateFolderGuard& guard, const GuardedEntry& named, const std::string& path) {
  Target target;
  target.entry = guard.resolveAt(named.dir.get(), named.name, GuardedFinalLink::Follow);
  if (target.entry.refusal) target.refusal = refusalAnswer(path, *target.entry.refusal);
  return target;
}

GuardedEntry copyOf(const GuardedEntry& entry) {
  GuardedEntry copy;
  copy.dir.reset(::fcntl(entry.dir.get(), F_DUPFD_CLOEXEC, 0));
  copy.name = entry.name;
  copy.error = copy.dir ? 0 : errno;
  return copy;
}

// The backup beside the named entry, opened only when it is a regular file itself: a
// link at the backup's name could lead to any file of the user, which must not be
// copied in. Nor may it be another name of a file of the program's own.
UniqueFd openBackup(int dirFd, const std::string& name, const std::string& shown, const StateFolderGuard& guard,
                    mode_t& permissions, std::string& error) {
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) {
    error = shown + ": " + (errno == ELOOP ? "is a symbolic link, not a backup" : errnoText());
    return UniqueFd();
  }
  if (!S_ISREG(info.st_mode)) {
    error = shown + ": not a regular file";
    return UniqueFd();
  }
  if (const std::optional<std::string> where = guard.holdingOpened(fd.get())) {
    error = shown + ": is a file of " + *where + ", not a backup";
    return UniqueFd();
  }
  permissions = info.st_mode & 07777;
  return fd;
}

}  // namespace

namespace handlers {

std::string editFileTool(ToolExecutor& executor, const Args& args) {
  const std::string path = resolve(executor, getStringArg(args, "path", ""));
  if (!args.is_object() || !args.contains("edits") || !args["edits"].is_array()) {
    return R"({"error": "edits array required"})";
  }

  // Resolved once: the backup goes beside the name edited, the edit into what its link
  // leads to, both through the folders checked here.
  const StateFolderGuard guard;
  const GuardedPlace named = resolveGuarded(guard, path, GuardedFinalLink::Keep);
  if (named.refusal) return *named.refusal;
  if (!named.entry.dir || named.entry.name == ".") return fixedError("Cannot open file: " + path);
  const Target target = followedTarget(guard, named.entry, path);
  if (target.refusal) return *target.refusal;
  if (!target.entry.dir) return fixedError("Cannot open file: " + path);
  StateFolderGuard::Opened input = guard.openEntry(copyOf(target.entry), O_RDONLY | O_NONBLOCK);
  if (input.refusal) return refusalAnswer(path, *input.refusal);
  struct stat info {};
  if (!input.fd || ::fstat(input.fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return fixedError("Cannot open file: " + path);
  std::optional<std::string> original = readAll(input.fd.get(), executor.stopFlag);
  if (stopRequested(executor.stopFlag)) return stoppedAnswer();
  if (!original) return fixedError("Cannot read file: " + path + ": " + errnoText());

  // Applied in memory first: a refused edit leaves both the file and its backup
  // untouched. The text read is handed over, so the edit holds it and its result only.
  const std::optional<EditOutcome> outcome = applyEdits(std::move(*original), args["edits"]);
  original.reset();
  if (!outcome) return fixedError("Empty search text in edits: nothing was changed in " + path);

  // Without a fresh backup an undo would restore an older state, so no backup, no edit;
  // unless no backup can exist at all, when an undo finds none.
  const std::string backupPath = path + ".bak";
  const std::string backupName = named.entry.name + ".bak";
  const RewriteResult backup =
      writeBackup(named.entry.dir.get(), backupName, backupPath, input.fd.get(), info.st_mode & 07777);
  std::string warning;
  if (!backup.failure.empty()) {
    if (!noBackupCanExist(named.entry.dir.get(), backupName, backup))
      return fixedError("Cannot write backup " + backupPath + ": " + backup.failure +
                        "; the file was not changed");
    warning =
        "no backup was made (" + backup.failure + "): undo_edit cannot restore the state before this edit";
  }
  const RewriteResult written = rewriteNamedFile(guard, target.entry, path, outcome->content);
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
  // The missing folders are made during the walk, each checked before the next: they
  // may lie in the program's own.
  const StateFolderGuard guard;
  const GuardedPlace target = resolveGuarded(guard, path, GuardedFinalLink::Follow, GuardedMissing::Create);
  if (target.refusal) return *target.refusal;
  if (!target.entry.dir) {
    return fixedError("Failed to create directories: " + path + ": " +
                      confinementErrorText(target.entry.error ? target.entry.error : ENOENT));
  }

  const bool existed = entryExists(target.entry, AT_SYMLINK_NOFOLLOW);
  if (occupiedByNonFile(target.entry)) return fixedError("Cannot open file for writing: " + path);
  // A new file renamed into place, where that loses nothing: a failed write leaves the
  // old content, or no file.
  const RewriteResult written = rewriteNamedFile(guard, target.entry, path, content);
  if (!written.failure.empty())
    return fixedError("Failed to write " + path + ": " + written.failure + whatBecameOf(written, existed));

  const bool logged =
      recordEdit(executor, path, existed ? "overwrite" : "create", std::to_string(content.size()) + " bytes");
  return changeAnswer({{"path", shownPath(path)}, {"status", "ok"}}, logged);
}

std::string undoEditTool(ToolExecutor& executor, const Args& args) {
  const std::string path = resolve(executor, getStringArg(args, "path", ""));
  const StateFolderGuard guard;
  const GuardedPlace named = resolveGuarded(guard, path, GuardedFinalLink::Keep);
  if (named.refusal) return *named.refusal;
  const std::string backupPath = path + ".bak";
  const std::string backupName = named.entry.name + ".bak";
  struct stat info {};
  if (!named.entry.dir || named.entry.name == "." ||
      ::fstatat(named.entry.dir.get(), backupName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return fixedError("No .bak backup found for: " + path);

  mode_t backupPermissions = 0;
  std::string error;
  const UniqueFd backup =
      openBackup(named.entry.dir.get(), backupName, backupPath, guard, backupPermissions, error);
  if (!backup) return fixedError("Failed to restore: " + error);
  const Target target = followedTarget(guard, named.entry, path);
  if (target.refusal) return *target.refusal;
  if (!target.entry.dir) return fixedError("Failed to restore: " + path + ": " + confinementErrorText(target.entry.error));
  if (occupiedByNonFile(target.entry)) return fixedError("Failed to restore: " + path + ": not a regular file");

  // Copied on disk from the backup. The restored file keeps the bits of the file it
  // replaces; one that is gone comes back with the bits of its backup, which are those
  // it had.
  const bool exists = entryExists(target.entry, 0);
  const RewriteResult written =
      exists ? rewriteNamedFile(guard, target.entry, path, WriteSource::copyOf(backup.get()))
             : restoreGoneFile(guard, target.entry, path, backup.get(), backupPermissions);
  if (!written.failure.empty())
    return fixedError("Failed to restore: " + written.failure + whatBecameOf(written, exists));

  const bool logged = recordEdit(executor, path, "undo", "Restored from .bak");
  return changeAnswer({{"path", shownPath(path)}, {"restored_from", shownPath(backupPath)}, {"status", "ok"}},
                      logged);
}

}  // namespace handlers
}  // namespace deze
