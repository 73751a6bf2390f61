#pragma once
// The one adapter around the outgoing HTTP library (libcurl): every outgoing HTTP
// request goes through httpPerform, which limits schemes to http and https (also on
// redirects), checks TLS certificates and host names, honours the usual proxy variables
// (http, https and socks5 proxies; no_proxy with names, addresses and ranges), applies
// time-outs, stops within about a second once the caller's flag is raised (whatever the
// phase, a stalled name lookup included), and refuses header values that could inject
// header lines, and reads no more of an answer's body than the request's bound. A proxy
// on the way is named as the one that answered only for a page of its own (see
// HttpResult). Transfer handles are kept between requests (one transfer at a time
// each), so requests to one server share its open connection. When a kept connection
// turns out closed before any answer came, only a GET or HEAD is sent again on a new
// one: any other request may already have run on the server and fails instead.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace deze {

// The most of an answer's body a request takes in unless it names another bound: a
// JSON answer of any service this program asks (a model list, a search result, a job's
// state, a platform reply) is a few KiB, so an answer past this is no answer of theirs.
inline constexpr std::uint64_t kDefaultMaxBodyBytes = std::uint64_t{4} << 20;

// "4 MiB", "2 GiB", or the bytes themselves when no larger unit divides them.
std::string byteSizeText(std::uint64_t bytes);

// Whether an HTTP status counts as success (200 to 299).
inline bool isSuccessStatus(std::int64_t status) { return status >= 200 && status <= 299; }

// Why a request got no complete answer, for callers that act on the reason; the words
// in HttpResponse::error are for people and may change.
enum class HttpFailure {
  None,              // a complete answer arrived, whatever its status
  Setup,             // the HTTP client could not be set up (no transfer handle, no memory)
  Refused,           // refused before anything was sent: the URL, a header or a proxy setting
  Cancelled,         // the cancel flag, or onData returned false or threw
  TimedOut,          // the total time-out, or the connect time-out
  Connect,           // name not found, connection refused (to the server or the proxy)
  Tls,               // a certificate not accepted or a failed handshake (server's or proxy's)
  Proxy,             // the proxy refused or could not open the way to the server
  NotResent,         // the connection closed after a request that must not run twice was sent
  Transfer,          // the connection was lost, or the answer was cut
  Undecodable,       // the answer's Content-Encoding could not be decoded (decodeContent)
  TooLarge,          // the body went on past maxBodyBytes; the transfer was stopped there
  TooManyRedirects,  // more redirects than maxRedirects
  Other,
};

// Outcome of one HTTP call: status 0 when no complete answer arrived; body as received
// (after a failed transfer, whatever arrived before the failure); error says in plain
// words why no complete answer arrived (empty when one did); answeringProxy is the
// "host:port" of the proxy on the way when the proxy made the answer up itself (its own
// refusal or error page) instead of passing on the server's, else empty; failure is
// the kind of the failure behind `error`.
struct HttpResult {
  std::int64_t status = 0;
  std::string body;
  std::string error;
  std::string answeringProxy;
  HttpFailure failure = HttpFailure::None;
};

// An answer's status in plain words, naming who sent it: "the server answered 404", or
// "the proxy at 127.0.0.1:3128 answered 407 (...)" when `answeringProxy` is set.
std::string answeredStatusText(std::int64_t status, const std::string& answeringProxy);

// Why a call got no answer of the server's, in plain words: the proxy that answered in
// its place (answeredStatusText), or why no answer came at all (`error`); empty when
// the server itself answered, whatever its status.
std::string failureCauseOf(const HttpResult& result);

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", "DELETE", ...
  std::string url;
  std::vector<std::string> headers;  // complete "Name: value" lines
  std::optional<std::string> body;   // sent as the request body when set
  long timeoutSeconds = 30;          // total time-out; 0 means none
  long connectTimeoutSeconds = 0;    // 0 keeps the default (300 s, within the total)
  // Redirects (301, 302, 303, 307, 308 with a Location) are followed; the body of a hop
  // that is followed is dropped, so the caller sees the final answer's body alone.
  bool followRedirects = false;
  long maxRedirects = 10;
  // Offers the compressed encodings and decodes the answer piece by piece. Unasked, an
  // answer's Content-Encoding is left as it is: the body arrives as sent.
  bool decodeContent = false;
  // The most of the answer's body that is taken in (counted after decoding, so it
  // bounds the decoding too; a followed redirect's dropped body counts against its own
  // hop). Past it the transfer stops and fails (HttpFailure::TooLarge, with the bound
  // in its words); the body, or onData, has had the bytes up to the bound. A download
  // or a stream names its own.
  std::uint64_t maxBodyBytes = kDefaultMaxBodyBytes;
  // Receives the body as it arrives instead of collecting it; returning false aborts.
  // With decodeContent it receives decoded pieces.
  std::function<bool(std::string_view)> onData;
  // Called once before the first piece of the body that the caller gets (not for a
  // followed redirect's, nor for an empty body), with the head's status and its
  // Content-Type ("" when none came). An exception it throws stops the transfer as one
  // thrown by onData does.
  std::function<void(std::int64_t status, const std::string& contentType)> onBodyStart;
  // Aborts the transfer (within about a second) once the flag becomes true.
  const std::atomic<bool>* cancelFlag = nullptr;
};

struct HttpResponse {
  std::int64_t status = 0;
  std::string body;          // empty when onData consumed it; of the last hop only
  std::string error;         // why the transfer failed; empty on success
  HttpFailure failure = HttpFailure::None;
  // The status of the last head that arrived, also when its body was then cut or
  // stopped (when `status` is 0); 0 when no head arrived.
  std::int64_t headStatus = 0;
  std::string contentType;   // the answer's Content-Type, when one arrived
  std::string effectiveUrl;  // the last URL after redirects
  bool cancelled = false;    // stopped by the cancel flag or by onData
  // The proxy's "host:port" when the proxy, not the server, sent the answer (see
  // HttpResult); set with a complete answer, or one that onData stopped.
  std::string answeringProxy;

  bool ok() const { return isSuccessStatus(status); }
  // The plain result; from a response that is done with (a temporary, or std::move) the
  // body is moved instead of copied.
  HttpResult result() const& { return {status, body, error, answeringProxy, failure}; }
  HttpResult result() && {
    return {status, std::move(body), std::move(error), std::move(answeringProxy), failure};
  }
};

// Runs one blocking request. Never throws: a failure (also a body cut short by the
// cancel flag, the time-out or the connection) comes back as status 0 with `failure`
// saying its kind and `error` in plain words, with the library's own detail where it
// tells what went wrong (an exception thrown by onData is caught and reported there too).
HttpResponse httpPerform(const HttpRequest& request);

// Sets up the HTTP library for the process. Called once by the main thread before any
// other thread starts; the library stays set up until the process ends, since a
// detached thread may still finish a request during exit.
void setUpHttpClient();

// Closes the connections kept open for later requests.
void closeIdleHttpConnections();

// False when the text holds CR, LF or NUL and so cannot be put into a header line.
bool isSafeHeaderValue(std::string_view value);

// Percent-encodes every byte but ASCII letters, digits and "-._~" (upper-case hex).
std::string percentEncode(std::string_view text);

// The base URL of xAI's API: XAI_BASE_URL when set and non-empty, else "https://api.x.ai".
std::string xaiBaseUrl();

}  // namespace deze
