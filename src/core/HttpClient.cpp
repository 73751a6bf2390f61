#include "core/HttpClient.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/HttpUrl.h"

namespace deze {
namespace {

using Clock = std::chrono::steady_clock;
using ClientPtr = std::unique_ptr<httplib::ClientImpl>;

// Idle clients kept for reuse; each keeps its open connection (and, for https, its
// loaded trust store), so the next request to the same server skips the connect and
// the TLS handshake.
constexpr std::size_t kMaxIdleClients = 16;
// How often a running transfer looks at its cancel flag.
constexpr auto kCancelPollInterval = std::chrono::milliseconds(100);
// Without a time-out of its own a connection attempt still ends (libcurl's default).
constexpr auto kDefaultConnectTimeout = std::chrono::seconds(300);
// The longest single wait the HTTP library is given: its poll() takes milliseconds as
// an int, so "no time-out" must stay well below 24 days.
constexpr auto kLongestWait = std::chrono::hours(24 * 7);
constexpr const char* kUserAgent = "quorvexai";

// The connection a request needs: the server, and the proxy in between (if any).
struct Route {
  HttpUrl url;
  std::optional<HttpProxy> proxy;

  std::string key() const { return url.origin() + (proxy ? " via " + proxy->key() : ""); }
};

// Clients whose transfers have ended, by route, newest last. A client is used by one
// thread at a time: it is taken out while a transfer runs and put back afterwards.
class ClientPool {
 public:
  static ClientPool& instance() {
    // Never destroyed: a detached thread may still finish a request during exit.
    static ClientPool* pool = new ClientPool;
    return *pool;
  }

  ClientPtr acquire(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->first != key) continue;
      ClientPtr client = std::move(it->second);
      idle_.erase(std::next(it).base());
      return client;
    }
    return nullptr;
  }

  void release(std::string key, ClientPtr client) {
    ClientPtr evicted;  // closed outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() >= kMaxIdleClients) {
      evicted = std::move(idle_.front().second);
      idle_.pop_front();
    }
    idle_.emplace_back(std::move(key), std::move(client));
  }

  void clear() {
    std::deque<std::pair<std::string, ClientPtr>> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(idle_);
  }

 private:
  std::mutex mutex_;
  std::deque<std::pair<std::string, ClientPtr>> idle_;
};

ClientPtr makeClient(const Route& route) {
  ClientPtr client;
  if (route.url.scheme == "https") {
    auto tls = std::make_unique<httplib::SSLClient>(route.url.host, route.url.port);
    // The certificate must chain to a trusted issuer and name the host.
    tls->enable_server_certificate_verification(true);
    client = std::move(tls);
  } else {
    client = std::make_unique<httplib::ClientImpl>(route.url.host, route.url.port);
  }
  client->set_keep_alive(true);
  client->set_follow_location(false);  // redirects are followed here, scheme by scheme
  client->set_url_encode(false);       // the target is already in request-line form
  client->set_decompress(true);
  client->set_tcp_nodelay(true);
  if (route.proxy) {
    client->set_proxy(route.proxy->host, route.proxy->port);
    if (!route.proxy->user.empty()) client->set_proxy_basic_auth(route.proxy->user, route.proxy->password);
  }
  return client;
}

enum class StopReason { None, Cancelled, TimedOut };

// Ends a transfer from outside. The HTTP library waits in poll() while the server is
// silent, so a raised cancel flag or a passed deadline is noticed only by a second
// thread, which shuts the connection down. It keeps doing so until the transfer is over:
// a stop that lands between two uses of the connection is not lost.
class TransferWatch {
 public:
  TransferWatch(httplib::ClientImpl& client, const std::atomic<bool>* cancelFlag,
                std::optional<Clock::time_point> deadline)
      : client_(client), cancelFlag_(cancelFlag), deadline_(deadline) {
    if (!cancelFlag_ && !deadline_) return;
    try {
      thread_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
      // No thread to spare: the transfer still checks both between the pieces it receives.
    }
  }
  ~TransferWatch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  TransferWatch(const TransferWatch&) = delete;
  TransferWatch& operator=(const TransferWatch&) = delete;

  // Checks the flag and the deadline now (also when no thread watches).
  StopReason check() {
    if (reason_ == StopReason::None) {
      if (cancelFlag_ && cancelFlag_->load()) {
        reason_ = StopReason::Cancelled;
      } else if (deadline_ && Clock::now() >= *deadline_) {
        reason_ = StopReason::TimedOut;
      }
    }
    return reason_;
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!finished_) {
      if (check() != StopReason::None) client_.stop();
      auto wakeAt = Clock::now() + kCancelPollInterval;
      if (!cancelFlag_ && reason_ == StopReason::None) wakeAt = *deadline_;
      wake_.wait_until(lock, wakeAt);
    }
  }

  httplib::ClientImpl& client_;
  const std::atomic<bool>* cancelFlag_;
  std::optional<Clock::time_point> deadline_;
  std::atomic<StopReason> reason_{StopReason::None};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool finished_ = false;
  std::thread thread_;
};

bool headersAreSafe(const std::vector<std::string>& headers) {
  for (const auto& line : headers) {
    if (!isSafeHeaderValue(line)) return false;
  }
  return true;
}

// "Name: value" lines into the library's headers; false on a line without a name.
// A line with an empty value is left out, as libcurl does.
bool addHeaderLines(const std::vector<std::string>& lines, httplib::Headers& headers) {
  for (const auto& line : lines) {
    const auto colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) return false;
    const auto valueStart = line.find_first_not_of(" \t", colon + 1);
    if (valueStart == std::string::npos) continue;
    headers.emplace(line.substr(0, colon), line.substr(valueStart));
  }
  if (headers.find("User-Agent") == headers.end()) headers.emplace("User-Agent", kUserAgent);
  return true;
}

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

template <class Duration>
void setTimeouts(httplib::ClientImpl& client, Duration connect, Duration wait) {
  client.set_connection_timeout(connect);
  client.set_read_timeout(wait);
  client.set_write_timeout(wait);
}

// One request of a transfer: what was sent and what came back on one connection.
struct Exchange {
  std::string method;
  std::string url;
  std::vector<std::string> headers;
  std::optional<std::string> body;

  bool answered = false;  // the status line and headers arrived
  int status = 0;
  std::string location;   // of a redirect that is to be followed
  httplib::Error error = httplib::Error::Success;
};

// The whole of one httpPerform call: the request, the answer so far, and why it stopped.
class Transfer {
 public:
  Transfer(const HttpRequest& request, HttpResponse& response) : request_(request), response_(response) {
    if (request.timeoutSeconds > 0) deadline_ = Clock::now() + std::chrono::seconds(request.timeoutSeconds);
  }

  void run() {
    Exchange exchange;
    exchange.method = request_.method;
    exchange.url = request_.url;
    exchange.headers = request_.headers;
    exchange.body = request_.body;
    for (long redirects = 0;; ++redirects) {
      if (!send(exchange)) return;
      if (exchange.location.empty()) return;
      if (redirects >= request_.maxRedirects) {
        fail("Gave up after " + std::to_string(request_.maxRedirects) + " redirects");
        return;
      }
      followRedirect(exchange);
    }
  }

 private:
  void fail(std::string reason) {
    response_.status = 0;
    response_.error = std::move(reason);
  }

  // Sends one exchange; false when the transfer is over (answered or failed).
  bool send(Exchange& exchange) {
    response_.effectiveUrl = exchange.url;
    std::string error;
    const std::optional<HttpUrl> url = parseHttpUrl(exchange.url, error);
    if (!url) {
      fail(error);
      return false;
    }
    Route route{*url, proxyForUrl(*url, error)};
    if (!error.empty()) {
      fail(error);
      return false;
    }
    const std::string key = route.key();
    ClientPtr client = ClientPool::instance().acquire(key);
    if (!client) client = makeClient(route);
    if (!client->is_valid()) {
      fail("The HTTP client could not be set up");
      return false;
    }
    // A kept connection may have been closed by the server in the meantime; a request
    // that got no answer on it is sent once more on a new one.
    const bool reused = client->is_socket_open() > 0;
    bool delivered = sendOn(*client, route, exchange);
    if (!delivered && reused && !exchange.answered && !stoppedByCaller_ && stopReason_ == StopReason::None &&
        (exchange.error == httplib::Error::Read || exchange.error == httplib::Error::Write)) {
      delivered = sendOn(*client, route, exchange);
    }
    if (delivered) ClientPool::instance().release(key, std::move(client));
    if (!delivered) {
      reportFailure(exchange);
      return false;
    }
    response_.status = exchange.status;
    return !exchange.location.empty();
  }

  // One attempt on one connection; true when the whole answer arrived.
  bool sendOn(httplib::ClientImpl& client, const Route& route, Exchange& exchange) {
    exchange.answered = false;
    exchange.status = 0;
    exchange.location.clear();
    httplib::Request req;
    req.method = exchange.method;
    req.path = route.url.target;
    if (!addHeaderLines(exchange.headers, req.headers)) {
      exchange.error = httplib::Error::Unknown;
      badHeader_ = true;
      return false;
    }
    if (exchange.body) req.body = *exchange.body;
    // Called once the head of an answer with a body has arrived (not for 204 or HEAD).
    req.response_handler = [&](const httplib::Response& res) {
      noteAnswerHead(res, exchange);
      return true;
    };
    req.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
      // The body of a redirect that is followed is not part of the answer.
      return !exchange.location.empty() || receive(std::string_view(data, size));
    };

    const auto remaining = waitAllowed();
    setTimeouts(client, std::min<Clock::duration>(remaining, kDefaultConnectTimeout), remaining);
    if (request_.connectTimeoutSeconds > 0) {
      client.set_connection_timeout(
          std::min<Clock::duration>(remaining, std::chrono::seconds(request_.connectTimeoutSeconds)));
    }
    httplib::Response res;
    bool delivered = false;
    {
      TransferWatch watch(client, request_.cancelFlag, deadline_);
      try {
        delivered = client.send(req, res, exchange.error);
      } catch (const std::exception& e) {
        failure_ = e.what();
      }
      // A transfer that completed counts, even if a stop came at its very end.
      if (!delivered) stopReason_ = watch.check();
    }
    if (stopReason_ != StopReason::None || stoppedByCaller_ || !failure_.empty()) return false;
    if (delivered) noteAnswerHead(res, exchange);
    return delivered;
  }

  void noteAnswerHead(const httplib::Response& res, Exchange& exchange) {
    exchange.answered = true;
    exchange.status = res.status;
    response_.contentType = res.get_header_value("Content-Type");
    if (request_.followRedirects && isFollowedRedirect(res.status)) {
      exchange.location = res.get_header_value("Location");
    }
  }

  // The time this transfer may still wait for anything.
  Clock::duration waitAllowed() const {
    if (!deadline_) return kLongestWait;
    return std::max<Clock::duration>(*deadline_ - Clock::now(), std::chrono::milliseconds(1));
  }

  bool receive(std::string_view data) {
    if ((request_.cancelFlag && request_.cancelFlag->load()) || (deadline_ && Clock::now() >= *deadline_)) {
      return false;  // the reason is read from the watch
    }
    if (!request_.onData) {
      response_.body.append(data);
      return true;
    }
    // Nothing may unwind through the HTTP library: catch, remember, abort.
    try {
      if (request_.onData(data)) return true;
    } catch (const std::exception& e) {
      failure_ = e.what();
    } catch (...) {
      failure_ = "unknown error in the data handler";
    }
    stoppedByCaller_ = true;
    return false;
  }

  void reportFailure(const Exchange& exchange) {
    response_.status = 0;
    if (!failure_.empty()) {
      response_.cancelled = stoppedByCaller_;
      response_.error = failure_;
    } else if (stoppedByCaller_ || stopReason_ == StopReason::Cancelled) {
      response_.cancelled = true;
      response_.error = "cancelled";
    } else if (stopReason_ == StopReason::TimedOut) {
      response_.error = "No complete answer within the time-out of " + std::to_string(request_.timeoutSeconds) +
                        " seconds";
    } else if (badHeader_) {
      response_.error = "A header line has no name";
    } else {
      response_.error = errorText(exchange);
    }
  }

  // The library's failures in plain words.
  static std::string errorText(const Exchange& exchange) {
    using httplib::Error;
    switch (exchange.error) {
      case Error::Read:
        return exchange.answered ? "The connection was closed before the whole answer arrived"
                                 : "The server closed the connection without answering";
      case Error::Write: return "The connection was lost while sending the request";
      case Error::Connection: return "Could not connect to the server (name not found or connection refused)";
      case Error::ConnectionTimeout: return "The connection to the server timed out";
      case Error::SSLConnection: return "The secure (TLS) connection could not be set up";
      case Error::SSLServerVerification:
        return "The server's certificate was not accepted (unknown issuer, or issued for another host)";
      case Error::SSLLoadingCerts: return "The trusted certificates could not be loaded";
      case Error::Compression: return "The compressed answer could not be decoded";
      default: return "The request failed: " + httplib::to_string(exchange.error);
    }
  }

  void followRedirect(Exchange& exchange) {
    const std::string next = resolveLocation(exchange.url, exchange.location);
    // Credentials stay with the server they were meant for.
    std::string error;
    const auto from = parseHttpUrl(exchange.url, error);
    const auto to = parseHttpUrl(next, error);
    if (!from || !to || from->origin() != to->origin()) {
      std::erase_if(exchange.headers, [](const std::string& line) {
        return startsWithNoCase(line, "Authorization:") || startsWithNoCase(line, "Cookie:");
      });
    }
    // A 303, and a 301 or 302 answering a POST, is fetched with GET, as browsers do.
    if (exchange.status == 303 || ((exchange.status == 301 || exchange.status == 302) && exchange.method == "POST")) {
      if (exchange.method != "HEAD") exchange.method = "GET";
      exchange.body.reset();
    }
    exchange.url = next;
  }

  static bool startsWithNoCase(const std::string& line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
        return false;
    }
    return true;
  }

  const HttpRequest& request_;
  HttpResponse& response_;
  std::optional<Clock::time_point> deadline_;
  StopReason stopReason_ = StopReason::None;
  bool stoppedByCaller_ = false;  // onData returned false or threw
  bool badHeader_ = false;
  std::string failure_;  // what onData (or the library) threw
};

}  // namespace

bool isSafeHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

HttpResponse httpPerform(const HttpRequest& request) {
  HttpResponse response;
  if (!headersAreSafe(request.headers)) {
    response.error = "header value holds a line break or NUL";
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

void closeIdleHttpConnections() { ClientPool::instance().clear(); }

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
