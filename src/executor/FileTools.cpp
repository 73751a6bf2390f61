// Placeholder branches until this tool family is built.
#include "executor/ToolBranches.h"
#include "executor/ToolExecutor.h"

namespace deze::branches {

std::string readFile(ToolExecutor&, const Args&) { return fixedError("Tool not implemented: read_file"); }
std::string searchFiles(ToolExecutor&, const Args&) {
  return fixedError("Tool not implemented: search_files");
}
std::string listDirectory(ToolExecutor&, const Args&) {
  return fixedError("Tool not implemented: list_directory");
}
std::string globFiles(ToolExecutor&, const Args&) { return fixedError("Tool not implemented: glob_files"); }
std::string editFile(ToolExecutor&, const Args&) { return fixedError("Tool not implemented: edit_file"); }
std::string writeFile(ToolExecutor&, const Args&) { return fixedError("Tool not implemented: write_file"); }
std::string undoEdit(ToolExecutor&, const Args&) { return fixedError("Tool not implemented: undo_edit"); }

}  // namespace deze::branches
