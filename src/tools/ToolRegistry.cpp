// Placeholder until the catalogue is built: an empty registry.
#include "tools/ToolRegistry.h"

namespace deze {

void ToolRegistry::registerAll() {}
std::vector<ToolSchema> ToolRegistry::getToolsForMode(Mode) { return {}; }
bool ToolRegistry::hasTool(const std::string&, Mode) { return false; }
std::vector<ToolSchema> ToolRegistry::getAllTools() { return {}; }
void ToolRegistry::registerCustomTool(const ToolSchema&) {}
void ToolRegistry::removeCustomTool(const std::string&) {}
bool ToolRegistry::isCustomTool(const std::string&) { return false; }

}  // namespace deze
