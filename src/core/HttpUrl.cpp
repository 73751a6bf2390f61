/*
 * Splits http and https URLs into the parts a connection needs, resolves redirect targets, and
 * picks a proxy from environment variables. parseHttpUrl and parseProxySetting both check host and
 * port through splitHostPort and parsePort, so URLs and proxy settings follow the same rules.
 * proxyForUrl reads the variables afresh on each call, consults the no_proxy list before it parses
 * a setting, and leaves `error` empty when the request should go direct. Nothing is kept between
 * calls.
 */
#include "core/HttpUrl.h"

#include <cctype>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace deze {
namespace {

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  // The byte is cast to unsigned char first because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Called only once the scheme is known to be http or https, so anything but https means 80.
int defaultPort(const std::string& scheme) { return scheme == "https" ? 443 : 80; }

// A port of 1 to 65535 in decimal digits, else 0.
int parsePort(std::string_view digits) {
  // Six or more digits can never be a port, and the length cap also keeps the sum far from int
  // overflow; "65536" passes it and fails the range check, and "0" returns 0 just like a failure.
  if (digits.empty() || digits.size() > 5) return 0;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

bool holdsControlCharacter(std::string_view text) {
  for (unsigned char c : text) {
    // This covers CR, LF, tab and NUL as well as DEL, so no such byte can split or end a request
    // line.
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Spaces and bytes above 0x7F cannot stand in a request line as they are; everything
// else (reserved characters, existing %XX escapes, "+") is sent unchanged.
std::string encodeTarget(std::string_view target) {
  // Example: byte 0xC3 becomes "%C3", the high nibble 0xC picking 'C' and the low nibble 3 picking
  // '3'; a space becomes "%20".
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (unsigned char c : target) {
    if (c == ' ' || c >= 0x80) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port"; false when malformed.
bool splitHostPort(std::string_view authority, std::string& host, std::string_view& port) {
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // close - 1 is the length between the brackets, so "[]" gives an empty host and fails; after
    // ']' only ":port" may follow, so "[::1]x" is malformed.
    host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? std::string_view() : rest.substr(1);
    return !host.empty();
  }
  // Without brackets the last colon splits off the port, and a host still holding a colon (a bare
  // "::1") is refused; with no colon rfind yields npos and substr keeps the whole authority;
  // "host:" gives an empty port, which callers read as the default.
  const auto colon = authority.rfind(':');
  host = std::string(authority.substr(0, colon));
  port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
  return !host.empty() && host.find(':') == std::string::npos;
}

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and one set to "" both read as empty, so firstSetVariable passes over
  // either.
  return value ? std::string(value) : std::string();
}

std::string firstSetVariable(const std::vector<const char*>& names) {
  for (const char* name : names) {
    std::string value = environmentValue(name);
    if (!value.empty()) return value;
  }
  return "";
}

bool isAddressLiteral(const std::string& host) {
  // A colon (IPv6) or nothing but digits and dots (IPv4) marks an address, for which no_proxy
  // suffix matching is skipped.
  return host.find(':') != std::string::npos || host.find_first_not_of("0123456789.") == std::string::npos;
}

// An address matches only itself; a name matches itself and every name below it.
bool hostMatchesEntry(const std::string& host, std::string entry) {
  // ".example.com" counts as "example.com". Example: "api.example.com" ends with "example.com" and
  // the byte before it is '.', so it matches; "badexample.com" fails the dot check.
  if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
  if (entry.empty()) return false;
  if (host == entry) return true;
  if (isAddressLiteral(host)) return false;
  return host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
         host[host.size() - entry.size() - 1] == '.';
}

bool bypassesProxy(const std::string& host) {
  // Both list and host are lower-cased, so entries match regardless of ASCII case.
  const std::string list = lowerCase(firstSetVariable({"no_proxy", "NO_PROXY"}));
  const std::string name = lowerCase(host);
  std::size_t start = 0;
  // The <= bound lets an empty list or a trailing comma yield one last empty entry, which never
  // matches. Example: "a.com, .b.org" gives the entries "a.com" and ".b.org" once spaces and tabs
  // are trimmed.
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(start, end - start);
    const auto first = entry.find_first_not_of(" \t");
    const auto last = entry.find_last_not_of(" \t");
    entry = first == std::string::npos ? "" : entry.substr(first, last - first + 1);
    if (entry == "*" || hostMatchesEntry(name, entry)) return true;
    start = end + 1;
  }
  return false;
}

// Reads "[http://][user[:password]@]host[:port][/]".
std::optional<HttpProxy> parseProxySetting(const std::string& setting, std::string& error) {
  std::string_view rest = setting;
  const auto schemeEnd = rest.find("://");
  // A setting without a scheme is taken as an http proxy; any other scheme sets `error`, which
  // tells proxyForUrl's caller not to go direct.
  if (schemeEnd != std::string_view::npos) {
    const std::string scheme = lowerCase(rest.substr(0, schemeEnd));
    if (scheme != "http") {
      error = "The proxy setting names a " + scheme + " proxy, which is not supported (only http proxies are)";
      return std::nullopt;
    }
    rest.remove_prefix(schemeEnd + 3);
  }
  // Everything from the first '/' on is dropped.
  rest = rest.substr(0, rest.find('/'));
  HttpProxy proxy;
  // The last '@' ends the credentials and the first ':' within them ends the user. Example:
  // "u:p@ss@proxy:3128" gives user "u", password "p@ss", host "proxy" and port 3128.
  const auto at = rest.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view credentials = rest.substr(0, at);
    const auto colon = credentials.find(':');
    proxy.user = std::string(credentials.substr(0, colon));
    if (colon != std::string_view::npos) proxy.password = std::string(credentials.substr(colon + 1));
    rest.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!splitHostPort(rest, proxy.host, port) || (!port.empty() && parsePort(port) == 0)) {
    error = "The proxy setting is not a valid proxy address";
    return std::nullopt;
  }
  // Without a port the HttpProxy default 1080 stays.
  if (!port.empty()) proxy.port = parsePort(port);
  return proxy;
}

}  // namespace

std::string HttpUrl::origin() const {
  const bool v6 = host.find(':') != std::string::npos;
  return scheme + "://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<HttpUrl> parseHttpUrl(const std::string& url, std::string& error) {
  // Checks run in this order: absolute form, scheme, control characters, user name, host and port;
  // error texts quote at most 200 bytes of the URL and 20 of the scheme.
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) {
    error = "The URL is not absolute: " + url.substr(0, 200);
    return std::nullopt;
  }
  HttpUrl parsed;
  parsed.scheme = lowerCase(std::string_view(url).substr(0, schemeEnd));
  if (parsed.scheme != "http" && parsed.scheme != "https") {
    error = "Only http and https URLs are supported, not " + parsed.scheme.substr(0, 20);
    return std::nullopt;
  }
  if (holdsControlCharacter(url)) {
    error = "The URL holds a control character";
    return std::nullopt;
  }
  std::string_view rest = std::string_view(url).substr(schemeEnd + 3);
  rest = rest.substr(0, rest.find('#'));
  const auto pathStart = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, pathStart);
  if (authority.find('@') != std::string_view::npos) {
    error = "URLs with a user name are not supported";
    return std::nullopt;
  }
  std::string_view port;
  if (!splitHostPort(authority, parsed.host, port) || (!port.empty() && parsePort(port) == 0)) {
    error = "The URL names no valid host and port";
    return std::nullopt;
  }
  // Host case is folded after splitting, so origins compare without regard to case.
  parsed.host = lowerCase(parsed.host);
  parsed.port = port.empty() ? defaultPort(parsed.scheme) : parsePort(port);
  std::string target = pathStart == std::string_view::npos ? "/" : std::string(rest.substr(pathStart));
  if (target.front() == '?') target.insert(0, "/");
  parsed.target = encodeTarget(target);
  return parsed;
}

std::string resolveLocation(const std::string& base, const std::string& location) {
  const auto schemeEnd = location.find("://");
  // A Location with "://" before any '/', '?' or '#' is already absolute; a base without "://"
  // leaves nothing to resolve against; "//host/p" keeps only the base's scheme.
  if (schemeEnd != std::string::npos && location.find_first_of("/?#") > schemeEnd) return location;
  const auto baseSchemeEnd = base.find("://");
  if (baseSchemeEnd == std::string::npos) return location;
  if (location.rfind("//", 0) == 0) return base.substr(0, baseSchemeEnd + 1) + location;
  const auto pathStart = base.find_first_of("/?#", baseSchemeEnd + 3);
  const std::string origin = base.substr(0, pathStart);
  // An absolute path replaces everything after the base's origin.
  if (!location.empty() && location.front() == '/') return origin + location;
  std::string path = pathStart == std::string::npos ? "/" : base.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  if (!location.empty() && location.front() == '?') return origin + path + location;
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// The user is part of the key but the password is not, so proxies differing only in user get
// distinct keys.
std::string HttpProxy::key() const { return user + "@" + host + ":" + std::to_string(port); }

std::optional<HttpProxy> proxyForUrl(const HttpUrl& url, std::string& error) {
  error.clear();
  // For https the lower-case variable wins over the upper-case one; http reads only http_proxy.
  std::string setting = url.scheme == "https" ? firstSetVariable({"https_proxy", "HTTPS_PROXY"})
                                              : firstSetVariable({"http_proxy"});
  if (setting.empty()) setting = firstSetVariable({"all_proxy", "ALL_PROXY"});
  // no_proxy is consulted only once some proxy is set; a setting that then fails to parse returns
  // nullopt with `error` set.
  if (setting.empty() || bypassesProxy(url.host)) return std::nullopt;
  return parseProxySetting(setting, error);
}

}  // namespace deze
