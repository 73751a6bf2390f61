#include "tools/ToolRegistry.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string_view>

#include "tools/ToolSchemaBuilders.h"

namespace deze {
namespace schema {

ToolSchema makeTool(const std::string& name, const std::string& description, const nlohmann::json& properties,
                    const std::vector<std::string>& required) {
  nlohmann::json parameters = nlohmann::json::object();
  parameters["type"] = "object";
  parameters["properties"] = properties;
  parameters["required"] = nlohmann::json::array();
  for (const auto& requiredName : required) parameters["required"].push_back(requiredName);

  nlohmann::json function = nlohmann::json::object();
  function["name"] = name;
  function["description"] = description;
  function["parameters"] = std::move(parameters);

  ToolSchema tool = nlohmann::json::object();
  tool["type"] = "function";
  tool["function"] = std::move(function);
  return tool;
}

nlohmann::json param(const std::string& type, const std::string& description) {
  return nlohmann::json{{"description", description}, {"type", type}};
}

nlohmann::json arrayParam(const std::string& description, const nlohmann::json& items) {
  return nlohmann::json{{"description", description}, {"items", items}, {"type", "array"}};
}

}  // namespace schema

namespace {

struct MinimumMode {
  std::string_view name;
  int level;
};

// The built-ins and the lowest mode level each may run in. Constant; read without the lock.
constexpr MinimumMode TOOL_MIN_MODE[] = {
    {"read_file", 0},      {"search_files", 0},  {"list_directory", 0},     {"glob_files", 0},
    {"read_url", 0},       {"relay_to_node", 0}, {"read_project_notes", 0}, {"add_memory", 0},
    {"search_memory", 0},  {"forget_memory", 0}, {"web_search", 0},         {"x_search", 0},
    {"ask_user", 0},       {"edit_file", 1},     {"write_file", 1},         {"undo_edit", 1},
    {"run_shell", 2},      {"run_tests", 2},     {"read_todos", 1},         {"create_update_todo", 1},
    {"generate_image", 2}, {"edit_image", 2},    {"generate_video", 2},     {"edit_video", 2},
    {"extend_video", 2},
};

// The catalogue, guarded by one reader-writer lock. Held in a function-local static so it
// exists before any caller, whatever the order of static initialisation.
struct Registry {
  std::shared_mutex lock;
  std::vector<ToolSchema> ALL_TOOLS;
  std::set<std::string> CUSTOM_TOOL_NAMES;
  std::atomic<bool> REGISTERED{false};
};

Registry& registry() {
  static Registry instance;
  return instance;
}

int modeLevel(Mode mode) {
  switch (mode) {
    case Mode::Question: return 0;
    case Mode::Plan: return 1;
    case Mode::Agent: return 2;
  }
  return 0;
}

// Names without a row (custom tools) run in every mode.
bool toolAllowedForMode(const std::string& name, Mode mode) {
  for (const auto& row : TOOL_MIN_MODE) {
    if (row.name == name) return modeLevel(mode) >= row.level;
  }
  return true;
}

std::string toolName(const ToolSchema& tool) {
  const auto function = tool.find("function");
  if (function == tool.end() || !function->is_object()) return {};
  const auto name = function->find("name");
  return name != function->end() && name->is_string() ? name->get<std::string>() : std::string();
}

void fillBuiltins(std::vector<ToolSchema>& catalogue) {
  using namespace schema;
  registerReadFileImpl(catalogue);
  registerSearchFilesImpl(catalogue);
  registerListDirectoryImpl(catalogue);
  registerGlobFilesImpl(catalogue);
  registerReadUrlImpl(catalogue);
  registerRelayToNodeImpl(catalogue);
  catalogue.push_back(
      makeTool("read_project_notes",
               "Read DEZE_NOTES.md (project architecture reference) and your session memory. Use "
               "at the start of work on an unfamiliar codebase.",
               nlohmann::json::object(), {}));
  registerAddMemoryImpl(catalogue);
  registerSearchMemoryImpl(catalogue);
  registerForgetMemoryImpl(catalogue);
  registerWebSearchImpl(catalogue);
  registerXSearchImpl(catalogue);
  registerAskUserImpl(catalogue);
  registerEditFileImpl(catalogue);
  registerWriteFileImpl(catalogue);
  registerUndoEditImpl(catalogue);
  registerRunShellImpl(catalogue);
  registerRunTestsImpl(catalogue);
  catalogue.push_back(makeTool(
      "read_todos", "Read your current TODO list. Returns array of {id, title, status, description}.",
      nlohmann::json::object(), {}));
  registerCreateUpdateTodoImpl(catalogue);
  registerGenerateImageImpl(catalogue);
  registerEditImageImpl(catalogue);
  registerGenerateVideoImpl(catalogue);
  registerEditVideoImpl(catalogue);
  registerExtendVideoImpl(catalogue);
}

// Exactly one caller fills; callers arriving meanwhile wait on the lock, then see the flag.
void ensureRegistered() {
  Registry& state = registry();
  if (state.REGISTERED.load(std::memory_order_acquire)) return;
  std::unique_lock guard(state.lock);
  if (state.REGISTERED.load(std::memory_order_relaxed)) return;
  fillBuiltins(state.ALL_TOOLS);
  state.REGISTERED.store(true, std::memory_order_release);
  spdlog::debug("ToolRegistry: Registered {} tools", state.ALL_TOOLS.size());
}

// Caller holds the lock for writing.
void removeLocked(Registry& state, const std::string& name) {
  std::erase_if(state.ALL_TOOLS, [&](const ToolSchema& tool) { return toolName(tool) == name; });
  state.CUSTOM_TOOL_NAMES.erase(name);
}

}  // namespace

void ToolRegistry::registerAll() { ensureRegistered(); }

std::vector<ToolSchema> ToolRegistry::getToolsForMode(Mode mode) {
  ensureRegistered();
  Registry& state = registry();
  std::shared_lock guard(state.lock);
  std::vector<ToolSchema> offered;
  for (const auto& tool : state.ALL_TOOLS) {
    if (toolAllowedForMode(toolName(tool), mode)) offered.push_back(tool);
  }
  return offered;
}

bool ToolRegistry::hasTool(const std::string& name, Mode mode) {
  ensureRegistered();
  Registry& state = registry();
  std::shared_lock guard(state.lock);
  const bool present = std::any_of(state.ALL_TOOLS.begin(), state.ALL_TOOLS.end(),
                                   [&](const ToolSchema& tool) { return toolName(tool) == name; });
  return present && toolAllowedForMode(name, mode);
}

std::vector<ToolSchema> ToolRegistry::getAllTools() {
  ensureRegistered();
  Registry& state = registry();
  std::shared_lock guard(state.lock);
  return state.ALL_TOOLS;
}

void ToolRegistry::registerCustomTool(const ToolSchema& tool) {
  ensureRegistered();
  // Checked before the lock is taken, so a refused tool leaves everything unchanged.
  if (!tool.is_object()) {
    throw nlohmann::json::type_error::create(302, "custom tool must be a JSON object", nullptr);
  }
  const auto function = tool.find("function");
  if (function == tool.end() || !function->is_object()) {
    throw nlohmann::json::type_error::create(302, "custom tool needs a \"function\" object", nullptr);
  }
  const auto nameValue = function->find("name");
  if (nameValue == function->end() || !nameValue->is_string()) {
    throw nlohmann::json::type_error::create(302, "custom tool needs a text \"function\".\"name\"", nullptr);
  }
  const std::string name = nameValue->get<std::string>();

  Registry& state = registry();
  {
    std::unique_lock guard(state.lock);
    removeLocked(state, name);
    state.ALL_TOOLS.push_back(tool);
    state.CUSTOM_TOOL_NAMES.insert(name);
  }
  spdlog::debug("ToolRegistry: Registered custom tool '{}'", name);
}

void ToolRegistry::removeCustomTool(const std::string& name) {
  Registry& state = registry();
  std::unique_lock guard(state.lock);
  removeLocked(state, name);
}

bool ToolRegistry::isCustomTool(const std::string& name) {
  Registry& state = registry();
  std::shared_lock guard(state.lock);
  return state.CUSTOM_TOOL_NAMES.count(name) > 0;
}

}  // namespace deze
