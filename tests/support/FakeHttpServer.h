#pragma once
// A scriptable HTTP server on 127.0.0.1 (a free port) for tests: it records every
// request and answers each route with fixed or queued replies, including faults
// (slow answers, redirects, bodies cut short, streams dropped midway).
// The fake xAI and platform servers are built on it; new routes are added by
// registering replies or handlers, not by copying the server.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace deze::test {

struct RecordedRequest {
  std::string method;
  std::string path;                                // without the query
  std::string query;                               // raw query text after "?", may be empty
  std::multimap<std::string, std::string> params;  // decoded query parameters
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), or "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
  // The body parsed as JSON (a discarded value when it is not JSON).
  nlohmann::json json() const;
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before the answer starts

  // Streamed answers: when `chunks` is not empty they are sent one by one (chunked
  // transfer, `chunkDelay` between them) and `body` is ignored.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunkDelay{0};
  bool dropAfterChunks = false;  // close the connection instead of ending the stream
  // The chunks are sent this many times over: a long stream from little memory.
  std::size_t repeatChunks = 1;

  // Announces the whole body's length but closes after this many bytes.
  std::optional<std::size_t> cutAfter;

  // The server closes the connection once the whole answer is sent, and says so in the
  // answer ("Connection: close", as a server does at its limit of requests per
  // connection). Takes effect on a server that keeps connections alive. A connection
  // lost silently after a request was sent is a fault of its own: the client then sends
  // only a GET or HEAD again.
  bool closeAfterReply = false;

  static FakeReply json(int status, const nlohmann::json& value);
  static FakeReply text(int status, const std::string& body, const std::string& contentType = "text/plain");
  static FakeReply redirect(const std::string& location, int status = 302);
  static FakeReply stream(std::vector<std::string> chunks,
                          const std::string& contentType = "text/event-stream");
};

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;

// How the fake treats connections.
struct FakeServerOptions {
  // Serve several requests per connection (by default each answer closes it, so that
  // stop() never waits for an idle connection).
  bool keepAlive = false;
};

class FakeHttpServer {
 public:
  FakeHttpServer();
  explicit FakeHttpServer(FakeServerOptions options);
  virtual ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string baseUrl() const;  // "http://127.0.0.1:<port>"

  // The route's standing answer: a fixed reply or a handler. `path` must match the
  // request path (without the query) exactly; onMatch takes a regular expression.
  void on(const std::string& method, const std::string& path, FakeReply reply);
  void on(const std::string& method, const std::string& path, FakeHandler handler);
  void onMatch(const std::string& method, const std::string& pattern, FakeHandler handler);
  // One-shot replies, used in order before the standing answer.
  void enqueue(const std::string& method, const std::string& path, FakeReply reply);

  // Called with every request as it arrives (on the server's worker thread).
  void setRequestObserver(std::function<void(const RecordedRequest&)> observer);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(const std::string& path) const;
  std::size_t requestCount() const;
  void clearRequests();

  // The connections accepted so far.
  std::size_t connectionCount() const { return connections_.load(); }

  // A loopback port that nothing listens on, for "connection refused" cases.
  static int unusedPort();

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    FakeHandler handler;
  };
  void dispatch(const httplib::Request& req, httplib::Response& res);
  FakeReply replyFor(const RecordedRequest& request);
  void sleepUnlessStopping(std::chrono::milliseconds duration) const;
  void apply(const FakeReply& reply, const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};

  mutable std::mutex mutex_;
  std::vector<Route> routes_;  // later registrations win
  std::map<std::pair<std::string, std::string>, std::deque<FakeReply>> queued_;
  std::vector<RecordedRequest> requests_;
  std::function<void(const RecordedRequest&)> observer_;
};

}  // namespace deze::test
