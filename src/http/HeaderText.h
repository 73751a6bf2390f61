#pragma once
// Header text as it arrives on the wire: names compared without case (ASCII only, no
// locale) and fields trimmed of the characters around them.

#include <string_view>

namespace deze {

inline bool equalsNoCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// `text` without the characters of `strip` at either end.
inline std::string_view trimmedOf(std::string_view text, std::string_view strip) {
  const std::size_t first = text.find_first_not_of(strip);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(strip) - first + 1);
}

// Spaces and tabs: what surrounds a header's name and value.
inline constexpr std::string_view kHeaderBlanks = " \t";

}  // namespace deze
