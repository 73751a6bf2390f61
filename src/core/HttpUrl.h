#pragma once
// The URL work of the HTTP adapter (core/HttpClient.h): splitting an http or https URL
// into the parts a connection needs, resolving a redirect's Location against the URL
// that answered it, and choosing the proxy that the environment names for a URL.

#include <optional>
#include <string>

namespace deze {

struct HttpUrl {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // a name or an address; an IPv6 address without its brackets
  int port = 0;        // the explicit port, else 80 or 443
  std::string target;  // path and query as sent in the request line; "/" at least

  // "scheme://host:port": which connections can serve the URL.
  std::string origin() const;
};

// Splits an absolute http or https URL (the scheme in any case). Nullopt with the reason
// in `error` for another scheme, a user name in the URL, a bad port or a byte that no
// request line may carry (a control character). Spaces and bytes above 0x7F in the path
// are percent-encoded; a fragment is dropped.
std::optional<HttpUrl> parseHttpUrl(const std::string& url, std::string& error);

// The absolute URL that a redirect's Location names, read against the URL it came from.
std::string resolveLocation(const std::string& base, const std::string& location);

struct HttpProxy {
  std::string host;
  int port = 1080;  // the customary proxy port when the setting names none
  std::string user;
  std::string password;

  std::string key() const;  // identifies the proxy among pooled connections
};

// The proxy for a URL as the usual variables name it: https_proxy or HTTPS_PROXY for
// https, http_proxy (lower case only: CGI programs put a request's "Proxy" header into
// HTTP_PROXY) for http, then all_proxy or ALL_PROXY; none when no_proxy or NO_PROXY
// lists the host ("*", the name, or a domain it lies in). Nullopt with `error` empty
// means a direct connection; nullopt with `error` set means the setting names a proxy
// this client cannot use (socks, a TLS proxy), so the request must not go direct.
std::optional<HttpProxy> proxyForUrl(const HttpUrl& url, std::string& error);

}  // namespace deze
