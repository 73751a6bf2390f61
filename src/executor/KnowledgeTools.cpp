// Placeholder branches until this tool family is built.
#include "executor/ToolBranches.h"
#include "executor/ToolExecutor.h"

namespace deze::branches {

std::string readProjectNotes(ToolExecutor&, const Args&) {
  return fixedError("Tool not implemented: read_project_notes");
}
std::string addMemory(ToolExecutor&, const Args&) { return fixedError("Tool not implemented: add_memory"); }
std::string searchMemory(ToolExecutor&, const Args&) {
  return fixedError("Tool not implemented: search_memory");
}
std::string forgetMemory(ToolExecutor&, const Args&) {
  return fixedError("Tool not implemented: forget_memory");
}
std::string readTodos(ToolExecutor&, const Args&) { return fixedError("Tool not implemented: read_todos"); }
std::string createUpdateTodo(ToolExecutor&, const Args&) {
  return fixedError("Tool not implemented: create_update_todo");
}
std::string askUser(ToolExecutor&, const Args&) { return fixedError("Tool not implemented: ask_user"); }

}  // namespace deze::branches
