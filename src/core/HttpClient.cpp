#include "core/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "core/HttpUrl.h"
#include "core/Paths.h"

namespace deze {
namespace {

using Clock = std::chrono::steady_clock;

struct CurlHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// Idle handles kept for reuse; each keeps its open connections (and its TLS sessions),
// so the next request to the same server skips the connect and the handshake.
constexpr std::size_t kMaxIdleHandles = 16;
constexpr const char* kUserAgent = "quorvexai";

// Easy handles whose transfers have ended, by route, newest last. A handle is used by
// one thread at a time: it is taken out while a transfer runs and put back reset.
class HandlePool {
 public:
  static HandlePool& instance() {
    // Never destroyed: a detached thread may still finish a request during exit.
    static HandlePool* pool = new HandlePool;
    return *pool;
  }

  CurlHandle acquire(const std::string& key) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->first != key) continue;
        CurlHandle handle = std::move(it->second);
        idle_.erase(std::next(it).base());
        return handle;
      }
    }
    return CurlHandle(curl_easy_init());
  }

  void release(std::string key, CurlHandle handle) {
    curl_easy_reset(handle.get());  // the options go, the open connections stay
    CurlHandle evicted;             // closed outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() >= kMaxIdleHandles) {
      evicted = std::move(idle_.front().second);
      idle_.pop_front();
    }
    idle_.emplace_back(std::move(key), std::move(handle));
  }

  void clear() {
    std::deque<std::pair<std::string, CurlHandle>> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(idle_);
  }

 private:
  std::mutex mutex_;
  std::deque<std::pair<std::string, CurlHandle>> idle_;
};

// Hands the handle back to the pool when the hop is over, whichever way it ended. A
// connection that failed (a refused tunnel, a cut answer) has already been closed by
// the library and is not among those the handle keeps.
class PooledHandle {
 public:
  explicit PooledHandle(std::string key)
      : key_(std::move(key)), handle_(HandlePool::instance().acquire(key_)) {}
  ~PooledHandle() {
    if (handle_) HandlePool::instance().release(std::move(key_), std::move(handle_));
  }
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;
  CURL* get() const { return handle_.get(); }

 private:
  std::string key_;
  CurlHandle handle_;
};

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool startsWithNoCase(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

bool headersAreSafe(const std::vector<std::string>& headers) {
  for (const auto& line : headers) {
    if (!isSafeHeaderValue(line)) return false;
  }
  return true;
}

bool headersHaveNames(const std::vector<std::string>& headers) {
  for (const auto& line : headers) {
    const auto colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) return false;
  }
  return true;
}

// The caller's headers, and "Expect:" so that a large body goes out at once instead of
// waiting for a "100 Continue" that some servers never send. Null when out of memory.
CurlList headerList(const std::vector<std::string>& lines) {
  CurlList list;
  bool expectGiven = false;
  const auto append = [&list](const std::string& line) {
    curl_slist* extended = curl_slist_append(list.get(), line.c_str());
    if (!extended) return false;
    list.release();
    list.reset(extended);
    return true;
  };
  for (const auto& line : lines) {
    expectGiven = expectGiven || startsWithNoCase(line, "Expect:");
    if (!append(line)) return nullptr;
  }
  if (!expectGiven && !append("Expect:")) return nullptr;
  return list;
}

// Where the answer on `curl` sends the request next, when it is a redirect the
// request follows; null otherwise.
const char* redirectToFollow(CURL* curl, const HttpRequest& request) {
  long status = 0;
  char* location = nullptr;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (!request.followRedirects || !isFollowedRedirect(status)) return nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK) return nullptr;
  return location;
}

// One hop of a request: what the library's callbacks need and what they found out.
struct Hop {
  Hop(const HttpRequest& request, HttpResponse& response, CURL* curl)
      : request(request), response(response), curl(curl) {}

  const HttpRequest& request;
  HttpResponse& response;
  CURL* curl;
  bool bodyChecked = false;
  bool skipBody = false;         // the body of a redirect that is followed
  bool stoppedByCaller = false;  // onData returned false or threw
  bool cancelSeen = false;       // the cancel flag was read as raised
  std::string failure;           // what onData threw

  bool cancelRequested() {
    if (request.cancelFlag && request.cancelFlag->load()) cancelSeen = true;
    return cancelSeen;
  }

  bool deliver(std::string_view data) {
    if (!request.onData) {
      response.body.append(data);
      return true;
    }
    if (request.onData(data)) return true;
    stoppedByCaller = true;
    return false;
  }
};

std::size_t receiveBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* hop = static_cast<Hop*>(userdata);
  const std::size_t bytes = size * count;
  if (hop->cancelRequested()) return 0;
  if (!hop->bodyChecked) {
    hop->bodyChecked = true;
    hop->skipBody = redirectToFollow(hop->curl, hop->request) != nullptr;
  }
  if (hop->skipBody) return bytes;
  // No exception may cross the library's C frames: catch, remember, abort.
  try {
    return hop->deliver(std::string_view(data, bytes)) ? bytes : 0;
  } catch (const std::exception& e) {
    hop->failure = e.what();
  } catch (...) {
    hop->failure = "unknown error in the data handler";
  }
  hop->stoppedByCaller = true;
  return 0;
}

// Called in every phase (name resolution, connect, TLS handshake, a proxy's CONNECT,
// waiting, reading) about once a second and on every transfer event.
int checkProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Hop*>(userdata)->cancelRequested() ? 1 : 0;
}

// The trust store: the system's unless SSL_CERT_FILE or SSL_CERT_DIR name another.
void setTrustStore(CURL* curl, const std::optional<HttpProxy>& proxy) {
  const std::string file = environmentValue("SSL_CERT_FILE");
  const std::string dir = environmentValue("SSL_CERT_DIR");
  if (!file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, file.c_str());
  if (!dir.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, dir.c_str());
  if (!proxy || proxy->scheme != "https") return;
  if (!file.empty()) curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, file.c_str());
  if (!dir.empty()) curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, dir.c_str());
}

// The proxy chosen here, or explicitly none: the library must not read the variables
// itself, since it does not know address ranges in no_proxy.
void setProxy(CURL* curl, const std::optional<HttpProxy>& proxy) {
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  if (!proxy) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    return;
  }
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy->url().c_str());
  if (proxy->hasCredentials) {
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
  }
}

void setMethodAndBody(CURL* curl, const std::string& method, const std::optional<std::string>& body) {
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (body || method == "POST") {
    const char* data = body ? body->data() : "";
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
  }
}

// What the proxy answered to CONNECT, when it refused the tunnel.
std::string refusedTunnelText(long connectCode) {
  if (connectCode == 407) {
    return "The proxy asks for credentials, or refused the ones given (it answered 407 to the tunnel "
           "request)";
  }
  return "The proxy refused the tunnel to the server (it answered " + std::to_string(connectCode) + ")";
}

// The library's failures in plain words.
std::string failureText(CURLcode code, bool viaProxy, long connectCode, const char* detail) {
  switch (code) {
    case CURLE_PARTIAL_FILE: return "The connection was closed before the whole answer arrived";
    case CURLE_GOT_NOTHING: return "The server closed the connection without answering";
    case CURLE_RECV_ERROR:
      if (connectCode >= 300) return refusedTunnelText(connectCode);
      return "The connection was lost while receiving the answer";
    case CURLE_SEND_ERROR: return "The connection was lost while sending the request";
    case CURLE_COULDNT_RESOLVE_PROXY: return "The proxy's name could not be resolved";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      if (viaProxy) return "Could not connect to the proxy (name not found or connection refused)";
      return "Could not connect to the server (name not found or connection refused)";
    case CURLE_PROXY: return "The proxy could not open the connection to the server";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "The server's certificate was not accepted (unknown issuer, or issued for another host)";
    case CURLE_SSL_CONNECT_ERROR: return "The secure (TLS) connection could not be set up";
    case CURLE_SSL_CACERT_BADFILE: return "The trusted certificates could not be loaded";
    case CURLE_BAD_CONTENT_ENCODING: return "The compressed answer could not be decoded";
    case CURLE_OUT_OF_MEMORY: return "Out of memory";
    default:
      return std::string("The request failed: ") + (detail && *detail ? detail : curl_easy_strerror(code));
  }
}

// The whole of one httpPerform call: hop after hop while redirects are followed.
class Transfer {
 public:
  Transfer(const HttpRequest& request, HttpResponse& response) : request_(request), response_(response) {
    if (request.timeoutSeconds > 0) deadline_ = Clock::now() + std::chrono::seconds(request.timeoutSeconds);
  }

  void run() {
    std::string method = request_.method;
    std::string url = request_.url;
    std::vector<std::string> headers = request_.headers;
    std::optional<std::string> body = request_.body;
    for (long redirects = 0;; ++redirects) {
      std::string next;
      if (!perform(method, url, headers, body, next)) return;
      if (next.empty()) return;
      if (redirects >= request_.maxRedirects) {
        fail("Gave up after " + std::to_string(request_.maxRedirects) + " redirects");
        return;
      }
      prepareRedirect(method, url, next, headers, body);
    }
  }

 private:
  void fail(std::string reason) {
    response_.status = 0;
    response_.error = std::move(reason);
  }

  bool cancelRaised() const { return request_.cancelFlag && request_.cancelFlag->load(); }

  // One hop; false when the transfer is over (failed). `next` receives the redirect
  // to follow, if any.
  bool perform(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
               const std::optional<std::string>& body, std::string& next) {
    response_.effectiveUrl = url;
    response_.contentType.clear();
    std::string error;
    const std::optional<HttpUrl> parsed = parseHttpUrl(url, error);
    if (!parsed) {
      fail(error);
      return false;
    }
    const std::optional<HttpProxy> proxy = proxyForUrl(*parsed, error);
    if (!error.empty()) {
      fail(error);
      return false;
    }
    if (cancelRaised()) {  // nothing leaves once the caller has stopped
      response_.cancelled = true;
      fail("cancelled");
      return false;
    }
    long timeoutMs = 0;
    if (deadline_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
      if (left <= 0) {
        fail(timeoutText());
        return false;
      }
      timeoutMs = static_cast<long>(left);
    }
    CurlList headerLines = headerList(headers);
    PooledHandle handle(parsed->origin() + (proxy ? " via " + proxy->key() : ""));
    if (!handle.get() || !headerLines) {
      fail("The HTTP client could not be set up");
      return false;
    }
    CURL* curl = handle.get();
    Hop hop(request_, response_, curl);
    char detail[CURL_ERROR_SIZE] = "";
    const std::string target = parsed->text();
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, hop by hop
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerLines.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receiveBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &hop);
    if (timeoutMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    if (request_.connectTimeoutSeconds > 0) {
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, request_.connectTimeoutSeconds);
    }
    if (request_.decodeContent) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    setProxy(curl, proxy);
    setTrustStore(curl, proxy);
    setMethodAndBody(curl, method, body);

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    char* contentType = nullptr;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType) {
      response_.contentType = contentType;
    }
    if (code != CURLE_OK) {
      long connectCode = 0;
      curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectCode);
      reportFailure(code, hop, proxy.has_value(), connectCode, detail);
      return false;
    }
    response_.status = status;
    if (const char* location = redirectToFollow(curl, request_)) next = location;
    return true;
  }

  std::string timeoutText() const {
    return "No complete answer within the time-out of " + std::to_string(request_.timeoutSeconds) +
           " seconds";
  }

  void reportFailure(CURLcode code, const Hop& hop, bool viaProxy, long connectCode, const char* detail) {
    response_.status = 0;
    if (!hop.failure.empty()) {
      response_.cancelled = true;
      response_.error = hop.failure;
    } else if (hop.stoppedByCaller || hop.cancelSeen) {
      response_.cancelled = true;
      response_.error = "cancelled";
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      // The total time-out, or the connect time-out when that ran out first (the
      // library's clock may reach the end a moment before ours does).
      const bool total = request_.connectTimeoutSeconds <= 0 ||
                         (deadline_ && Clock::now() + std::chrono::milliseconds(100) >= *deadline_);
      response_.error = total ? timeoutText() : "The connection to the server timed out";
    } else {
      response_.error = failureText(code, viaProxy, connectCode, detail);
    }
  }

  // The next hop of a redirect that answered with response_.status.
  void prepareRedirect(std::string& method, std::string& url, const std::string& next,
                       std::vector<std::string>& headers, std::optional<std::string>& body) const {
    // Credentials stay with the server they were meant for.
    std::string error;
    const auto from = parseHttpUrl(url, error);
    const auto to = parseHttpUrl(next, error);
    if (!from || !to || from->origin() != to->origin()) {
      std::erase_if(headers, [](const std::string& line) {
        return startsWithNoCase(line, "Authorization:") || startsWithNoCase(line, "Cookie:");
      });
    }
    // A 303, and a 301 or 302 answering a POST, is fetched with GET, as browsers do.
    const auto status = response_.status;
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      body.reset();
    }
    url = next;
  }

  const HttpRequest& request_;
  HttpResponse& response_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace

void setUpHttpClient() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isSafeHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

HttpResponse httpPerform(const HttpRequest& request) {
  HttpResponse response;
  if (!headersAreSafe(request.headers)) {
    response.error = "header value holds a line break or NUL";
    return response;
  }
  if (!headersHaveNames(request.headers)) {
    response.error = "A header line has no name";
    return response;
  }
  try {
    Transfer(request, response).run();
  } catch (const std::exception& e) {
    response.status = 0;
    response.error = e.what();
  }
  return response;
}

void closeIdleHttpConnections() { HandlePool::instance().clear(); }

std::string percentEncode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

std::string xaiBaseUrl() {
  const char* value = std::getenv("XAI_BASE_URL");
  if (value && *value) return value;
  return "https://api.x.ai";
}

}  // namespace deze
