#pragma once
// The process-wide catalogue of tools offered to the model: the built-in tools of
// tools/ToolTable.def in its order, each with the least mode that offers it, then the
// custom tools added and removed at run time. Every operation may be called from any
// thread.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "records/Records.h"

namespace deze {

// {"type": "function", "function": {"name", "description", "parameters"}}
using ToolSchema = nlohmann::json;

class ToolRegistry {
 public:
  static void registerAll();
  static std::vector<ToolSchema> getToolsForMode(Mode mode);
  static bool hasTool(const std::string& name, Mode mode);
  static std::vector<ToolSchema> getAllTools();
  // Throws nlohmann::json::type_error when "function"."name" is not text.
  static void registerCustomTool(const ToolSchema& tool);
  static void removeCustomTool(const std::string& name);
  static bool isCustomTool(const std::string& name);
};

}  // namespace deze
