#pragma once
// Internal to the tool registry: the schema builders, grouped by tool family in
// WorkspaceToolSchemas.cpp, KnowledgeToolSchemas.cpp and MediaToolSchemas.cpp. Each
// built-in has one function returning its schema, declared here from the rows of
// tools/ToolTable.def; only ToolRegistry's first fill calls them, in table order,
// under the registry lock.

#include <string>
#include <vector>

#include "tools/ToolRegistry.h"

namespace deze::schema {

// {"type": "function", "function": {"name", "description", "parameters": {"type":
// "object", "properties", "required"}}}; "required" is always present, in the given order.
ToolSchema makeTool(const std::string& name, const std::string& description, const nlohmann::json& properties,
                    const std::vector<std::string>& required);

// One parameter: {"description", "type"}.
nlohmann::json param(const std::string& type, const std::string& description);
// An array parameter: {"description", "items", "type": "array"}.
nlohmann::json arrayParam(const std::string& description, const nlohmann::json& items);

// One schema function per row of the table, handed the row's name, e.g.
// ToolSchema readFileSchema(const std::string& name);
#define DEZE_TOOL(NAME, LEAST_MODE, SCHEMA, HANDLER) ToolSchema SCHEMA(const std::string& name);
#include "tools/ToolTable.def"
#undef DEZE_TOOL

}  // namespace deze::schema
