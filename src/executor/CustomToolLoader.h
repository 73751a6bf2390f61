#pragma once
// Registers the user's custom tools with the tool registry when the server starts.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "executor/ShellTools.h"

namespace deze {

// The tool folder is customToolsDirectory() of executor/ShellTools.h.

// Whether `name` follows the custom tool naming rule: "custom_" followed by ASCII
// letters, digits and underscores only.
bool isValidCustomToolName(const std::string& name);

// Whether `parameters` may stand as a custom tool's parameter schema: only an object,
// since every chat request carries it as a JSON schema and anything else there would
// make the model's API refuse all of them. The tool files this accepts are the ones
// the loader registers.
bool isValidCustomToolParameters(const nlohmann::json& parameters);

// Registers every "<name>.json" tool file of `directory` whose name is valid, whose
// script "<name>.py" lies beside it and whose "parameters" is an object or absent.
// A file that cannot be read or does not fit is skipped without a message. Returns
// the registered names in the order they were registered; a missing directory gives
// none.
std::vector<std::string> loadCustomTools(const std::string& directory);

}  // namespace deze
