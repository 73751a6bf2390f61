/*
 * Wraps nlohmann::json text handling: dumps replace invalid UTF-8, parsing reports failure as
 * nullopt.
 */
#include "core/JsonText.h"

#include <nlohmann/json.hpp>

namespace deze {

std::string compactJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string indentedJson(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<nlohmann::json> parseJson(const std::string& text) {
  // With exceptions off, unparsable text yields a discarded value instead of a throw.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace deze
