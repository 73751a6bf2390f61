#pragma once
// One function per built-in tool, grouped by the file that implements it. Each takes
// the executor (workspace, mode, session, model) and the parsed arguments and returns
// the answer text. Exceptions are allowed: the executor's guard turns them into answers.
// Every name ends in "Tool" (customTool for the user's tools), so that no branch bears
// the name of a function of namespace deze (readFile, searchMemory, ...) that a branch
// might mean to call.

#include <nlohmann/json.hpp>
#include <string>

namespace deze {

class ToolExecutor;

namespace branches {

using Args = nlohmann::json;

// FileTools.cpp
std::string readFileTool(ToolExecutor& executor, const Args& args);
std::string searchFilesTool(ToolExecutor& executor, const Args& args);
std::string listDirectoryTool(ToolExecutor& executor, const Args& args);
std::string globFilesTool(ToolExecutor& executor, const Args& args);
std::string editFileTool(ToolExecutor& executor, const Args& args);
std::string writeFileTool(ToolExecutor& executor, const Args& args);
std::string undoEditTool(ToolExecutor& executor, const Args& args);

// WebTools.cpp
std::string readUrlTool(ToolExecutor& executor, const Args& args);
std::string webSearchTool(ToolExecutor& executor, const Args& args);
std::string xSearchTool(ToolExecutor& executor, const Args& args);

// KnowledgeTools.cpp
std::string readProjectNotesTool(ToolExecutor& executor, const Args& args);
std::string addMemoryTool(ToolExecutor& executor, const Args& args);
std::string searchMemoryTool(ToolExecutor& executor, const Args& args);
std::string forgetMemoryTool(ToolExecutor& executor, const Args& args);
std::string readTodosTool(ToolExecutor& executor, const Args& args);
std::string createUpdateTodoTool(ToolExecutor& executor, const Args& args);
std::string askUserTool(ToolExecutor& executor, const Args& args);

// ShellTools.cpp
std::string runShellTool(ToolExecutor& executor, const Args& args);
std::string runTestsTool(ToolExecutor& executor, const Args& args);
// A registered custom tool: `name` is its name, `argumentsJson` the model's raw text.
std::string customTool(ToolExecutor& executor, const std::string& name, const std::string& argumentsJson);

// RelayTools.cpp
std::string relayToNodeTool(ToolExecutor& executor, const Args& args);

// MediaTools.cpp
std::string generateImageTool(ToolExecutor& executor, const Args& args);
std::string editImageTool(ToolExecutor& executor, const Args& args);
std::string generateVideoTool(ToolExecutor& executor, const Args& args);
std::string editVideoTool(ToolExecutor& executor, const Args& args);
std::string extendVideoTool(ToolExecutor& executor, const Args& args);

}  // namespace branches
}  // namespace deze
