// Placeholder branches until this tool family is built.
#include "executor/ToolBranches.h"
#include "executor/ToolExecutor.h"

namespace deze::branches {

std::string runShell(ToolExecutor&, const Args&) { return fixedError("Tool not implemented: run_shell"); }
std::string runTests(ToolExecutor&, const Args&) { return fixedError("Tool not implemented: run_tests"); }
std::string runCustomTool(ToolExecutor&, const std::string& name, const std::string&) {
  return fixedError("Tool not implemented: " + name);
}

}  // namespace deze::branches
