#include "http/RangeHeaderFilter.h"

#include <httplib.h>

namespace deze {

namespace {

char lowerCaseAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerCaseAscii(a[i]) != lowerCaseAscii(b[i])) return false;
  return true;
}

// Without blanks and line-end characters at either end.
std::string_view trimmedField(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool isRangeHeaderLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  return colon != std::string_view::npos && sameIgnoringCase(trimmedField(line.substr(0, colon)), "Range");
}

bool rangeReachesLibrary(std::string_view requestLine, const std::vector<std::string>& rangeLines,
                         const RangeTest& servesRanges) {
  // Several Range lines make one list no reader can parse as a single range set.
  if (rangeLines.size() != 1 || !servesRanges) return false;
  // "METHOD SP target SP version"
  requestLine = trimmedField(requestLine);
  const std::size_t methodEnd = requestLine.find(' ');
  if (methodEnd == std::string_view::npos) return false;
  const std::size_t targetEnd = requestLine.find(' ', methodEnd + 1);
  if (targetEnd == std::string_view::npos) return false;
  const std::string_view target = requestLine.substr(methodEnd + 1, targetEnd - methodEnd - 1);
  const std::string path =
      httplib::detail::decode_url(std::string(target.substr(0, target.find('?'))), false);
  if (!servesRanges(std::string(requestLine.substr(0, methodEnd)), path)) return false;

  const std::string_view line = rangeLines.front();
  const std::string_view value = trimmedField(line.substr(line.find(':') + 1));
  // The library may percent-decode a header value before parsing it; a valid range set
  // holds no percent sign, so none is taken on.
  if (value.find('%') != std::string_view::npos) return false;
  httplib::Ranges ranges;
  return httplib::detail::parse_range_header(std::string(value), ranges);
}

}  // namespace deze
