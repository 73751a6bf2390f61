#include "core/ProjectNotes.h"

namespace deze {

std::string sessionStorageDir(const std::string&) { return {}; }
void ensureSessionStorage(const std::string&) {}
bool addEditRecord(const std::string&, const EditRecord&) { return false; }
std::vector<EditRecord> loadEditHistory(const std::string&, std::uint64_t) { return {}; }
void addMemoryEntry(const std::string&, const MemoryEntry&) {}
std::vector<MemoryEntry> loadAllMemory(const std::string&) { return {}; }
std::vector<MemoryEntry> searchMemory(const std::string&, const std::string&, const std::string&) {
  return {};
}
bool forgetMemory(const std::string&, const std::string&) { return false; }
std::string todosFilePath(const std::string& workspace) { return workspace + "/DEZE_TODOS.json"; }
void ensureProjectNotesExist(const std::string&) {}
void ensureTodosExist(const std::string&) {}
void saveTodosToFile(const std::string&, const std::vector<TodoItem>&) {}
void saveSessionTodos(const std::string&, const std::vector<TodoItem>&) {}
void loadTodosFromFile(const std::string&, std::vector<TodoItem>& todos) { todos.clear(); }
void loadSessionTodos(const std::string&, std::vector<TodoItem>& todos) { todos.clear(); }
void updateTodosFile(const std::string&, const TodoListChange&) {}
void updateSessionTodos(const std::string&, const TodoListChange&) {}
void pruneDoneTodos(std::vector<TodoItem>&, std::uint64_t) {}

}  // namespace deze
