#pragma once
// The URL work of the HTTP adapter (net/HttpClient.h): splitting an http or https URL
// into the parts a connection needs, and choosing the proxy that the environment names
// for a URL. The adapter makes the proxy choice itself and hands the transfer library
// the outcome, so that every request (and every hop of a redirect) follows one set of
// rules, address ranges in no_proxy included.

#include <optional>
#include <string>
#include <string_view>

namespace deze {

struct HttpUrl {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // a name or an address; an IPv6 address without its brackets
  int port = 0;        // the explicit port, else 80 or 443
  std::string target;  // path and query as sent in the request line; "/" at least

  // "scheme://host:port": which connections can serve the URL.
  std::string origin() const;
  // The URL as it is requested: the port only when it is not the scheme's own.
  std::string text() const;
  // "host:port" ("[v6]:port"): the address a connection is made to.
  std::string hostPort() const;
};

// Splits an absolute http or https URL (the scheme in any case). Nullopt with the reason
// in `error` for another scheme, a user name in the URL, a bad port or a byte that no
// request line may carry (a control character). Spaces and bytes above 0x7F in the path
// are percent-encoded; a fragment is dropped.
std::optional<HttpUrl> parseHttpUrl(const std::string& url, std::string& error);

struct HttpProxy {
  std::string scheme = "http";  // "http", "https", "socks5" or "socks5h"
  std::string host;             // an IPv6 address without its brackets
  int port = 1080;              // the customary proxy port when the setting names none
  std::string user;             // percent-decoded
  std::string password;         // percent-decoded
  bool hasCredentials = false;  // the setting names a user (perhaps with an empty password)

  std::string url() const;       // "scheme://host:port", without the credentials
  std::string hostPort() const;  // "host:port" ("[v6]:port")
  std::string key() const;  // identifies the proxy among pooled connections
};

// The proxy for a URL as the usual variables name it: https_proxy or HTTPS_PROXY for
// https, http_proxy (lower case only: CGI programs put a request's "Proxy" header into
// HTTP_PROXY) for http, then all_proxy or ALL_PROXY; none when no_proxy or NO_PROXY
// lists the host (see noProxyMatches). Nullopt with `error` empty means a direct
// connection; nullopt with `error` set means the setting names a proxy this client
// cannot use, so the request must not go direct.
std::optional<HttpProxy> proxyForUrl(const HttpUrl& url, std::string& error);

// Whether a no_proxy list (comma- or space-separated) exempts `host`: "*" exempts every
// host; a name exempts itself and the names below it (a leading dot is ignored); an
// address ("127.0.0.1", "::1" or "[::1]") exempts itself, and a range in prefix form
// ("10.0.0.0/8", "fd00::/8") the addresses inside it. Names and addresses are compared
// as written: a name is not resolved to see whether its address lies in a range.
bool noProxyMatches(std::string_view host, std::string_view list);

// `text` with each "%XX" replaced by its byte; a "%" not followed by two hexadecimal
// digits stays as it is, and so does "+".
std::string percentDecoded(std::string_view text);

}  // namespace deze
