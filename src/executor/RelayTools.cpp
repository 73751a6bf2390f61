// Placeholder branches until this tool family is built.
#include "executor/ToolBranches.h"
#include "executor/ToolExecutor.h"

namespace deze::branches {

std::string relayToNode(ToolExecutor&, const Args&) {
  return fixedError("Tool not implemented: relay_to_node");
}

}  // namespace deze::branches
