// The URL reader of the HTTP adapter and its no_proxy matching. Every URL it accepts is
// one a request line can carry (no control byte, space or byte above 0x7F in the target,
// a port in range, a host) and reads back to the same parts when written out again;
// "*" exempts every host. Input: a URL, then optionally "\n" and a no_proxy list.

#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "net/HttpUrl.h"

namespace {

bool fitsARequestLine(std::string_view text) {
  for (const unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string url(input.substr(0, newline));
  const std::string_view list = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  std::string error;
  const auto parsed = deze::parseHttpUrl(url, error);
  if (!parsed) {
    deze::fuzz::check(!error.empty(), "a refused URL comes without a reason", url);
  } else {
    deze::fuzz::check(parsed->scheme == "http" || parsed->scheme == "https", "another scheme passed", url);
    deze::fuzz::check(parsed->port >= 1 && parsed->port <= 65535, "a port out of range", url);
    deze::fuzz::check(!parsed->host.empty(), "an empty host", url);
    deze::fuzz::check(!parsed->target.empty() && parsed->target.front() == '/', "a target without /", url);
    deze::fuzz::check(fitsARequestLine(parsed->target), "the target cannot stand in a request line", url);
    const std::string written = parsed->text();
    const auto again = deze::parseHttpUrl(written, error);
    deze::fuzz::check(again.has_value(), "the written-out URL is refused", written);
    deze::fuzz::check(again->origin() == parsed->origin() && again->target == parsed->target,
                      "the written-out URL reads back differently", written);
  }
  const std::string host = parsed ? parsed->host : url;
  (void)deze::noProxyMatches(host, list);
  deze::fuzz::check(deze::noProxyMatches(host, std::string(list) + ",*"), "\"*\" did not exempt a host", host);
  return 0;
}
