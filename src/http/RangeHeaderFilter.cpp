#include "http/RangeHeaderFilter.h"

#include <httplib.h>

#include "http/HeaderText.h"

namespace deze {

namespace {

// Without blanks and line-end characters at either end.
std::string_view trimmedField(std::string_view text) { return trimmedOf(text, " \t\r\n"); }

}  // namespace

bool isRangeHeaderLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  return colon != std::string_view::npos && equalsNoCase(trimmedField(line.substr(0, colon)), "Range");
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
