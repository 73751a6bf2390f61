#include "net/HttpClient.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "files/Paths.h"
#include "net/HttpUrl.h"
#include "text/AsciiText.h"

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
// request follows; null otherwise. Known only once the transfer is over.
const char* redirectToFollow(CURL* curl, const HttpRequest& request) {
  long status = 0;
  char* location = nullptr;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (!request.followRedirects || !isFollowedRedirect(status)) return nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK) return nullptr;
  return location;
}

// Only these may be sent again when a kept connection closes before any answer: any
// other request may already have done its work on the server.
bool isRepeatable(const std::string& method) { return method == "GET" || method == "HEAD"; }

// The status of a status line ("HTTP/1.1 302 Found"), 0 when there is none.
long statusOfLine(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  long status = 0;
  for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

// The hops a Via value names: its members, split at the commas outside comments
// ("1.1 vm (squid/5.7), 1.0 edge" names two).
std::vector<std::string> viaHops(std::string_view value) {
  std::vector<std::string> hops;
  std::string current;
  int depth = 0;
  const auto finish = [&] {
    const std::string_view hop = trimmed(current);
    if (!hop.empty()) hops.emplace_back(hop);
    current.clear();
  };
  for (char c : value) {
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    if (c == ',' && depth == 0) {
      finish();
      continue;
    }
    current.push_back(c);
  }
  finish();
  return hops;
}

// The name a Via hop gives the intermediary ("vm" of "1.1 vm (squid/5.7)").
std::string_view viaHopName(std::string_view hop) {
  const auto space = hop.find(' ');
  if (space == std::string_view::npos) return {};
  std::string_view rest = trimmed(hop.substr(space + 1));
  return rest.substr(0, rest.find_first_of(" \t("));
}

// The last member of a Proxy-Status value (the intermediary nearest to us, RFC 9209),
// its name and whether it tells an error.
struct ProxyStatusMember {
  std::string name;
  bool error = false;
};

ProxyStatusMember lastProxyStatusMember(std::string_view value) {
  const auto comma = value.rfind(',');
  const std::string_view member = trimmed(comma == std::string_view::npos ? value : value.substr(comma + 1));
  const std::string_view name = trimmed(member.substr(0, member.find(';')));
  ProxyStatusMember last;
  last.name = std::string(trimmed(name, " \t\""));
  last.error = asciiLowered(member).find("error=") != std::string::npos;
  return last;
}

// What a head shows about who made it. A proxy that carries a plain-http request
// answers in the server's place when it cannot or will not pass the request on, and
// nothing in the status tells its page from the server's. Common proxies sign their own
// pages: squid with X-Squid-Error beside its own Server line and a Via of its own name,
// tinyproxy with its own Server line and neither Via nor Date, a proxy that follows RFC
// 9209 with an error in the nearest member of Proxy-Status, and a 407 of a proxy asks
// for credentials in Proxy-Authenticate. Each of these marks can also come from the
// server or from an intermediary in front of it and be passed on, also by a proxy that
// adds no Via of its own (apache's mod_proxy by default). So a mark counts only when the
// hop nearest to us is the proxy's: the last Via member names the proxy (and no hop came
// before it), or, without any Via, the Proxy-Status member names the proxy, or the page
// is tinyproxy's without a Date (a proxy that passes on an answer without a Date adds
// one). An answer that cannot be told apart stays the server's rather than being blamed
// on the proxy.
struct ProxyMarks {
  bool dated = false;  // a Date line came
  bool squidError = false;
  bool squidServer = false;
  bool tinyproxyServer = false;
  bool proxyAuthenticate = false;
  std::optional<ProxyStatusMember> proxyStatus;  // the nearest member of the last Proxy-Status line
  std::vector<std::string> via;                  // every hop of every Via line, in order

  void note(std::string_view line) {
    const auto valueOf = [line](std::size_t nameLength) { return trimmed(line.substr(nameLength)); };
    if (startsWithNoCase(line, "X-Squid-Error:")) {
      squidError = true;
    } else if (startsWithNoCase(line, "Proxy-Status:")) {
      proxyStatus = lastProxyStatusMember(valueOf(13));
    } else if (startsWithNoCase(line, "Proxy-Authenticate:")) {
      proxyAuthenticate = !valueOf(19).empty();
    } else if (startsWithNoCase(line, "Via:")) {
      for (std::string& hop : viaHops(valueOf(4))) via.push_back(std::move(hop));
    } else if (startsWithNoCase(line, "Date:")) {
      dated = true;
    } else if (startsWithNoCase(line, "Server:")) {
      squidServer = startsWithNoCase(valueOf(7), "squid/");
      tinyproxyServer = startsWithNoCase(valueOf(7), "tinyproxy/");
    }
  }

  // `proxyNames`: the names the proxy may give itself (see namesOfProxy).
  bool proxyMadeIt(long status, const std::vector<std::string>& proxyNames) const {
    if (status < 400 || via.size() > 1) return false;
    if (status == 407) return proxyAuthenticate;
    const auto isProxys = [&proxyNames](std::string_view name) {
      return std::any_of(proxyNames.begin(), proxyNames.end(),
                         [name](const std::string& proxyName) { return equalsNoCase(name, proxyName); });
    };
    const bool proxyStatusError = proxyStatus && proxyStatus->error;
    if (via.empty()) {
      if (tinyproxyServer && !dated) return true;
      return proxyStatusError && isProxys(proxyStatus->name);
    }
    const std::string_view nearest = viaHopName(via.back());
    if (!isProxys(nearest)) return false;
    if (squidError && squidServer) return true;
    return proxyStatusError && equalsNoCase(proxyStatus->name, nearest);
  }
};

bool isLoopbackName(std::string_view host) {
  return equalsNoCase(host, "localhost") || host == "::1" || host.substr(0, 4) == "127.";
}

// The names a proxy may give itself in a Via or Proxy-Status member: the host it is
// reached at (with and without its port), and, for a proxy on this machine, the
// machine's name and "localhost", which is what proxies name themselves by default.
std::vector<std::string> namesOfProxy(const HttpProxy& proxy) {
  std::vector<std::string> names = {proxy.host, proxy.hostPort()};
  if (!isLoopbackName(proxy.host)) return names;
  names.emplace_back("localhost");
  char machine[256] = "";
  if (::gethostname(machine, sizeof machine - 1) == 0 && machine[0] != '\0') names.emplace_back(machine);
  return names;
}

// Whether the proxy made up the answer with `status` whose head showed `marks`. Only a
// request that an HTTP proxy carries itself (plain http, no tunnel) can get one: behind
// a tunnel every answer is the server's, and a refused tunnel is a failure of its own.
bool answerIsProxys(const std::optional<HttpProxy>& proxy, const HttpUrl& url, long status,
                    const ProxyMarks& marks) {
  if (!proxy || (proxy->scheme != "http" && proxy->scheme != "https") || url.scheme != "http") return false;
  return marks.proxyMadeIt(status, namesOfProxy(*proxy));
}

// One hop of a request: what the library's callbacks need and what they found out.
struct Hop {
  Hop(const HttpRequest& request, const std::string& method, HttpResponse& response)
      : request(request), method(method), response(response) {}

  const HttpRequest& request;
  const std::string& method;  // of this hop: a redirect may have turned a POST into a GET
  HttpResponse& response;
  // The head being read, from the header callback: the library tells the redirect's
  // target only after the transfer, too late to keep its body from the caller. Each
  // status line (a proxy's answer to CONNECT, an interim 1xx) starts a new head.
  long headStatus = 0;
  bool locationSeen = false;
  ProxyMarks proxyMarks;  // of the head being read
  bool bodyChecked = false;
  bool skipBody = false;         // the body of a redirect that is followed
  bool stoppedByCaller = false;  // onData returned false or threw
  std::string contentType;       // of the head being read
  bool bodyStarted = false;      // onBodyStart has been called
  std::uint64_t bodyBytes = 0;   // of this hop's body, dropped or delivered
  bool tooLarge = false;         // the body went on past maxBodyBytes
  bool cancelSeen = false;       // the cancel flag was read as raised
  int requestsStarted = 0;       // more than one: the library is sending the request again
  bool resendRefused = false;    // ... and it was stopped, since the request must not run twice
  std::string failure;           // what onData threw

  bool isFollowedRedirectHead() const {
    return request.followRedirects && isFollowedRedirect(headStatus) && locationSeen;
  }

  bool cancelRequested() {
    if (request.cancelFlag && request.cancelFlag->load()) cancelSeen = true;
    return cancelSeen;
  }

  bool deliver(std::string_view data) {
    if (!bodyStarted) {
      bodyStarted = true;
      if (request.onBodyStart) request.onBodyStart(headStatus, contentType);
    }
    if (!request.onData) {
      response.body.append(data);
      return true;
    }
    if (request.onData(data)) return true;
    stoppedByCaller = true;
    return false;
  }
};

// Takes `data` within the hop's bound: true when all of it was taken, false when the
// transfer is to stop (the bound passed, the caller stopped it, or a handler threw).
bool takeBody(Hop& hop, std::string_view data) {
  const std::uint64_t room =
      hop.request.maxBodyBytes > hop.bodyBytes ? hop.request.maxBodyBytes - hop.bodyBytes : 0;
  const bool fits = data.size() <= room;
  const std::string_view taken = fits ? data : data.substr(0, static_cast<std::size_t>(room));
  hop.bodyBytes += taken.size();
  if (!hop.skipBody && !taken.empty() && !hop.deliver(taken)) return false;
  if (!fits) hop.tooLarge = true;
  return fits;
}

std::size_t receiveBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* hop = static_cast<Hop*>(userdata);
  const std::size_t bytes = size * count;
  if (hop->cancelRequested()) return 0;
  if (!hop->bodyChecked) {
    hop->bodyChecked = true;
    hop->skipBody = hop->isFollowedRedirectHead();
  }
  // No exception may cross the library's C frames: catch, remember, abort.
  try {
    return takeBody(*hop, std::string_view(data, bytes)) ? bytes : 0;
  } catch (const std::exception& e) {
    hop->failure = e.what();
  } catch (...) {
    hop->failure = "unknown error in the data handler";
  }
  hop->stoppedByCaller = true;
  return 0;
}

std::size_t receiveHeader(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* hop = static_cast<Hop*>(userdata);
  const std::string_view line(data, size * count);
  if (startsWithNoCase(line, "HTTP/")) {
    hop->headStatus = statusOfLine(line);
    hop->locationSeen = false;
    hop->contentType.clear();
    hop->proxyMarks = {};
  } else if (startsWithNoCase(line, "Location:")) {
    const std::string_view value = line.substr(9);
    hop->locationSeen = !trimmed(value).empty();
  } else if (startsWithNoCase(line, "Content-Type:")) {
    hop->contentType = std::string(trimmed(line.substr(13)));
  } else {
    hop->proxyMarks.note(line);
  }
  return size * count;
}

// Called each time the library is about to send the request, on a new connection or a
// kept one. A second time within one transfer means the kept connection closed before
// any answer and the library would send the request again by itself.
int beforeRequest(void* userdata, char*, char*, int, int) {
  auto* hop = static_cast<Hop*>(userdata);
  if (++hop->requestsStarted > 1 && !isRepeatable(hop->method)) {
    hop->resendRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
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

// The peers of a transfer as messages name them: "server at host:port", "proxy at
// host:port", so that a reader can tell which of them failed and where it was sought.
std::string serverAt(const HttpUrl& url) { return "server at " + url.hostPort(); }
std::string proxyAt(const HttpProxy& proxy) { return "proxy at " + proxy.hostPort(); }
std::string proxyAt(const std::optional<HttpProxy>& proxy) { return proxy ? proxyAt(*proxy) : "proxy"; }

// What the proxy answered to CONNECT, when it refused the tunnel.
std::string refusedTunnelText(const std::optional<HttpProxy>& proxy, const HttpUrl& url, long connectCode) {
  if (connectCode == 407) {
    return "The " + proxyAt(proxy) +
           " asks for credentials, or refused the ones given (it answered 407 to the tunnel request)";
  }
  return "The " + proxyAt(proxy) + " refused the tunnel to the " + serverAt(url) + " (it answered " +
         std::to_string(connectCode) + ")";
}

// A failure of the library: its kind and its words.
struct DescribedFailure {
  HttpFailure kind;
  std::string text;
};

// The library's own words after ours, where they tell what was wrong (which check a
// certificate failed, what a SOCKS proxy answered).
std::string withDetail(std::string text, CURLcode code, const char* detail) {
  return text + ": " + (detail && *detail ? detail : curl_easy_strerror(code));
}

// Where the transfer was when TLS failed: with an https proxy, every handshake before
// the tunnel stands (no CONNECT answer yet, or a plain-http request through it) is the
// proxy's own.
bool tlsFailureIsProxys(const std::optional<HttpProxy>& proxy, long connectCode) {
  return proxy && proxy->scheme == "https" && connectCode == 0;
}

// The library's failures in plain words, naming the peer (and its address) where the
// failure is the peer's.
DescribedFailure describeFailure(CURLcode code, const HttpUrl& url, const std::optional<HttpProxy>& proxy,
                        long connectCode, long proxyCode, bool headArrived, const char* detail) {
  const std::string server = serverAt(url);
  const std::string tlsPeer = tlsFailureIsProxys(proxy, connectCode) ? proxyAt(proxy) : server;
  // Before an HTTP proxy has answered CONNECT (or at all, for a plain-http request sent
  // through it), the connection is the proxy's: it is the one that closed or failed.
  const bool proxysConnection = proxy && (proxy->scheme == "http" || proxy->scheme == "https") && connectCode == 0;
  const std::string peer = proxysConnection ? proxyAt(proxy) : server;
  const HttpFailure connectionFailure = proxysConnection ? HttpFailure::Proxy : HttpFailure::Transfer;
  switch (code) {
    case CURLE_PARTIAL_FILE:
      return {HttpFailure::Transfer,
              "The connection to the " + peer + " was closed before the whole answer arrived"};
    case CURLE_GOT_NOTHING:
      return {connectionFailure, "The " + peer + " closed the connection without answering"};
    case CURLE_RECV_ERROR:
      if (connectCode >= 300) return {HttpFailure::Proxy, refusedTunnelText(proxy, url, connectCode)};
      // A proxy that ends the connection instead of answering CONNECT.
      if (proxysConnection && !headArrived)
        return {HttpFailure::Proxy, "The " + peer + " closed the connection without answering"};
      return {connectionFailure, "The connection to the " + peer + " was lost while receiving the answer"};
    case CURLE_SEND_ERROR:
      return {connectionFailure, "The connection to the " + peer + " was lost while sending the request"};
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {HttpFailure::Connect, "The proxy's name " + (proxy ? proxy->host : "") + " could not be resolved"};
    case CURLE_COULDNT_RESOLVE_HOST:
      return {HttpFailure::Connect, "The server's name " + url.host + " could not be resolved"};
    case CURLE_COULDNT_CONNECT:
      if (proxy)
        return {HttpFailure::Connect,
                "Could not connect to the " + proxyAt(proxy) + " (name not found or connection refused)"};
      return {HttpFailure::Connect, "Could not connect to the " + server + " (name not found or connection refused)"};
    case CURLE_PROXY:
      // A socks5 proxy (unlike socks5h) is handed an address that is looked up here:
      // a name not found is the server's, the proxy was never asked.
      if (proxyCode == CURLPX_RESOLVE_HOST)
        return {HttpFailure::Connect, "The server's name " + url.host + " could not be resolved"};
      return {HttpFailure::Proxy,
              withDetail("The " + proxyAt(proxy) + " could not open the connection to the " + server, code, detail)};
    case CURLE_PEER_FAILED_VERIFICATION:
      return {HttpFailure::Tls, withDetail("The certificate of the " + tlsPeer + " was not accepted", code, detail)};
    case CURLE_SSL_CONNECT_ERROR:
      return {HttpFailure::Tls,
              withDetail("The secure (TLS) connection to the " + tlsPeer + " could not be set up", code, detail)};
    case CURLE_SSL_CACERT_BADFILE:
      return {HttpFailure::Tls, withDetail("The trusted certificates could not be loaded", code, detail)};
    case CURLE_BAD_CONTENT_ENCODING:
      return {HttpFailure::Undecodable, "The compressed answer of the " + server + " could not be decoded"};
    case CURLE_OUT_OF_MEMORY: return {HttpFailure::Setup, "Out of memory"};
    default: return {HttpFailure::Other, withDetail("The request to the " + server + " failed", code, detail)};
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
        fail(HttpFailure::TooManyRedirects, "Gave up after " + std::to_string(request_.maxRedirects) + " redirects");
        return;
      }
      prepareRedirect(method, url, next, headers, body);
    }
  }

 private:
  void fail(HttpFailure kind, std::string reason) {
    response_.status = 0;
    response_.failure = kind;
    response_.error = std::move(reason);
  }

  bool cancelRaised() const { return request_.cancelFlag && request_.cancelFlag->load(); }

  // One hop; false when the transfer is over (failed). `next` receives the redirect
  // to follow, if any.
  bool perform(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
               const std::optional<std::string>& body, std::string& next) {
    response_.effectiveUrl = url;
    response_.contentType.clear();
    response_.body.clear();  // only the last hop's body is the answer's
    std::string error;
    const std::optional<HttpUrl> parsed = parseHttpUrl(url, error);
    if (!parsed) {
      fail(HttpFailure::Refused, error);
      return false;
    }
    const std::optional<HttpProxy> proxy = proxyForUrl(*parsed, error);
    if (!error.empty()) {
      fail(HttpFailure::Refused, error);
      return false;
    }
    if (cancelRaised()) {  // nothing leaves once the caller has stopped
      response_.cancelled = true;
      fail(HttpFailure::Cancelled, "cancelled");
      return false;
    }
    long timeoutMs = 0;
    if (deadline_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
      if (left <= 0) {
        fail(HttpFailure::TimedOut, timeoutText(*parsed, proxy));
        return false;
      }
      timeoutMs = static_cast<long>(left);
    }
    CurlList headerLines = headerList(headers);
    PooledHandle handle(parsed->origin() + (proxy ? " via " + proxy->key() : ""));
    if (!handle.get() || !headerLines) {
      fail(HttpFailure::Setup, "The HTTP client could not be set up");
      return false;
    }
    CURL* curl = handle.get();
    Hop hop(request_, method, response_);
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
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, receiveHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, beforeRequest);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &hop);
    // An abort (the cancel flag, the time-out) must not wait for a name lookup that
    // hangs: by default the library joins its resolver thread, which can take a minute.
    curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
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
    response_.headStatus = status;
    response_.answeringProxy.clear();
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType) {
      response_.contentType = contentType;
    }
    if (code != CURLE_OK) {
      long connectCode = 0;
      long proxyCode = 0;
      curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectCode);
      curl_easy_getinfo(curl, CURLINFO_PROXY_ERROR, &proxyCode);
      reportFailure(code, hop, *parsed, proxy, connectCode, proxyCode, detail);
      // A body the caller stopped came after a whole head: whose answer it was stays known.
      if (hop.stoppedByCaller && answerIsProxys(proxy, *parsed, status, hop.proxyMarks))
        response_.answeringProxy = proxy->hostPort();
      return false;
    }
    // Only a whole answer (or one the caller stopped) is told to be the proxy's: one cut
    // short is a failure that names its peer anyway.
    if (answerIsProxys(proxy, *parsed, status, hop.proxyMarks)) response_.answeringProxy = proxy->hostPort();
    const char* location = redirectToFollow(curl, request_);
    if (hop.skipBody && !location) {
      // Its body was dropped as a followed redirect's, yet no target came of it.
      fail(HttpFailure::Transfer, "The server answered " + std::to_string(status) +
                                      " with a Location that names no address to follow");
      return false;
    }
    response_.status = status;
    if (location) next = location;
    return true;
  }

  std::string timeoutText(const HttpUrl& url, const std::optional<HttpProxy>& proxy) const {
    const std::string via = proxy ? " (through the " + proxyAt(*proxy) + ")" : "";
    return "No complete answer from the " + serverAt(url) + via + " within the time-out of " +
           std::to_string(request_.timeoutSeconds) + " seconds";
  }

  void reportFailure(CURLcode code, const Hop& hop, const HttpUrl& url, const std::optional<HttpProxy>& proxy,
                     long connectCode, long proxyCode, const char* detail) {
    if (!hop.failure.empty()) {
      response_.cancelled = true;
      fail(HttpFailure::Cancelled, hop.failure);
    } else if (hop.tooLarge) {
      fail(HttpFailure::TooLarge, "The answer of the " + serverAt(url) + " is larger than " +
                                      byteSizeText(request_.maxBodyBytes) + "; it was not read past that");
    } else if (hop.stoppedByCaller || hop.cancelSeen) {
      response_.cancelled = true;
      fail(HttpFailure::Cancelled, "cancelled");
    } else if (hop.resendRefused) {
      fail(HttpFailure::NotResent,
           "The connection closed after the request was sent and before any answer came; the request was "
           "not sent again, since it may already have been carried out");
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      // The total time-out, or the connect time-out when that ran out first (the
      // library's clock may reach the end a moment before ours does).
      const bool total = request_.connectTimeoutSeconds <= 0 ||
                         (deadline_ && Clock::now() + std::chrono::milliseconds(100) >= *deadline_);
      const std::string peer = proxy ? proxyAt(*proxy) : serverAt(url);
      fail(HttpFailure::TimedOut, total ? timeoutText(url, proxy) : "The connection to the " + peer + " timed out");
    } else {
      DescribedFailure failure = describeFailure(code, url, proxy, connectCode, proxyCode, hop.headStatus != 0, detail);
      fail(failure.kind, std::move(failure.text));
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
    response.failure = HttpFailure::Refused;
    response.error = "header value holds a line break or NUL";
    return response;
  }
  if (!headersHaveNames(request.headers)) {
    response.failure = HttpFailure::Refused;
    response.error = "A header line has no name";
    return response;
  }
  try {
    Transfer(request, response).run();
  } catch (const std::exception& e) {
    response.status = 0;
    response.failure = HttpFailure::Other;
    response.error = e.what();
  }
  return response;
}

void closeIdleHttpConnections() { HandlePool::instance().clear(); }

std::string byteSizeText(std::uint64_t bytes) {
  constexpr std::pair<std::uint64_t, const char*> units[] = {
      {std::uint64_t{1} << 30, "GiB"}, {std::uint64_t{1} << 20, "MiB"}, {std::uint64_t{1} << 10, "KiB"}};
  for (const auto& [size, name] : units) {
    if (bytes >= size && bytes % size == 0) return std::to_string(bytes / size) + " " + name;
  }
  return std::to_string(bytes) + " bytes";
}

std::string answeredStatusText(std::int64_t status, const std::string& answeringProxy) {
  const std::string code = std::to_string(status);
  if (answeringProxy.empty()) return "the server answered " + code;
  const std::string proxy = "the proxy at " + answeringProxy;
  if (status == 407) return proxy + " answered 407: it asks for credentials, or refused the ones given";
  return proxy + " answered " + code + " in place of the server";
}

std::string failureCauseOf(const HttpResult& result) {
  if (result.status == 0) return result.error.empty() ? "no answer" : result.error;
  if (!result.answeringProxy.empty()) return answeredStatusText(result.status, result.answeringProxy);
  return "";
}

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
