#pragma once
// The workspace and per-session stores beside a conversation: the session storage
// folder and its edit log, the session memory, the TODO lists (workspace and session)
// and the workspace's project notes file.
//
// Error policy of these stores: damaged content reads as empty (bad lines and elements
// are skipped, without a log), and a file that cannot be written is left as it was, the
// writing call reporting the failure (false) and logging its reason. Two errors reach the
// caller as exceptions: a std::filesystem::filesystem_error when a folder cannot be created or a path cannot
// be examined, and the JSON library's error when a text to store is not valid UTF-8 (then nothing is
// written). addEditRecord is the exception: it never throws.
//
// Read-modify-write updates of one file (forgetMemory, updateTodosFile,
// updateSessionTodos) are serialised within the process by a lock per file, which
// every operation on that file also takes; rewrites go through a temporary file and a
// rename, so a failed or interrupted rewrite leaves the previous file whole. Per-user
// files below a shared fallback home (TMPDIR or /tmp) are only used when its
// ".reveruroz" is private to this user: otherwise they read as missing, and writes
// raise (addEditRecord: false).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/Records.h"

namespace deze {

// ---- Session storage folder and edit log ----

// deze::userHomeDirectoryOrFallback() + "/.reveruroz/sessions/" + name, or "" for an
// empty or refused name (which every per-session store treats as no session).
std::string sessionStorageDir(const std::string& sessionName);

// Creates the session's storage folder with its parents. False (and a log) for "" or a
// refused name, and when it cannot be created (also when a shared ".reveruroz" folder
// fails the ownership checks); `whyNot` then receives the reason in plain words.
// Never throws.
bool ensureSessionStorage(const std::string& sessionName, std::string* whyNot = nullptr);

// Appends one line to the session's "edits.jsonl"; an empty `ts` gets the current UTC
// time. True when the line was appended; false for no session, a folder that cannot be
// created, a text that cannot be stored or a log that cannot be opened. Never throws.
bool addEditRecord(const std::string& sessionName, const EditRecord& record);

// The last `limit` readable records of the session's edit log, oldest first.
std::vector<EditRecord> loadEditHistory(const std::string& sessionName, std::uint64_t limit);

// ---- Session memory ("memory.jsonl") ----

// Appends one entry; an empty id is generated (12 lowercase hex characters), an empty
// ts gets the current UTC time. False when nothing was appended (no session, or the
// file could not be written).
bool addMemoryEntry(const std::string& sessionName, const MemoryEntry& entry);

// Every readable entry, in file order.
std::vector<MemoryEntry> loadAllMemory(const std::string& sessionName);

// Entries whose category equals `category` (when given) and whose content, a tag or the
// category holds `query` ignoring ASCII case (when given), in file order.
std::vector<MemoryEntry> searchMemory(const std::string& sessionName, const std::string& query,
                                      const std::string& category);

// Rewrites the memory without the entries whose id is `memoryId` (unreadable lines are
// dropped too). Removed when at least one entry was removed and the rewrite was saved;
// NotSaved when such entries exist but the file could not be rewritten (they stay);
// NotFound when no entry has that id, and for an empty id or no session (then no file
// is touched).
enum class MemoryRemoval { Removed, NotFound, NotSaved };
MemoryRemoval forgetMemory(const std::string& sessionName, const std::string& memoryId);

// ---- TODO lists and project notes ----

// workspace + "/DEZE_TODOS.json". Touches no file.
std::string todosFilePath(const std::string& workspace);

// Create "DEZE_NOTES.md" from the notes template, or "DEZE_TODOS.json" holding "[]",
// when nothing exists at that path (the workspace is created when missing). False (and
// a log) when the workspace or the file cannot be made, with the reason in plain words
// in `whyNot`. Never throws.
bool ensureProjectNotesExist(const std::string& workspace, std::string* whyNot = nullptr);
bool ensureTodosExist(const std::string& workspace, std::string* whyNot = nullptr);

// Rewrite the workspace list / the session's "todos.json" (nothing for no session).
// False when the list was not saved (no session, or the file could not be written).
bool saveTodosToFile(const std::string& workspace, const std::vector<TodoItem>& todos);
bool saveSessionTodos(const std::string& sessionName, const std::vector<TodoItem>& todos);

// Empty `todos`, then fill it from the workspace list / the session's list; a missing
// or damaged file leaves it empty or holding the items before the first bad element.
void loadTodosFromFile(const std::string& workspace, std::vector<TodoItem>& todos);
void loadSessionTodos(const std::string& sessionName, std::vector<TodoItem>& todos);

// One load, change and save of a list under the list's lock, so two concurrent updates
// do not lose each other's changes. When `change` throws, nothing is saved and the
// exception passes to the caller. updateSessionTodos does nothing for no session.
// False when the changed list was not saved.
using TodoListChange = std::function<void(std::vector<TodoItem>&)>;
bool updateTodosFile(const std::string& workspace, const TodoListChange& change);
bool updateSessionTodos(const std::string& sessionName, const TodoListChange& change);

// Removes every item whose status is exactly "done", then keeps the last `keep` items.
void pruneDoneTodos(std::vector<TodoItem>& todos, std::uint64_t keep);

}  // namespace deze
