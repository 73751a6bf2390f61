#pragma once
// The one adapter around the HTTP client library (cpp-httplib, which the server uses
// too): every outgoing HTTP request goes through httpPerform, which limits schemes to
// http and https, checks TLS certificates and host names, honours the usual proxy
// variables, applies time-outs and refuses header values that could inject header
// lines. Clients are kept between requests (one transfer at a time each), so requests
// to one server share its open connection; a connection that the server has closed
// meanwhile is opened anew.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace deze {

// Outcome of one HTTP call: status 0 when no answer arrived; body as received (after a
// failed transfer, whatever arrived before the failure).
// Whether an HTTP status counts as success (200 to 299).
inline bool isSuccessStatus(std::int64_t status) { return status >= 200 && status <= 299; }

struct HttpResult {
  std::int64_t status = 0;
  std::string body;
};

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", "DELETE", ...
  std::string url;
  std::vector<std::string> headers;  // complete "Name: value" lines
  std::optional<std::string> body;   // sent as the request body when set
  long timeoutSeconds = 30;          // total time-out; 0 means none
  long connectTimeoutSeconds = 0;    // 0 keeps the default (300 s, within the total)
  bool followRedirects = false;
  long maxRedirects = 10;
  // Receives the body as it arrives instead of collecting it; returning false aborts.
  std::function<bool(std::string_view)> onData;
  // Aborts the transfer (within about a second) once the flag becomes true.
  const std::atomic<bool>* cancelFlag = nullptr;
};

struct HttpResponse {
  std::int64_t status = 0;
  std::string body;          // empty when onData consumed it
  std::string error;         // why the transfer failed; empty on success
  std::string contentType;   // the answer's Content-Type, when one arrived
  std::string effectiveUrl;  // the last URL after redirects
  bool cancelled = false;    // stopped by the cancel flag or by onData

  bool ok() const { return isSuccessStatus(status); }
  HttpResult result() const { return {status, body}; }
};

// Runs one blocking request. Never throws: a failure comes back as status 0 with
// `error` set in plain words (an exception thrown by onData is caught and reported
// there too).
HttpResponse httpPerform(const HttpRequest& request);

// Closes the connections kept open for later requests.
void closeIdleHttpConnections();

// False when the text holds CR, LF or NUL and so cannot be put into a header line.
bool isSafeHeaderValue(std::string_view value);

// Percent-encodes every byte but ASCII letters, digits and "-._~" (upper-case hex).
std::string percentEncode(std::string_view text);

// The base URL of xAI's API: XAI_BASE_URL when set and non-empty, else "https://api.x.ai".
std::string xaiBaseUrl();

}  // namespace deze
