#include "executor/ToolExecutor.h"

#include <climits>
#include <cmath>
#include <exception>
#include <utility>

#include "core/Confinement.h"
#include "core/JsonText.h"
#include "executor/ToolBranches.h"
#include "tools/ToolRegistry.h"

namespace deze {
namespace {

using Branch = std::string (*)(ToolExecutor&, const nlohmann::json&);

struct NamedBranch {
  const char* name;
  Branch run;
};

// Compared in this order; the custom-tool test sits between run_tests and relay_to_node.
constexpr NamedBranch kBuiltinsBeforeCustom[] = {
    {"read_file", branches::readFileTool},
    {"search_files", branches::searchFilesTool},
    {"list_directory", branches::listDirectoryTool},
    {"glob_files", branches::globFilesTool},
    {"read_url", branches::readUrlTool},
    {"read_project_notes", branches::readProjectNotesTool},
    {"add_memory", branches::addMemoryTool},
    {"search_memory", branches::searchMemoryTool},
    {"forget_memory", branches::forgetMemoryTool},
    {"web_search", branches::webSearchTool},
    {"x_search", branches::xSearchTool},
    {"read_todos", branches::readTodosTool},
    {"create_update_todo", branches::createUpdateTodoTool},
    {"ask_user", branches::askUserTool},
    {"edit_file", branches::editFileTool},
    {"write_file", branches::writeFileTool},
    {"undo_edit", branches::undoEditTool},
    {"run_shell", branches::runShellTool},
    {"run_tests", branches::runTestsTool},
};

constexpr NamedBranch kBuiltinsAfterCustom[] = {
    {"relay_to_node", branches::relayToNodeTool}, {"generate_image", branches::generateImageTool},
    {"edit_image", branches::editImageTool},       {"generate_video", branches::generateVideoTool},
    {"edit_video", branches::editVideoTool},       {"extend_video", branches::extendVideoTool},
};

const nlohmann::json* findArg(const nlohmann::json& args, const std::string& key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::string dispatch(ToolExecutor& executor, const std::string& name, const std::string& argumentsJson,
                     const nlohmann::json& args) {
  for (const auto& branch : kBuiltinsBeforeCustom) {
    if (name == branch.name) return branch.run(executor, args);
  }
  if (ToolRegistry::isCustomTool(name)) return branches::customTool(executor, name, argumentsJson);
  // The relay reads its own parse of the raw text, so an empty text (which the general
  // rule turns into {}) is an error there.
  if (name == "relay_to_node" && argumentsJson.empty()) return R"({"error":"invalid JSON arguments"})";
  for (const auto& branch : kBuiltinsAfterCustom) {
    if (name == branch.name) return branch.run(executor, args);
  }
  return fixedError("Tool not implemented: " + name);
}

}  // namespace

ToolExecutor::ToolExecutor(const std::string& workspace, Mode mode, AskUser askUser)
    : workspace(workspace), mode(mode), askUser(std::move(askUser)) {}

std::string ToolExecutor::execute(const std::string& name, const std::string& argumentsJson) {
  if (!ToolRegistry::hasTool(name, mode)) return fixedError("Unknown tool: " + name);

  nlohmann::json args = nlohmann::json::object();
  if (!argumentsJson.empty()) {
    try {
      args = nlohmann::json::parse(argumentsJson);
    } catch (const nlohmann::json::exception& e) {
      return fixedError(std::string("Invalid JSON arguments: ") + e.what());
    } catch (const std::exception& e) {
      return fixedError(e.what());  // e.g. no memory for a huge argument text
    }
  }
  // A NUL in a path or a name would be cut short by the system calls the tools make.
  if (jsonNamesHoldNul(args)) return fixedError("Invalid arguments: names must not hold NUL bytes");
  try {
    return dispatch(*this, name, argumentsJson, args);
  } catch (const std::exception& e) {
    return fixedError(e.what());
  } catch (...) {
    // Nothing may leave a tool call: callers run it on their own threads.
    return fixedError("unknown error in tool " + name);
  }
}

std::string getStringArg(const nlohmann::json& args, const std::string& key, const std::string& fallback) {
  const nlohmann::json* value = findArg(args, key);
  return value && value->is_string() ? value->get<std::string>() : fallback;
}

bool getBoolArg(const nlohmann::json& args, const std::string& key, bool fallback) {
  const nlohmann::json* value = findArg(args, key);
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

int getIntArg(const nlohmann::json& args, const std::string& key, int fallback) {
  const nlohmann::json* value = findArg(args, key);
  if (!value || !value->is_number()) return fallback;
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    return number > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(number);
  }
  if (value->is_number_integer()) {
    const auto number = value->get<std::int64_t>();
    if (number > INT_MAX) return INT_MAX;
    if (number < INT_MIN) return INT_MIN;
    return static_cast<int>(number);
  }
  const double number = std::trunc(value->get<double>());
  if (std::isnan(number)) return fallback;
  if (number >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (number <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(number);
}

std::string fixedError(const std::string& message) {
  // Escaped as JSON string content; bytes that are not UTF-8 become U+FFFD so the
  // answer always parses.
  const std::string quoted = compactJson(nlohmann::json(message));
  return "{\"error\": " + quoted + "}";
}

std::string jsonAnswer(const nlohmann::json& answer) {
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace deze
