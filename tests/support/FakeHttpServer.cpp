/*
 * Runs an httplib server on a loopback port in its own thread and turns each request into a
 * RecordedRequest. dispatch records the request under the mutex, calls the observer outside the
 * lock, and asks replyFor for a FakeReply. replyFor takes a queued one-shot reply for the exact
 * method and path first, then the most recently registered route whose pattern matches. apply then
 * writes that reply as a plain body, a chunked stream or a body cut short. Every accepted
 * connection passes through CountingTaskQueue, which bumps the connection counter, and the
 * destructor sets stopping_ before stopping the server so that delays and chunk waits end early.
 */
#include "support/FakeHttpServer.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "support/Eventually.h"
#include "text/AsciiText.h"

namespace deze::test {
namespace {

// Puts a backslash before each regex metacharacter so that `on` can match a literal path through
// the same regex routes. For example, "/v1/a.b" becomes "/v1/a\.b", which no longer matches
// "/v1/aXb"; "$&" in the replacement stands for the whole match.
std::string escapeRegex(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Gives the port in host byte order for IPv4 or IPv6, and -1 for any other family, so a non-IP
// socket never matches a real port.
int portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// The server side of the connection between our `localPort` and the client's
// `remotePort`, found among the process's descriptors; -1 when none matches.
int connectionSocket(int localPort, int remotePort) {
  // Lists the process's open descriptors through /proc/self/fd, which exists on Linux; if the
  // directory cannot be opened the result is -1.
  DIR* folder = ::opendir("/proc/self/fd");
  if (!folder) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(folder)) {
    // The entries "." and ".." give 0 from atoi, so the fd <= 2 check drops them together with the
    // standard streams.
    const int fd = std::atoi(entry->d_name);
    struct stat info {};
    // The directory's own descriptor is skipped because it is open only for this scan, and so are
    // descriptors that are not sockets.
    if (fd <= 2 || fd == ::dirfd(folder) || ::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
    // Listening or unconnected sockets fail getpeername and are skipped.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
    if (portOf(local) == localPort && portOf(peer) == remotePort) {
      found = fd;
      break;
    }
  }
  ::closedir(folder);
  return found;
}

// Counts the connections the server accepts: each one becomes one task.
class CountingTaskQueue : public httplib::TaskQueue {
 public:
  // Each accepted connection becomes one enqueued task, and the counter rises before the task
  // runs, so connectionCount() already includes a connection whose handler is still waiting in the
  // pool.
  CountingTaskQueue(std::atomic<std::size_t>& counter, std::size_t threads)
      : counter_(counter), pool_(threads) {}
  void enqueue(std::function<void()> fn) override {
    ++counter_;
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  std::atomic<std::size_t>& counter_;
  httplib::ThreadPool pool_;
};

// Size of the worker pool, which is the number of connections served at the same time.
constexpr std::size_t kFakeWorkerThreads = 8;
// Cap on requests per connection, used only when keep-alive is on.
constexpr std::size_t kFakeRequestsPerConnection = 1000;

}  // namespace

// Scans in arrival order, so with duplicate headers the first one wins.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (equalsNoCase(key, name)) return value;
  }
  return "";
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  for (const auto& entry : headers) {
    if (equalsNoCase(entry.first, name)) return true;
  }
  return false;
}

// Parsing with no callback and exceptions turned off returns a discarded value instead of
// throwing, including for an empty body.
nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

FakeReply FakeReply::json(int status, const nlohmann::json& value) {
  FakeReply reply;
  reply.status = status;
  reply.body = value.dump();
  return reply;
}

FakeReply FakeReply::text(int status, const std::string& body, const std::string& contentType) {
  FakeReply reply;
  reply.status = status;
  reply.body = body;
  reply.contentType = contentType;
  return reply;
}

// The reply has no body; the Location header carries the target, and the status defaults to 302.
FakeReply FakeReply::redirect(const std::string& location, int status) {
  FakeReply reply;
  reply.status = status;
  reply.contentType = "text/plain";
  reply.headers.emplace_back("Location", location);
  return reply;
}

// The status stays 200, and non-empty chunks make apply take the chunked path.
FakeReply FakeReply::stream(std::vector<std::string> chunks, const std::string& contentType) {
  FakeReply reply;
  reply.chunks = std::move(chunks);
  reply.contentType = contentType;
  return reply;
}

FakeHttpServer::FakeHttpServer() : FakeHttpServer(FakeServerOptions{}) {}

FakeHttpServer::FakeHttpServer(FakeServerOptions options) {
  if (options.keepAlive) {
    // An idle connection delays stop() by the keep-alive time: keep it short.
    server_.set_keep_alive_timeout(1);
    server_.set_keep_alive_max_count(kFakeRequestsPerConnection);
  } else {
    // One request per connection, so stop() never waits on an idle keep-alive.
    server_.set_keep_alive_max_count(1);
  }
  // The queue is made when listening starts, and it counts each accepted connection into
  // connections_.
  server_.new_task_queue = [this] { return new CountingTaskQueue(connections_, kFakeWorkerThreads); };
  // A handler that throws yields a 500 instead of letting the exception escape the worker.
  server_.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) { res.status = 500; });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  // Every path of each registered method goes to dispatch; routing among the fake's own routes
  // happens in replyFor, not in httplib.
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  server_.Put(".*", handler);
  server_.Patch(".*", handler);
  server_.Delete(".*", handler);
  server_.Options(".*", handler);

  // Binding before the thread starts makes port_ known when the constructor returns; a value of 0
  // or less means the bind failed.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server could not bind a loopback port");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Waits until the listen loop runs so that tests never connect too early. On timeout the thread
  // is stopped and joined before throwing, because destroying a joinable std::thread during
  // unwinding would terminate the process.
  if (!eventually([this] { return server_.is_running(); })) {
    server_.stop();
    thread_.join();
    throw std::runtime_error("fake server did not start listening within the wait limit");
  }
}

FakeHttpServer::~FakeHttpServer() {
  // Set first so that sleeping handlers and chunk providers give up, which lets stop() return
  // sooner.
  stopping_ = true;
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeHttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHttpServer::on(const std::string& method, const std::string& path, FakeReply reply) {
  // The reply is captured by value, so every matching request gets the same reply.
  on(method, path, [reply](const RecordedRequest&) { return reply; });
}

void FakeHttpServer::on(const std::string& method, const std::string& path, FakeHandler handler) {
  onMatch(method, escapeRegex(path), std::move(handler));
}

void FakeHttpServer::onMatch(const std::string& method, const std::string& pattern, FakeHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // New routes go at the end, and replyFor searches from the back, so a later registration for the
  // same path overrides earlier ones.
  routes_.push_back({method, std::regex(pattern), std::move(handler)});
}

void FakeHttpServer::enqueue(const std::string& method, const std::string& path, FakeReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Queued replies are keyed on the exact method and path, with no regex.
  queued_[{method, path}].push_back(std::move(reply));
}

void FakeHttpServer::setRequestObserver(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeHttpServer::requestsTo(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RecordedRequest> matching;
  for (const auto& request : requests_) {
    // Exact comparison against the path without its query.
    if (request.path == path) matching.push_back(request);
  }
  return matching;
}

std::size_t FakeHttpServer::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

void FakeHttpServer::clearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

int FakeHttpServer::unusedPort() {
  // Bind an ephemeral port, note it and close it again: nothing listens there now.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free ephemeral port.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  // The result is 0 when bind or getsockname failed.
  return port;
}

void FakeHttpServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest request;
  request.method = req.method;
  request.path = req.path;
  // The raw query comes from the target because req.path excludes it; for example, the target
  // "/a?x=1&y" gives the query "x=1&y".
  const auto question = req.target.find('?');
  if (question != std::string::npos) request.query = req.target.substr(question + 1);
  for (const auto& param : req.params) request.params.insert(param);
  for (const auto& header : req.headers) request.headers.push_back(header);
  request.body = req.body;
  std::function<void(const RecordedRequest&)> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    // The observer is copied under the lock and called outside it, so it may call requests() or
    // other locking members without deadlock.
    observer = observer_;
  }
  if (observer) observer(request);
  apply(replyFor(request), req, res);
}

FakeReply FakeHttpServer::replyFor(const RecordedRequest& request) {
  FakeHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Queued replies win over routes and are used up one per request; an emptied deque stays in
    // the map but is skipped.
    auto queued = queued_.find({request.method, request.path});
    if (queued != queued_.end() && !queued->second.empty()) {
      FakeReply reply = std::move(queued->second.front());
      queued->second.pop_front();
      return reply;
    }
    // Searches the newest route first.
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if (it->method == request.method && std::regex_match(request.path, it->pattern)) {
        handler = it->handler;
        break;
      }
    }
  }
  // An unmatched request gets a JSON 404 that names the path.
  if (!handler) return FakeReply::json(404, {{"error", "no such route in the fake: " + request.path}});
  // The handler runs outside the lock so that it may call back into the server.
  return handler(request);
}

void FakeHttpServer::sleepUnlessStopping(std::chrono::milliseconds duration) const {
  const auto until = std::chrono::steady_clock::now() + duration;
  // Polls every 5 ms, so the wait ends within about 5 ms of stopping_ being set.
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void FakeHttpServer::apply(const FakeReply& reply, const httplib::Request& req, httplib::Response& res) {
  // The delay runs on the worker thread before any header is sent.
  sleepUnlessStopping(reply.delay);
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);

  // Runs once the answer has been written: the connection is shut down under the
  // client's feet.
  std::function<void(bool)> afterReply;
  // The socket is found while the request is still being served and is shut down in the provider's
  // release callback once the answer is written. shutdown rather than close leaves the descriptor
  // itself to httplib.
  if (reply.closeAfterReply) {
    res.set_header("Connection", "close");
    const int fd = connectionSocket(port_, req.remote_port);
    afterReply = [fd](bool) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    };
  }

  // closeAfterReply forces the chunked path even for a plain body so that the release callback
  // exists; the body then becomes the single chunk.
  if (!reply.chunks.empty() || reply.closeAfterReply) {
    std::vector<std::string> chunks = reply.chunks;
    if (chunks.empty() && !reply.body.empty()) chunks.push_back(reply.body);
    // The count of chunks sent is shared because the provider lambda is copied.
    auto next = std::make_shared<std::size_t>(0);
    res.set_chunked_content_provider(
        reply.contentType,
        [this, reply, chunks, next](std::size_t, httplib::DataSink& sink) {
          // There is no delay before the first chunk.
          if (*next > 0) sleepUnlessStopping(reply.chunkDelay);
          if (stopping_) return false;
          // Sends chunks.size() × repeatChunks chunks, cycling by modulo: 2 chunks with
          // repeatChunks 3 give c0 c1 c0 c1 c0 c1. A repeatChunks of 0 counts as 1, and with no
          // chunks the product is 0, so the modulo never divides by zero.
          if (*next < chunks.size() * std::max<std::size_t>(1, reply.repeatChunks)) {
            const std::string& chunk = chunks[(*next)++ % chunks.size()];
            return sink.write(chunk.data(), chunk.size());
          }
          // Returning false without done() aborts the connection instead of sending the final
          // empty chunk.
          if (reply.dropAfterChunks) return false;
          sink.done();
          return true;
        },
        afterReply);
    return;
  }
  if (reply.cutAfter) {
    // Content-Length stays the full body size, but only the first `sent` bytes are written. For
    // example, a 10-byte body with cutAfter 4 announces 10 bytes, sends 4, and then the provider
    // returns false.
    const std::size_t sent = std::min(*reply.cutAfter, reply.body.size());
    const std::string body = reply.body;
    res.set_content_provider(body.size(), reply.contentType,
                             [body, sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset >= sent) return false;
                               return sink.write(body.data() + offset, sent - offset);
                             });
    return;
  }
  res.set_content(reply.body, reply.contentType);
}

}  // namespace deze::test
