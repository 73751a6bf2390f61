#pragma once
// One function per built-in tool, grouped by the file that implements it. Each takes
// the executor (workspace, mode, session, model) and the parsed arguments and returns
// the answer text. Exceptions are allowed: the executor's guard turns them into answers.

#include <nlohmann/json.hpp>
#include <string>

namespace deze {

class ToolExecutor;

namespace branches {

using Args = nlohmann::json;

// FileTools.cpp
std::string readFile(ToolExecutor& executor, const Args& args);
std::string searchFiles(ToolExecutor& executor, const Args& args);
std::string listDirectory(ToolExecutor& executor, const Args& args);
std::string globFiles(ToolExecutor& executor, const Args& args);
std::string editFile(ToolExecutor& executor, const Args& args);
std::string writeFile(ToolExecutor& executor, const Args& args);
std::string undoEdit(ToolExecutor& executor, const Args& args);

// WebTools.cpp
std::string readUrl(ToolExecutor& executor, const Args& args);
std::string webSearch(ToolExecutor& executor, const Args& args);
std::string xSearch(ToolExecutor& executor, const Args& args);

// KnowledgeTools.cpp
std::string readProjectNotes(ToolExecutor& executor, const Args& args);
std::string addMemory(ToolExecutor& executor, const Args& args);
std::string searchMemory(ToolExecutor& executor, const Args& args);
std::string forgetMemory(ToolExecutor& executor, const Args& args);
std::string readTodos(ToolExecutor& executor, const Args& args);
std::string createUpdateTodo(ToolExecutor& executor, const Args& args);
std::string askUser(ToolExecutor& executor, const Args& args);

// ShellTools.cpp
std::string runShell(ToolExecutor& executor, const Args& args);
std::string runTests(ToolExecutor& executor, const Args& args);
// A registered custom tool: `name` is its name, `argumentsJson` the model's raw text.
std::string runCustomTool(ToolExecutor& executor, const std::string& name, const std::string& argumentsJson);

// RelayTools.cpp
std::string relayToNode(ToolExecutor& executor, const Args& args);

// MediaTools.cpp
std::string generateImage(ToolExecutor& executor, const Args& args);
std::string editImage(ToolExecutor& executor, const Args& args);
std::string generateVideo(ToolExecutor& executor, const Args& args);
std::string editVideo(ToolExecutor& executor, const Args& args);
std::string extendVideo(ToolExecutor& executor, const Args& args);

}  // namespace branches
}  // namespace deze
