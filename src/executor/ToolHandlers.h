#pragma once
// One function per built-in tool, declared here from the rows of tools/ToolTable.def and
// defined in the file of its family: FileReadTools, FileEditTools, ShellTools, WebTools,
// KnowledgeTools, RelayTools, MediaTools. Each takes the executor (workspace, mode,
// session, model) and the parsed arguments and returns the answer text. Exceptions are
// allowed: the executor's guard turns them into answers.
// Every name ends in "Tool" (customTool for the user's tools), so that no handler bears
// the name of a function of namespace deze (readFile, searchMemory, ...) that a handler
// might mean to call.

#include <nlohmann/json.hpp>
#include <string>

namespace deze {

class ToolExecutor;

namespace handlers {

using Args = nlohmann::json;

// e.g. std::string readFileTool(ToolExecutor& executor, const Args& args);
#define DEZE_TOOL(NAME, LEAST_MODE, SCHEMA, HANDLER) \
  std::string HANDLER(ToolExecutor& executor, const Args& args);
#include "tools/ToolTable.def"
#undef DEZE_TOOL

// ShellTools.cpp: a registered custom tool, `name` its name, `argumentsJson` the model's raw text.
std::string customTool(ToolExecutor& executor, const std::string& name, const std::string& argumentsJson);

}  // namespace handlers
}  // namespace deze
