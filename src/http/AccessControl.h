#pragma once
// Who may use the local API. Every request passes three checks before any body is
// read (after its Host header has been found well-formed): its Origin must be the server's own or the
// configured allowed origin (so a foreign web page cannot drive the API), a loopback peer must name the
// server by a local name (so a foreign name rebound to 127.0.0.1 cannot), and a peer from another machine,
// another local user, or a request a tool made must present the server's access token.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace deze {

// The parts of one request that the checks look at.
struct AccessRequest {
  std::string method;
  std::string peerAddress;            // the connection's remote address
  std::string host;                   // the (first) Host header; "" when absent
  std::optional<std::string> origin;  // the Origin header when present
  std::string tokenHeader;            // "X-Access-Token"
  std::string cookieHeader;           // "Cookie"
  std::string queryToken;             // the "token" query parameter
  // Every Host header as received, before any decoding; several of them are refused.
  std::vector<std::string> hostHeaders;
  // Whether the peer's socket belongs to the user running the server; a loopback peer
  // of another user counts as a remote one.
  bool peerIsServerUser = true;
  // Whether the request carries the mark of the program's tools (net/ToolRequestMark.h):
  // made on the model's behalf, so it is answered as another user's would be, whoever
  // sent it.
  bool toolRequestMarked = false;
};

enum class AccessVerdict {
  Allowed,
  BadHost,        // 400: several Host headers, or one holding "%" or control bytes
  ForeignOrigin,  // 403
  ForeignHost,    // 403
  TokenRequired,  // 401
};

struct AccessDecision {
  AccessVerdict verdict = AccessVerdict::Allowed;
  // The page was opened with a valid "?token=": the answer sets the token cookie.
  bool setTokenCookie = false;

  bool allowed() const { return verdict == AccessVerdict::Allowed; }
  int status() const;         // 200 when allowed
  std::string error() const;  // the "error" text of a refusal
};

inline constexpr const char* kAccessTokenHeader = "X-Access-Token";
inline constexpr const char* kAccessTokenCookie = "reveruroz_access";

class AccessPolicy {
 public:
  // `token` may be empty only when it could not be made: no remote peer is let in then.
  // `allowedOrigin` "" means only the server's own pages. `machineHostName` is the
  // name a local browser may also use for the server.
  AccessPolicy(std::string token, std::string allowedOrigin, std::string machineHostName);

  AccessDecision decide(const AccessRequest& request) const;

  // The Set-Cookie value that hands the token to a browser (HttpOnly, SameSite=Strict).
  std::string tokenCookie() const;
  const std::string& token() const { return token_; }
  // In the form browsers send: scheme and host lower-cased, a default port left out.
  const std::string& allowedOrigin() const { return allowedOrigin_; }

 private:
  bool originAllowed(const std::string& origin, const std::string& host) const;
  bool hostAllowedForLoopback(const std::string& host) const;
  bool tokenPresented(const AccessRequest& request, bool& fromQuery) const;

  std::string token_;
  std::string allowedOrigin_;
  std::string machineHostName_;
};

// 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8; false for names and other addresses.
bool isLoopbackAddress(const std::string& address);

// Whether a configured listening address only accepts local connections
// ("localhost", a loopback literal).
bool isLoopbackHost(const std::string& host);

// Compares a presented token with the expected one in time that does not depend on
// where they differ. An empty expected token never matches.
bool accessTokensEqual(std::string_view presented, std::string_view expected);

// 64 lowercase hexadecimal characters from the system's random source.
std::string generateAccessToken();

// The token kept in `home`/.reveruroz/access_token (owner-only), created on first
// use. When the file cannot be written the new token is used for this run only (a
// warning is logged). Never empty.
std::string loadOrCreateAccessToken(const std::string& home);

// The value of `name` in a Cookie header, or "" when absent.
std::string cookieValue(const std::string& cookieHeader, std::string_view name);

// gethostname(), lower-cased; "" when it fails.
std::string machineHostName();

}  // namespace deze
