/*
 * Lowers ASCII letters and builds case-blind equality, prefix and substring tests on that one
 * byte-wise lowering, plus trimming, hex-digit decoding and a NUL check.
 */
#include "text/AsciiText.h"

namespace deze {

namespace {

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string asciiLowered(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = lowered(c);
  return lower;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  // Once the sizes are equal, a case-blind prefix test compares every byte.
  return a.size() == b.size() && startsWithNoCase(a, b);
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lowered(text[i]) != lowered(prefix[i])) return false;
  return true;
}

bool containsNoCase(std::string_view text, std::string_view needle) {
  // Writing the bound as i + needle.size() <= text.size() avoids unsigned underflow when the
  // needle is longer. An empty needle matches at i = 0, even in empty text.
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i)
    if (startsWithNoCase(text.substr(i), needle)) return true;
  return false;
}

std::string_view trimmed(std::string_view text, std::string_view blanks) {
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // A non-blank byte exists here, so find_last_not_of cannot return npos. For example, "  ab "
  // gives first 2 and last 3, so the length is 2.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace deze
