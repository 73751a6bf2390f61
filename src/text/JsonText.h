#pragma once
// JSON as text the way every reply, event and file of the program writes it: invalid
// UTF-8 in strings becomes U+FFFD instead of an exception.

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace deze {

// One line, no spaces between tokens.
std::string compactJson(const nlohmann::json& value);
// Indented by `indent` spaces (files and summaries).
std::string indentedJson(const nlohmann::json& value, int indent = 2);
// What a parse of outside JSON may build. The defaults suit request bodies: no body the
// page or a client sends nests deeper than a handful of levels, and the largest (a
// chat's message list, a tree of settings) holds a few thousand values. At 100,000
// values the document stays a few megabytes whatever the text, whereas each value costs
// the parser tens of bytes, so a 40 MB array of zeros would otherwise need about a
// gigabyte; 64 levels keep every walk over the document shallow.
struct JsonBounds {
  std::size_t maxDepth = 64;  // arrays and objects inside one another; a scalar alone is 0
  std::size_t maxValues = 100'000;  // every value counts: scalars, arrays and objects
};

enum class JsonRefusal {
  Invalid,        // not one JSON text (empty, malformed, trailing bytes, a raw NUL)
  TooDeep,        // nested deeper than maxDepth
  TooManyValues,  // more than maxValues values
};

struct JsonFailure {
  JsonRefusal refusal;
  std::string reason;  // for a log line or an error answer
};

// The text parsed as JSON within `bounds`, or why not. The parse stops at the first value
// past a bound, so a refused text never costs more memory than the bounded part of the
// document, and nothing recurses however deep the text nests.
std::variant<nlohmann::json, JsonFailure> parseBoundedJson(std::string_view text, const JsonBounds& bounds = {});

// The text parsed as JSON within the default bounds; empty when it is not JSON (a raw
// NUL anywhere included: JSON text never holds one, and the parser would take it for
// the end of its input) or goes past a bound. Every caller reads text that came from
// outside (request bodies, answers of other services): a text of nested brackets costs
// no more than the bounded part of it.
std::optional<nlohmann::json> parseJson(std::string_view text);

// The value of parseBoundedJson, or empty; `failure` (when given) gets the reason.
std::optional<nlohmann::json> boundedJsonOrEmpty(std::string_view text, const JsonBounds& bounds = {},
                                                 std::string* failure = nullptr);

}  // namespace deze
