#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "http/AllowedOrigin.h"
#include "settings/ServeSettings.h"
#include "text/AsciiText.h"

namespace deze {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '.';
}

bool isValidPort(std::string_view port) {
  // Capping at five digits keeps std::stoi within int range; "70000" passes this check but fails
  // the range check, and "0" is refused.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (!isDigit(c)) return false;
  const int value = std::stoi(std::string(port));
  return value >= 1 && value <= 65535;
}

// "host" or "[v6 address]", each with an optional ":port".
bool isValidHostAndPort(std::string_view rest) {
  std::string_view host = rest;
  std::string_view port;
  bool hasPort = false;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    // close == 1 is "[]", an empty bracket.
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : rest.substr(1, close - 1))
      if (!(hexDigitValue(c) >= 0 || c == ':' || c == '.'))
        return false;
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      hasPort = true;
    }
  } else {
    // The first colon splits host from port, so "host:80:90" leaves port "80:90", which
    // isValidPort refuses.
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      hasPort = true;
    }
    if (host.empty() || host.front() == '.' || host.front() == '-') return false;
    for (char c : host)
      if (!isHostNameChar(c)) return false;
  }
  // "localhost:" has a port marker with no digits, and the empty port fails isValidPort.
  return !hasPort || isValidPort(port);
}

}  // namespace

bool isValidWebOrigin(std::string_view origin) {
  std::string_view rest;
  const auto schemeEnd = origin.find("://");
  if (schemeEnd == std::string_view::npos) return false;
  const std::string scheme = asciiLowered(origin.substr(0, schemeEnd));
  if (scheme != "http" && scheme != "https") return false;
  // A trailing path such as "/x" stays in rest, and '/' fails the host character check.
  rest = origin.substr(schemeEnd + 3);
  return isValidHostAndPort(rest);
}

std::string allowedOriginFromSettings(const nlohmann::json& settings) {
  const std::string origin = savedTextMember(settings, savedSettingOf(&ServeConfig::allowedOrigin).name);
  // An empty setting passes through as "" without a warning.
  if (origin.empty() || isValidWebOrigin(origin)) return origin;
  // "null" (sent by sandboxed frames of any site), "*" or a URL with a path would let
  // other pages read the API's answers.
  spdlog::warn(
      "[Server] Ignoring allowed_origin \"{}\": it must be one origin, scheme://host[:port] with "
      "scheme http or https",
      origin);
  return "";
}

}  // namespace deze
