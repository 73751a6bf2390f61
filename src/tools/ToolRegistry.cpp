/*
 * Builds the tool schema JSON and keeps the process-wide tool catalogue behind one reader-writer
 * lock. The first public call that needs the catalogue fills it once from the compiled table of
 * built-ins, and registerCustomTool then appends entries under the writer lock, dropping any
 * earlier entry with the same name. Queries take the shared lock and filter by mode: a name with a
 * table row is offered when the requested mode ranks at least as high as that row's least mode,
 * and a name with no row passes in every mode. removeCustomTool and isCustomTool do not trigger
 * the fill.
 */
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
  // Set to an empty array first, so a tool with no required names, such as one built with {},
  // still emits "required": [] instead of null.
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

// One table row: the tool's name, the lowest mode that offers it, and the function that builds its
// schema from that name.
struct BuiltinTool {
  std::string_view name;
  Mode leastMode;
  ToolSchema (*schema)(const std::string& name);
};

// The rows of tools/ToolTable.def, in catalogue order. Constant; read without the lock.
constexpr BuiltinTool kBuiltinTools[] = {
#define DEZE_TOOL(NAME, LEAST_MODE, SCHEMA, HANDLER) {NAME, Mode::LEAST_MODE, schema::SCHEMA},
#include "tools/ToolTable.def"
#undef DEZE_TOOL
};

// The catalogue, guarded by one reader-writer lock. Held in a function-local static so it
// exists before any caller, whatever the order of static initialisation.
struct Registry {
  // Guards both containers below. REGISTERED is atomic so that the fast path in ensureRegistered
  // can read it without taking this lock.
  std::shared_mutex lock;
  std::vector<ToolSchema> ALL_TOOLS;
  std::set<std::string> CUSTOM_TOOL_NAMES;
  std::atomic<bool> REGISTERED{false};
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// Ranks the modes so that one comparison decides access: Question 0, Plan 1, Agent 2. A value
// outside the switch ranks as Question.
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
  for (const auto& row : kBuiltinTools) {
    // For example, a row whose least mode is Plan passes in Plan (1 >= 1) and Agent (2 >= 1) but
    // not in Question (0 < 1). The lookup is by name only, so a custom tool registered under a
    // built-in's name is still held to that row's least mode.
    if (row.name == name) return modeLevel(mode) >= modeLevel(row.leastMode);
  }
  return true;
}

std::string toolName(const ToolSchema& tool) {
  const auto function = tool.find("function");
  // A malformed entry yields an empty name, which never equals a non-empty requested name.
  if (function == tool.end() || !function->is_object()) return {};
  const auto name = function->find("name");
  return name != function->end() && name->is_string() ? name->get<std::string>() : std::string();
}

void fillBuiltins(std::vector<ToolSchema>& catalogue) {
  // Each builder receives its own row's name, so every built-in schema carries exactly the table's
  // name, in table order.
  for (const auto& row : kBuiltinTools) catalogue.push_back(row.schema(std::string(row.name)));
}

// Exactly one caller fills; callers arriving meanwhile wait on the lock, then see the flag.
void ensureRegistered() {
  Registry& state = registry();
  // This acquire load pairs with the release store below, so a caller that sees true also sees the
  // filled catalogue.
  if (state.REGISTERED.load(std::memory_order_acquire)) return;
  std::unique_lock guard(state.lock);
  // Checked again under the lock, so a caller that waited while another thread filled the
  // catalogue returns here instead of adding the built-ins a second time.
  if (state.REGISTERED.load(std::memory_order_relaxed)) return;
  fillBuiltins(state.ALL_TOOLS);
  state.REGISTERED.store(true, std::memory_order_release);
  spdlog::debug("ToolRegistry: Registered {} tools", state.ALL_TOOLS.size());
}

// Caller holds the lock for writing.
void removeLocked(Registry& state, const std::string& name) {
  // Removes every entry with this name, built-in or custom, so registering a name replaces the old
  // entry instead of duplicating it.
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
  // A name must be in the catalogue and also allowed for the mode, so a removed built-in is
  // refused even though its table row remains.
  return present && toolAllowedForMode(name, mode);
}

// Returns a copy of the whole catalogue, built-ins first and then custom tools, with no mode
// filter.
std::vector<ToolSchema> ToolRegistry::getAllTools() {
  ensureRegistered();
  Registry& state = registry();
  std::shared_lock guard(state.lock);
  return state.ALL_TOOLS;
}

void ToolRegistry::registerCustomTool(const ToolSchema& tool) {
  // The fill runs first, so a custom tool named like a built-in replaces it instead of being
  // followed later by a second copy from the fill.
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

// Does not trigger the first fill: if called before it, a built-in name finds nothing to remove
// and the later fill still adds that tool. After the fill, built-ins can be removed too, because
// removeLocked matches any entry by name.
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
