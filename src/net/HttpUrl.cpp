/*
 * Parses http and https URLs into a scheme, a lower-cased host, a port and an encoded request
 * target, and picks the proxy the environment names for a URL. parseHttpUrl and parseProxySetting
 * both use splitHostPort, parsePort and the control-character check, so a URL's authority and a
 * proxy's address follow one set of rules. hostForUrl puts IPv6 hosts back in brackets whenever
 * either is written out. proxyForUrl reads the variables and asks noProxyMatches, which compares
 * names by suffix and addresses by bytes and prefix, before it parses the setting at all.
 */
#include "net/HttpUrl.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "files/Paths.h"
#include "text/AsciiText.h"

namespace deze {
namespace {

// Only http and https get here, since parseHttpUrl refuses other schemes, so any scheme other than
// https gets http's 80.
int defaultPort(const std::string& scheme) { return scheme == "https" ? 443 : 80; }

// A port of 1 to 65535 in decimal digits, else 0.
int parsePort(std::string_view digits) {
  // At most five digits are read, so the sum cannot overflow an int before the range check. "0",
  // "99999" and "" all give 0, which callers treat as a bad port.
  if (digits.empty() || digits.size() > 5) return 0;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

// Counts bytes below 0x20 and DEL only. Bytes above 0x7F are read unsigned, so they are not
// counted here.
bool holdsControlCharacter(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Spaces and bytes above 0x7F cannot stand in a request line as they are; everything
// else (reserved characters, existing %XX escapes, "+") is sent unchanged.
std::string encodeTarget(std::string_view target) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (unsigned char c : target) {
    // A space becomes "%20" and the byte 0xC3 becomes "%C3". A "%" already in the target is left
    // alone, so an existing escape is never encoded twice.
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

// Splits "host", "host:port", "[v6]" or "[v6]:port"; false when malformed or when the
// brackets hold no IPv6 address.
bool splitHostPort(std::string_view authority, std::string& host, std::string_view& port) {
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    // Only a port may follow the closing bracket: "[::1]x" is refused, and "[::1]" leaves the port
    // empty.
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? std::string_view() : rest.substr(1);
    // Brackets hold an IPv6 address and nothing else, so the host reads back the same
    // when the URL is written out again.
    in6_addr address{};
    return inet_pton(AF_INET6, host.c_str(), &address) == 1;
  }
  // Without brackets, the last colon starts the port: "example.com:8080" gives host "example.com"
  // and port "8080", and with no colon the whole text is the host. A bare IPv6 address such as
  // "::1" leaves a host that holds a colon, so it is refused.
  const auto colon = authority.rfind(':');
  host = std::string(authority.substr(0, colon));
  port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
  return !host.empty() && host.find(':') == std::string::npos;
}

// The first variable with a non-empty value wins. A variable set to the empty string counts as
// unset.
std::string firstSetVariable(const std::vector<const char*>& names) {
  for (const char* name : names) {
    std::string value = environmentValue(name);
    if (!value.empty()) return value;
  }
  return "";
}

// An IPv4 or IPv6 address in network byte order; empty when `text` is neither.
std::string addressBytes(std::string_view text) {
  // The brackets are dropped, so "[::1]" from a no_proxy list reads as "::1". The buffer is sized
  // for IPv6, which also holds the 4 bytes of IPv4.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  const std::string address(text);
  unsigned char bytes[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, address.c_str(), bytes) == 1)
    return std::string(reinterpret_cast<char*>(bytes), 4);
  if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1)
    return std::string(reinterpret_cast<char*>(bytes), 16);
  return "";
}

// Whether the first `bits` bits of two addresses of one family agree.
bool samePrefix(const std::string& a, const std::string& b, int bits) {
  // Addresses of different families never match, and a prefix longer than the address matches
  // nothing.
  if (a.size() != b.size() || bits < 0 || bits > static_cast<int>(a.size()) * 8) return false;
  const std::size_t whole = static_cast<std::size_t>(bits) / 8;
  if (a.compare(0, whole, b, 0, whole) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
  return (static_cast<unsigned char>(a[whole]) & mask) == (static_cast<unsigned char>(b[whole]) & mask);
}

// An address entry ("10.1.2.3", "::1", "[::1]") or a range ("10.0.0.0/8", "[fd00::]/8").
bool addressMatchesEntry(const std::string& hostAddress, std::string_view entry) {
  int bits = -1;
  const auto slash = entry.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    // Allowing at most three digits keeps stoi from overflowing, and a value above the family's
    // bit count then fails in samePrefix. Anything after the slash that is not a digit makes the
    // entry match nothing.
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    bits = std::stoi(std::string(digits));
    entry = entry.substr(0, slash);
  }
  const std::string entryAddress = addressBytes(entry);
  if (entryAddress.empty() || entryAddress.size() != hostAddress.size()) return false;
  // An entry without a prefix must equal the host's address in all 32 or 128 bits.
  return samePrefix(hostAddress, entryAddress, bits < 0 ? static_cast<int>(hostAddress.size()) * 8 : bits);
}

// A name matches itself and every name below it.
bool nameMatchesEntry(std::string_view host, std::string_view entry) {
  // A leading or trailing dot is ignored, so ".example.com" matches "example.com" and
  // "api.example.com". It does not match "badexample.com", because the byte before the suffix must
  // be a dot.
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (entry.empty()) return false;
  if (host == entry) return true;
  return host.size() > entry.size() && host.substr(host.size() - entry.size()) == entry &&
         host[host.size() - entry.size() - 1] == '.';
}

// defaultPort is the port a setting of that scheme gets when it names none.
struct ProxyScheme {
  const char* name;
  int defaultPort;
};
// What the transfer library speaks to a proxy: a plain or TLS HTTP proxy (CONNECT for
// https), and SOCKS 5 resolving the name here or at the proxy.
constexpr ProxyScheme kProxySchemes[] = {{"http", 1080}, {"https", 443}, {"socks5", 1080}, {"socks5h", 1080}};

// Reads "[scheme://][user[:password]@]host[:port][/]".
std::optional<HttpProxy> parseProxySetting(const std::string& setting, std::string& error) {
  std::string_view rest = setting;
  HttpProxy proxy;
  // Without "://" the scheme stays the struct's "http", so "proxy.local:3128" is read as an http
  // proxy.
  const auto schemeEnd = rest.find("://");
  if (schemeEnd != std::string_view::npos) {
    proxy.scheme = asciiLowered(rest.substr(0, schemeEnd));
    rest.remove_prefix(schemeEnd + 3);
  }
  const ProxyScheme* known = nullptr;
  for (const ProxyScheme& scheme : kProxySchemes) {
    if (proxy.scheme == scheme.name) known = &scheme;
  }
  // Only the first 20 bytes of the named scheme are quoted in the message.
  if (!known) {
    error = "The proxy setting names a " + proxy.scheme.substr(0, 20) +
            " proxy, which is not supported (http, https, socks5 and socks5h proxies are)";
    return std::nullopt;
  }
  proxy.port = known->defaultPort;
  rest = rest.substr(0, rest.find('/'));
  // The last "@" ends the credentials, and the first ":" in them splits the user from the
  // password. Both parts are percent-decoded, so a literal ":" in the user must be written "%3A".
  // Any "@" marks the setting as having credentials, even with an empty user.
  const auto at = rest.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view credentials = rest.substr(0, at);
    const auto colon = credentials.find(':');
    proxy.user = percentDecoded(credentials.substr(0, colon));
    if (colon != std::string_view::npos) proxy.password = percentDecoded(credentials.substr(colon + 1));
    proxy.hasCredentials = true;
    rest.remove_prefix(at + 1);
  }
  std::string_view port;
  // A port that is out of range, or a host holding a control character, refuses the whole setting
  // rather than falling back to the default port.
  if (!splitHostPort(rest, proxy.host, port) || (!port.empty() && parsePort(port) == 0) ||
      holdsControlCharacter(proxy.host)) {
    error = "The proxy setting is not a valid proxy address";
    return std::nullopt;
  }
  proxy.host = asciiLowered(proxy.host);
  if (!port.empty()) proxy.port = parsePort(port);
  return proxy;
}

// Any host with a colon is an IPv6 address here, since splitHostPort refuses colons in other
// hosts, so it gets brackets: "::1" with port 8080 gives "[::1]:8080".
std::string hostForUrl(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string hostPortText(const std::string& host, int port) { return hostForUrl(host) + ":" + std::to_string(port); }

}  // namespace

std::string HttpUrl::origin() const { return scheme + "://" + hostPort(); }

std::string HttpUrl::hostPort() const { return hostPortText(host, port); }

std::string HttpUrl::text() const {
  const std::string portPart = port == defaultPort(scheme) ? "" : ":" + std::to_string(port);
  return scheme + "://" + hostForUrl(host) + portPart + target;
}

std::optional<HttpUrl> parseHttpUrl(const std::string& url, std::string& error) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) {
    error = "The URL is not absolute: " + url.substr(0, 200);
    return std::nullopt;
  }
  HttpUrl parsed;
  parsed.scheme = asciiLowered(std::string_view(url).substr(0, schemeEnd));
  if (parsed.scheme != "http" && parsed.scheme != "https") {
    error = "Only http and https URLs are supported, not " + parsed.scheme.substr(0, 20);
    return std::nullopt;
  }
  // The whole URL is checked, fragment included, before anything is split.
  if (holdsControlCharacter(url)) {
    error = "The URL holds a control character";
    return std::nullopt;
  }
  std::string_view rest = std::string_view(url).substr(schemeEnd + 3);
  rest = rest.substr(0, rest.find('#'));
  const auto pathStart = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, pathStart);
  // Any "@" in the authority is refused, not only a full user:password pair.
  if (authority.find('@') != std::string_view::npos) {
    error = "URLs with a user name are not supported";
    return std::nullopt;
  }
  std::string_view port;
  if (!splitHostPort(authority, parsed.host, port) || (!port.empty() && parsePort(port) == 0)) {
    error = "The URL names no valid host and port";
    return std::nullopt;
  }
  parsed.host = asciiLowered(parsed.host);
  parsed.port = port.empty() ? defaultPort(parsed.scheme) : parsePort(port);
  std::string target = pathStart == std::string_view::npos ? "/" : std::string(rest.substr(pathStart));
  if (target.front() == '?') target.insert(0, "/");
  parsed.target = encodeTarget(target);
  return parsed;
}

std::string HttpProxy::url() const { return scheme + "://" + hostPort(); }

std::string HttpProxy::hostPort() const { return hostPortText(host, port); }

// The user is part of the key but the password is not, so one proxy named with two different users
// gets two separate keys.
std::string HttpProxy::key() const { return (hasCredentials ? user + "@" : "") + url(); }

bool noProxyMatches(std::string_view host, std::string_view list) {
  std::string name = asciiLowered(host);
  // A trailing dot is dropped, so "example.com." compares as "example.com". A host that parses as
  // an address is compared only with address entries, and any other host only with name entries.
  if (!name.empty() && name.back() == '.') name.pop_back();
  const std::string hostAddress = addressBytes(name);
  const std::string entries = asciiLowered(list);
  std::size_t start = 0;
  while (start < entries.size()) {
    // Commas, spaces and tabs all separate entries, and runs of them give empty entries, which are
    // skipped. When no separator is left, end is the list's size and start moves past it, which
    // ends the loop.
    const std::size_t end = std::min(entries.find_first_of(", \t", start), entries.size());
    const std::string_view entry = std::string_view(entries).substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (hostAddress.empty() ? nameMatchesEntry(name, entry) : addressMatchesEntry(hostAddress, entry))
      return true;
  }
  return false;
}

std::optional<HttpProxy> proxyForUrl(const HttpUrl& url, std::string& error) {
  error.clear();
  // For http only the lower-case http_proxy is read. For https either case is read, lower case
  // first. all_proxy is the fallback for both.
  std::string setting = url.scheme == "https" ? firstSetVariable({"https_proxy", "HTTPS_PROXY"})
                                              : firstSetVariable({"http_proxy"});
  if (setting.empty()) setting = firstSetVariable({"all_proxy", "ALL_PROXY"});
  // no_proxy is read only once some proxy is named. An exempt host goes direct before the setting
  // is parsed, so a setting this client cannot use does not block it.
  if (setting.empty() || noProxyMatches(url.host, firstSetVariable({"no_proxy", "NO_PROXY"})))
    return std::nullopt;
  // A setting that cannot be used returns nullopt with error set, which callers must tell apart
  // from nullopt with an empty error, the direct connection.
  return parseProxySetting(setting, error);
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two more bytes must follow the "%": "a%2Fb" gives "a/b", while "%zz" and a "%4" at the very
    // end stay as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hexDigitValue(text[i + 1]);
      const int low = hexDigitValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace deze
