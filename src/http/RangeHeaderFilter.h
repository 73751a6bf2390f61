#pragma once
// Which Range header of a request head reaches the HTTP library. The library parses
// Range as soon as it has read a head and answers one it cannot parse with a bare 416
// before any handler runs, whatever the route; and it applies parsed ranges to whatever
// is answered. A server may ignore Range, and ignores one it cannot read: so the
// library is handed the head without its Range lines unless the request asks a route
// that serves byte ranges and carries exactly one Range the library can parse.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace deze {

// Whether a request of `method` for the (percent-decoded) `path` may be answered with
// byte ranges.
using RangeTest = std::function<bool(const std::string& method, const std::string& path)>;

// Whether a raw head line (with its line end) is a Range header line.
bool isRangeHeaderLine(std::string_view line);

// Whether the one Range line of `rangeLines` may go on to the library with the head
// whose raw request line is `requestLine`; false for none or several, for a value the
// library cannot parse, and for a request `servesRanges` refuses (or when it is empty).
bool rangeReachesLibrary(std::string_view requestLine, const std::vector<std::string>& rangeLines,
                         const RangeTest& servesRanges);

}  // namespace deze
