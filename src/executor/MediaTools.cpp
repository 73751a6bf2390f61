// Placeholder branches until this tool family is built.
#include "executor/ToolBranches.h"
#include "executor/ToolExecutor.h"

namespace deze::branches {

std::string generateImage(ToolExecutor&, const Args&) {
  return fixedError("Tool not implemented: generate_image");
}
std::string editImage(ToolExecutor&, const Args&) { return fixedError("Tool not implemented: edit_image"); }
std::string generateVideo(ToolExecutor&, const Args&) {
  return fixedError("Tool not implemented: generate_video");
}
std::string editVideo(ToolExecutor&, const Args&) { return fixedError("Tool not implemented: edit_video"); }
std::string extendVideo(ToolExecutor&, const Args&) {
  return fixedError("Tool not implemented: extend_video");
}

}  // namespace deze::branches
