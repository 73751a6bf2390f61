#include "executor/ToolExecutor.h"

#include <climits>
#include <cmath>
#include <exception>
#include <string_view>
#include <utility>
#include <variant>

#include "executor/ToolHandlers.h"
#include "guard/Confinement.h"
#include "text/JsonText.h"
#include "tools/ToolRegistry.h"

namespace deze {
namespace {

using Handler = std::string (*)(ToolExecutor&, const nlohmann::json&);

struct NamedHandler {
  std::string_view name;
  Handler run;
};

// The rows of tools/ToolTable.def, the same table the registry offers the tools from.
constexpr NamedHandler kHandlers[] = {
#define DEZE_TOOL(NAME, LEAST_MODE, SCHEMA, HANDLER) {NAME, handlers::HANDLER},
#include "tools/ToolTable.def"
#undef DEZE_TOOL
};

// The model's arguments are outside input too. No tool takes more than a few levels, and
// the values are counted only so that a runaway text cannot fill the memory: a long list
// of edits or paths stays well below the bound.
constexpr JsonBounds kArgumentBounds{.maxDepth = 64, .maxValues = 1'000'000};

const nlohmann::json* findArg(const nlohmann::json& args, const std::string& key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// The built-ins first, then the custom tools. Custom names all start with "custom_" (the
// loader and the authoring route see to it), so none stands in for a built-in.
std::string dispatch(ToolExecutor& executor, const std::string& name, const std::string& argumentsJson,
                     const nlohmann::json& args) {
  for (const auto& handler : kHandlers) {
    if (name != handler.name) continue;
    // The relay reads its own parse of the raw text, so an empty text (which the general
    // rule turns into {}) is an error there.
    if (name == "relay_to_node" && argumentsJson.empty()) return R"({"error":"invalid JSON arguments"})";
    return handler.run(executor, args);
  }
  if (ToolRegistry::isCustomTool(name)) return handlers::customTool(executor, name, argumentsJson);
  return fixedError("Tool not implemented: " + name);
}

}  // namespace

ToolExecutor::ToolExecutor(const std::string& workspace, Mode mode, AskUser askUser)
    : workspace(workspace), mode(mode), askUser(std::move(askUser)) {}

std::string ToolExecutor::execute(const std::string& name, const std::string& argumentsJson) {
  if (!ToolRegistry::hasTool(name, mode)) return fixedError("Unknown tool: " + name);

  nlohmann::json args = nlohmann::json::object();
  if (!argumentsJson.empty()) {
    auto parsed = parseBoundedJson(argumentsJson, kArgumentBounds);
    if (const auto* failure = std::get_if<JsonFailure>(&parsed))
      return fixedError("Invalid JSON arguments: " + failure->reason);
    args = std::move(std::get<nlohmann::json>(parsed));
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
