#pragma once
// The TODO lists: the workspace's "DEZE_TODOS.json" and the session's "todos.json".
// Error policy and locking: as for every workspace store (stores/WorkspaceStores.h).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "records/Records.h"

namespace deze {

// workspace + "/DEZE_TODOS.json". Touches no file.
std::string todosFilePath(const std::string& workspace);

// Creates "DEZE_TODOS.json" holding "[]" when nothing exists at that path (the
// workspace is created when missing). False (and a log) when the workspace or the file
// cannot be made, with the reason in plain words in `whyNot`. Never throws.
bool ensureTodosExist(const std::string& workspace, std::string* whyNot = nullptr);

// Rewrite the workspace list / the session's "todos.json" (nothing for no session).
// False when the list was not saved (no session, or the file could not be written).
bool saveTodosToFile(const std::string& workspace, const std::vector<TodoItem>& todos);
bool saveSessionTodos(const std::string& sessionName, const std::vector<TodoItem>& todos);

// Empty `todos`, then fill it from the workspace list / the session's list; a missing
// or damaged file leaves it empty or holding the items before the first bad element.
// The workspace list is a workspace file the model reads and writes: it is read and
// written through the guard of the file tools (guard/StateFolderGuard.h), so a link or
// another name of a file of the program's own folder is never read (loadTodosFromFile
// then returns that place, `todos` empty) and a folder of the program's own is never
// written (saveTodosToFile false).
std::optional<std::string> loadTodosFromFile(const std::string& workspace, std::vector<TodoItem>& todos);
void loadSessionTodos(const std::string& sessionName, std::vector<TodoItem>& todos);

// One load, change and save of a list under the list's lock, so two concurrent updates
// do not lose each other's changes. When `change` throws, nothing is saved and the
// exception passes to the caller. updateSessionTodos does nothing for no session.
// False when the changed list was not saved.
using TodoListChange = std::function<void(std::vector<TodoItem>&)>;
// `refusal` (when given) gets the place of the program's own that refused the
// workspace list's read or write; then nothing was changed.
bool updateTodosFile(const std::string& workspace, const TodoListChange& change,
                     std::optional<std::string>* refusal = nullptr);
bool updateSessionTodos(const std::string& sessionName, const TodoListChange& change);

// Removes every item whose status is exactly "done", then keeps the last `keep` items.
void pruneDoneTodos(std::vector<TodoItem>& todos, std::uint64_t keep);

}  // namespace deze
