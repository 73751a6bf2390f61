#pragma once
// The message count of a saved session worked out the slow, plain way, for comparing
// the sessions list's fast scan against: the whole document built by the JSON library.
// Header-only, so the fuzz targets use it too.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

namespace deze::test {

// The size of the top-level "messages" array (the last such member), 0 when the text
// is not one valid JSON object or that member is missing or no array. A NUL byte
// anywhere gives 0, as the session loader refuses such a file.
inline std::int64_t referenceSessionMessageCount(std::string_view json) {
  if (json.find('\0') != std::string_view::npos) return 0;
  const nlohmann::json document = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return 0;
  const auto messages = document.find("messages");
  if (messages == document.end() || !messages->is_array()) return 0;
  return static_cast<std::int64_t>(messages->size());
}

}  // namespace deze::test
