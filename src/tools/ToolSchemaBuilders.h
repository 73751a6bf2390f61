#pragma once
// Internal to the tool registry: the schema builders, grouped by tool family in
// WorkspaceToolSchemas.cpp, KnowledgeToolSchemas.cpp and MediaToolSchemas.cpp. Each
// builder appends exactly one schema to the catalogue it is given; only
// ToolRegistry::registerAll calls them, in catalogue order, under the registry lock.

#include <string>
#include <vector>

#include "tools/ToolRegistry.h"

namespace deze::schema {

using Catalogue = std::vector<ToolSchema>;

// {"type": "function", "function": {"name", "description", "parameters": {"type":
// "object", "properties", "required"}}}; "required" is always present, in the given order.
ToolSchema makeTool(const std::string& name, const std::string& description, const nlohmann::json& properties,
                    const std::vector<std::string>& required);

// One parameter: {"description", "type"}.
nlohmann::json param(const std::string& type, const std::string& description);
// An array parameter: {"description", "items", "type": "array"}.
nlohmann::json arrayParam(const std::string& description, const nlohmann::json& items);

// WorkspaceToolSchemas.cpp
void registerReadFileImpl(Catalogue& catalogue);
void registerSearchFilesImpl(Catalogue& catalogue);
void registerListDirectoryImpl(Catalogue& catalogue);
void registerGlobFilesImpl(Catalogue& catalogue);
void registerEditFileImpl(Catalogue& catalogue);
void registerWriteFileImpl(Catalogue& catalogue);
void registerUndoEditImpl(Catalogue& catalogue);
void registerRunShellImpl(Catalogue& catalogue);
void registerRunTestsImpl(Catalogue& catalogue);

// KnowledgeToolSchemas.cpp
void registerReadUrlImpl(Catalogue& catalogue);
void registerRelayToNodeImpl(Catalogue& catalogue);
void registerAddMemoryImpl(Catalogue& catalogue);
void registerSearchMemoryImpl(Catalogue& catalogue);
void registerForgetMemoryImpl(Catalogue& catalogue);
void registerWebSearchImpl(Catalogue& catalogue);
void registerXSearchImpl(Catalogue& catalogue);
void registerAskUserImpl(Catalogue& catalogue);
void registerCreateUpdateTodoImpl(Catalogue& catalogue);

// MediaToolSchemas.cpp
void registerGenerateImageImpl(Catalogue& catalogue);
void registerEditImageImpl(Catalogue& catalogue);
void registerGenerateVideoImpl(Catalogue& catalogue);
void registerEditVideoImpl(Catalogue& catalogue);
void registerExtendVideoImpl(Catalogue& catalogue);

}  // namespace deze::schema
