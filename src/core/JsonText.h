#pragma once
// JSON as text the way every reply, event and file of the program writes it: invalid
// UTF-8 in strings becomes U+FFFD instead of an exception.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace deze {

// One line, no spaces between tokens.
std::string compactJson(const nlohmann::json& value);
// Indented by `indent` spaces (files and summaries).
std::string indentedJson(const nlohmann::json& value, int indent = 2);
// The text parsed as JSON; empty when it is not JSON.
std::optional<nlohmann::json> parseJson(const std::string& text);

}  // namespace deze
