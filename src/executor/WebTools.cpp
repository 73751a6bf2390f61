// Placeholder branches until this tool family is built.
#include "executor/ToolBranches.h"
#include "executor/ToolExecutor.h"

namespace deze::branches {

std::string readUrl(ToolExecutor&, const Args&) { return fixedError("Tool not implemented: read_url"); }
std::string webSearch(ToolExecutor&, const Args&) { return fixedError("Tool not implemented: web_search"); }
std::string xSearch(ToolExecutor&, const Args&) { return fixedError("Tool not implemented: x_search"); }

}  // namespace deze::branches
