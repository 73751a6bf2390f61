#include "http/HttpServer.h"

#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/Confinement.h"
#include "core/LogBuffer.h"
#include "core/Paths.h"
#include "http/HeaderText.h"
#include "http/Reply.h"
#include "http/ResponseCompression.h"

namespace deze {

namespace {

// Idle keep-alive connections delay the end of listening by this much after stop().
constexpr time_t kKeepAliveSeconds = 2;
// How long stop() waits for listening (and so the worker pool) to end.
constexpr std::chrono::seconds kStopWaitLimit{10};
constexpr int kHighestPort = 65535;
// How long stop() lets the open chat streams send their last events.
constexpr std::chrono::seconds kStreamDrainLimit{3};

// Only SO_REUSEADDR: the library's default adds SO_REUSEPORT, which lets a second
// server "bind" a port that is already in use.
void reuseAddressOnly(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

// Answers a failed handler with a bare 500: no body, no exception text anywhere in the
// answer, and none of the headers the handler may have set before it failed.
void answerHandlerFailure(const httplib::Request& req, httplib::Response& res, std::exception_ptr failure) {
  std::string what = "unknown exception";
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  spdlog::error("[Server] {} {} failed: {}", req.method, req.path, what);
  std::erase_if(res.headers, [](const auto& header) { return !header.first.starts_with("Access-Control-"); });
  res.status = 500;
  res.body.clear();
  res.content_length_ = 0;
  res.content_provider_ = nullptr;
  res.content_provider_resource_releaser_ = nullptr;
  res.is_chunked_content_provider_ = false;
}

// Whether the request says that a body follows its head.
bool declaresBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  return req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0";
}

// Methods whose body the library reads before routing when no route reads it itself.
bool libraryReadsBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";
}

// The answer goes out without the request's body having been read: the connection
// must not read that body as the next request.
void closeAfterAnswer() {
  if (ConnectionInfo* connection = currentConnection()) connection->closeAfterResponse = true;
}

// Refuses a request whose head leaves the end of its body in doubt (see BodyFraming.h),
// or that the library read differently from the bytes that arrived; it is answered
// unread and the connection closed.
bool refusedForFraming(const httplib::Request& req, httplib::Response& res) {
  const ConnectionInfo* connection = currentConnection();
  if (!connection) return false;
  const BodyFraming& framing = connection->framing;
  if (framing.refused()) {
    replyError(res, framing.status, framing.reason);
  } else if (!libraryAgreesOnFraming(framing, req)) {
    replyError(res, 400, "malformed request head");
  } else {
    return false;
  }
  spdlog::warn("[Server] Refused {} {} from {}: {}", req.method, req.path, req.remote_addr,
               framing.refused() ? framing.reason : "framing read two ways");
  closeAfterAnswer();
  return true;
}

// The library applies the byte ranges it parsed to whatever is answered; the request
// object it hands out as constant is its own, so clearing them is sound.
void dropRanges(const httplib::Request& req) { const_cast<httplib::Request&>(req).ranges.clear(); }

// An answer after which the connection closes says so, instead of the library's
// keep-alive terms.
void announceClose(httplib::Response& res) {
  const ConnectionInfo* connection = currentConnection();
  if (!connection || !connection->closeAfterResponse) return;
  res.headers.erase("Keep-Alive");
  res.headers.erase("Connection");
  res.set_header("Connection", "close");
}

// The Host headers exactly as they arrived (the library hands out decoded values).
std::vector<std::string> rawHostHeaders(const httplib::Request& req) {
  if (const ConnectionInfo* connection = currentConnection(); connection && !connection->rawHead.empty())
    return rawHeaderValues(connection->rawHead, "Host");
  std::vector<std::string> hosts;
  const auto range = req.headers.equal_range("Host");
  for (auto it = range.first; it != range.second; ++it) hosts.push_back(it->second);
  return hosts;
}

constexpr const char* kNulRefusal = "names must not hold NUL bytes";

bool pathOrQueryHoldsNul(const httplib::Request& req) {
  if (holdsNul(req.path)) return true;
  return std::any_of(req.params.begin(), req.params.end(),
                     [](const auto& param) { return holdsNul(param.first) || holdsNul(param.second); });
}

// Whether a JSON body names something with a NUL in it (see jsonNamesHoldNul). Parsed
// only when its text holds a NUL or the escape of one.
bool jsonBodyNamesHoldNul(const std::string& body) {
  if (!holdsNul(body) && body.find("\\u0000") == std::string::npos) return false;
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  return !parsed.is_discarded() && jsonNamesHoldNul(parsed);
}

enum class BodyRead { Complete, TooLarge, Failed };

// Reads the request body into `target` (its `body`, or its `files` for a multipart
// form) while counting bytes, so that a chunked body cannot grow past the limit that
// the library only applies to a declared Content-Length.
BodyRead readBoundedBody(const httplib::Request& req, const httplib::ContentReader& reader,
                         httplib::Request& target, std::size_t limit) {
  // Without a length or a coding a request has no body; the library's reader would
  // otherwise wait for the connection to close. A coding other than chunked leaves the
  // body's end unknown (the admission step refuses it before this).
  const std::string coding = req.get_header_value("Transfer-Encoding");
  if (req.has_header("Transfer-Encoding") && !equalsNoCase(coding, "chunked")) return BodyRead::Failed;
  if (!req.has_header("Content-Length") && coding.empty()) {
    target.body.clear();
    return BodyRead::Complete;
  }
  std::size_t total = 0;
  bool tooLarge = false;
  auto count = [&](std::size_t n) {
    total += n;
    if (total > limit) tooLarge = true;
    return !tooLarge;
  };
  bool ok = false;
  if (req.is_multipart_form_data()) {
    target.files.clear();
    auto current = target.files.end();
    ok = reader(
        [&](const httplib::MultipartFormData& part) {
          current = target.files.emplace(part.name, part);
          return true;
        },
        [&](const char* data, std::size_t n) {
          if (!count(n) || current == target.files.end()) return false;
          current->second.content.append(data, n);
          return true;
        });
  } else {
    target.body.clear();
    ok = reader([&](const char* data, std::size_t n) {
      if (!count(n)) return false;
      target.body.append(data, n);
      return true;
    });
  }
  if (tooLarge) return BodyRead::TooLarge;
  return ok ? BodyRead::Complete : BodyRead::Failed;
}

}  // namespace

std::size_t workerPoolSize() {
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::max(kMinWorkerThreads, cores > 1 ? cores - 1 : 1);
}

HttpServer::HttpServer(ServeConfig config, RouteBuilder routes, BackgroundLoop background)
    : state(std::make_unique<ServerState>()),
      config(std::move(config)),
      routes(std::move(routes)),
      background(std::move(background)),
      context(std::make_unique<ServerContext>(this->config, actualPort)) {}

HttpServer::~HttpServer() {
  stop();
  // Should start still be listening on another thread, the state must not go away
  // under it; stop() has waited as long as it may.
}

ServeConfig HttpServer::configSnapshot() const { return context->configCopy(); }

bool HttpServer::start() {
  {
    std::lock_guard<std::mutex> lock(state->lifecycleMutex);
    if (state->stopCalled) return true;  // stopped before it began
  }
  // 1. Access checks and routes (the saved settings and the tools were loaded by
  //    whoever built the server).
  setupRoutes();
  running = true;

  // 2. A real bind of the listening socket: the requested port or one of the next 19.
  const int port = bindListeningPort();
  if (port == 0) {
    spdlog::error("Could not listen on {} port {} or the {} ports after it", config.host, config.port,
                  kExtraPortsTried);
    running = false;
    markListenEnded();
    return false;
  }
  actualPort = port;
  if (config.port != 0 && port != config.port)
    spdlog::warn(fmt::runtime("Port {} in use — binding to port {} instead"), config.port, port);

  // 3. Only now is the server really reachable: log and announce it.
  LogBuffer::instance().info("system", "ReverurOZ server started",
                             {{"port", port}, {"workspace", config.workspace}});
  printBanners();

  // 4. The background thread (the platform link), then serving until stopped.
  context->setShuttingDown(false);
  startBackgroundThread();
  listenUntilStopped();

  // 5. Listening has ended: end the background thread.
  context->setShuttingDown(true);
  joinBackgroundThread();
  running = false;
  return true;
}

void HttpServer::stop() {
  context->setShuttingDown(true);
  context->shutDownWorkers(kStopWaitLimit);  // chats stopped, their workers waited for
  waitForChatStreams();
  {
    // Recorded even before start has got going, so that it never begins to listen.
    std::lock_guard<std::mutex> lock(state->lifecycleMutex);
    state->stopCalled = true;
  }
  if (running.exchange(false)) {
    std::unique_lock<std::mutex> lock(state->lifecycleMutex);
    const auto deadline = std::chrono::steady_clock::now() + kStopWaitLimit;
    // The library forgets a stop that arrives before its loop runs, so wait for the
    // loop to be running (or for start to have given up) first.
    while (state->listenPhase != ServerState::ListenPhase::Ended &&
           !(state->listenPhase == ServerState::ListenPhase::Listening && state->server.is_running()) &&
           std::chrono::steady_clock::now() < deadline) {
      state->lifecycleChanged.wait_for(lock, std::chrono::milliseconds(1));
    }
    if (state->listenPhase == ServerState::ListenPhase::Listening) {
      state->server.stop();
      state->lifecycleChanged.wait_until(
          lock, deadline, [this] { return state->listenPhase == ServerState::ListenPhase::Ended; });
    }
  }
  joinBackgroundThread();
}

void HttpServer::waitForChatStreams() {
  // A stopped chat's last events ("done") are still on their way to its client; the
  // library writes nothing more once listening has ended.
  const auto open = context->openChatStreams();
  const auto deadline = std::chrono::steady_clock::now() + kStreamDrainLimit;
  while (open->load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool HttpServer::waitUntilListening(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state->lifecycleMutex);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (state->listenPhase == ServerState::ListenPhase::Ended) return false;
    if (state->listenPhase == ServerState::ListenPhase::Listening && state->server.is_running()) return true;
    state->lifecycleChanged.wait_for(lock, std::chrono::milliseconds(1));
  }
  return false;
}

void HttpServer::listenUntilStopped() {
  {
    std::lock_guard<std::mutex> lock(state->lifecycleMutex);
    if (state->stopCalled) {
      state->listenPhase = ServerState::ListenPhase::Ended;
      state->lifecycleChanged.notify_all();
      return;
    }
    state->listenPhase = ServerState::ListenPhase::Listening;
    state->lifecycleChanged.notify_all();
  }
  // Returns when stop() closes the socket, after the worker pool has been joined.
  state->server.listen_after_bind();
  markListenEnded();
}

void HttpServer::markListenEnded() {
  std::lock_guard<std::mutex> lock(state->lifecycleMutex);
  state->listenPhase = ServerState::ListenPhase::Ended;
  state->lifecycleChanged.notify_all();
}

int HttpServer::bindListeningPort() {
  auto& server = state->server;
  int bound = 0;
  if (config.port == 0) {
    bound = std::max(0, server.bind_to_any_port(config.host));
  } else {
    for (int offset = 0; offset <= kExtraPortsTried && bound == 0; ++offset) {
      const int candidate = config.port + offset;
      if (candidate < 1 || candidate > kHighestPort) break;
      if (server.bind_to_port(config.host, candidate)) bound = candidate;
    }
  }
  if (bound != 0) server.widenListenBacklog();
  return bound;
}

void HttpServer::printBanners() const {
  const int port = actualPort.load();
  spdlog::info("ReverurOZ serving at http://localhost:{}", port);
  std::cout << "\nReverurOZ running at http://localhost:" << port << "  (Ctrl+C to stop)\n\n";
  if (!isLoopbackHost(config.host) && state->access) {
    std::string address = config.host;
    if (address.empty() || address == "0.0.0.0" || address == "::") address = machineHostName();
    if (address.empty()) address = "localhost";
    if (address.find(':') != std::string::npos) address = "[" + address + "]";
    std::cout << "Open from another machine: http://" << address << ":" << port
              << "/?token=" << state->access->token() << "\n\n";
  }
  std::cout.flush();
}

void HttpServer::startBackgroundThread() {
  if (!background) return;
  std::lock_guard<std::mutex> lock(state->platformThreadMutex);
  state->platformThread = std::thread([this] { background(*context); });
}

void HttpServer::joinBackgroundThread() {
  std::lock_guard<std::mutex> lock(state->platformThreadMutex);
  if (state->platformThread.joinable() && state->platformThread.get_id() != std::this_thread::get_id())
    state->platformThread.join();
}

void HttpServer::setupRoutes() {
  // 1. Access checks, CORS headers and the server's own handling of failures.
  const std::string home = userHomeDirectoryOrFallback();
  state->access.emplace(loadOrCreateAccessToken(home), config.allowedOrigin, machineHostName());
  installServerHandlers();

  // 2. The routes, in the order they are handed over.
  if (!routes) return;
  for (Route& route : routes(*context)) {
    if (route.servesByteRanges) state->rangeRoutes.emplace_back(route.pattern);
    if (route.handler) {
      registerRoute(route.method, route.pattern, std::move(route.handler));
    } else if (route.bodyStream) {
      registerBodyStreamRoute(route.method, route.pattern, std::move(route.bodyStream));
    }
  }
}

void HttpServer::installServerHandlers() {
  auto& server = state->server;
  server.new_task_queue = [] { return new ElasticThreadPool(workerPoolSize(), kMaxWorkerThreads); };
  ConnectionLimits limits = state->connectionLimits;
  // Room for the largest body in chunked coding; the routes bound the decoded body.
  limits.maxBytesAfterHead = 2 * state->maxRequestBodyBytes + 1024 * 1024;
  server.setLimits(limits);
  // Range lines of other requests never reach the library (rangeRoutes is filled
  // before listening starts).
  server.setRangeTest(
      [this](const std::string& method, const std::string& path) { return servesRangesAt(method, path); });
  server.set_socket_options(reuseAddressOnly);
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_tcp_nodelay(true);  // chat frames are small writes that must not wait
  // Room for the part headers of a multipart form: its content is counted as it is read.
  server.set_payload_max_length(state->maxRequestBodyBytes + 64 * 1024);
  server.set_exception_handler(answerHandlerFailure);
  // The server, not the library, decides how answers are compressed (see ResponseCompression.h).
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    using httplib::Server;
    if (refusedForFraming(req, res)) {
      dropRanges(req);
      return Server::HandlerResponse::Handled;
    }
    takeCompressionDecision(req);
    const auto verdict = corsPreRouting(req, res);
    // A refusal answered here is no file: it goes out whole.
    if (verdict == Server::HandlerResponse::Handled) dropRanges(req);
    return verdict;
  });
  server.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    compressAnswer(req, res);
    announceClose(res);
  });
}

httplib::Server::HandlerResponse HttpServer::corsPreRouting(const httplib::Request& req,
                                                            httplib::Response& res) {
  using httplib::Server;
  const AccessPolicy& access = *state->access;
  if (!access.allowedOrigin().empty()) res.set_header("Access-Control-Allow-Origin", access.allowedOrigin());
  res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  res.set_header("Access-Control-Allow-Headers",
                 std::string("Content-Type, Authorization, ") + kAccessTokenHeader);

  // Whatever is answered here is answered before any body is read; so is every answer
  // to a method whose body nothing reads.
  const bool bodyUnread = declaresBody(req);
  const auto answered = [bodyUnread] {
    if (bodyUnread) closeAfterAnswer();
    return Server::HandlerResponse::Handled;
  };
  if (bodyUnread && !libraryReadsBody(req.method)) closeAfterAnswer();

  // A preflight runs nothing; it is answered before the checks because browsers send
  // it without credentials.
  if (req.method == "OPTIONS") {
    res.status = 204;
    return answered();
  }

  AccessRequest request;
  request.method = req.method;
  request.peerAddress = req.remote_addr;
  request.hostHeaders = rawHostHeaders(req);
  if (!request.hostHeaders.empty()) request.host = request.hostHeaders.front();
  if (req.has_header("Origin")) request.origin = req.get_header_value("Origin");
  request.tokenHeader = req.get_header_value(kAccessTokenHeader);
  request.cookieHeader = req.get_header_value("Cookie");
  request.queryToken = req.get_param_value("token");
  const AccessDecision decision = access.decide(request);
  if (!decision.allowed()) {
    spdlog::warn("[Server] Refused {} {} from {}: {}", req.method, req.path, req.remote_addr,
                 decision.error());
    replyError(res, decision.status(), decision.error());
    return answered();
  }
  // A NUL in a name is cut short by every system call but not by the checks before it.
  if (pathOrQueryHoldsNul(req)) {
    replyError(res, 400, kNulRefusal);
    return answered();
  }
  // A body that no route reads would be read whole by the library: refused unread.
  if (libraryReadsBody(req.method) && !hasBodyRoute(req.method, req.path)) {
    replyError(res, 404, "not found");
    return answered();
  }
  if (decision.setTokenCookie) res.set_header("Set-Cookie", access.tokenCookie());
  return Server::HandlerResponse::Unhandled;
}

bool HttpServer::hasBodyRoute(const std::string& method, const std::string& path) const {
  return std::any_of(state->bodyRoutes.begin(), state->bodyRoutes.end(),
                     [&](const ServerState::BodyRoute& route) {
                       return route.method == method && std::regex_match(path, route.pattern);
                     });
}

bool HttpServer::servesRangesAt(const std::string& method, const std::string& path) const {
  return (method == "GET" || method == "HEAD") &&
         std::any_of(state->rangeRoutes.begin(), state->rangeRoutes.end(),
                     [&](const std::regex& pattern) { return std::regex_match(path, pattern); });
}

void HttpServer::registerRoute(RouteMethod method, const std::string& pattern, RouteHandler handler) {
  auto& server = state->server;
  if (method == RouteMethod::Get) {
    server.Get(pattern, std::move(handler));
    return;
  }
  // Bodies are read here, bounded, before the handler sees the request.
  auto bounded = [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                                      const httplib::ContentReader& reader) {
    httplib::Request withBody = req;
    switch (readBoundedBody(req, reader, withBody, state->maxRequestBodyBytes)) {
      case BodyRead::Complete:
        if (jsonBodyNamesHoldNul(withBody.body)) return replyError(res, 400, kNulRefusal);
        handler(withBody, res);
        return;
      case BodyRead::TooLarge:
        closeAfterAnswer();
        replyError(res, 413, "request body too large");
        return;
      case BodyRead::Failed:
        closeAfterAnswer();
        if (res.status == 413) {
          replyError(res, 413, "request body too large");
        } else {
          replyError(res, 400, "could not read the request body");
        }
        return;
    }
  };
  state->bodyRoutes.push_back({method == RouteMethod::Post ? "POST" : "DELETE", std::regex(pattern)});
  if (method == RouteMethod::Post) {
    server.Post(pattern, std::move(bounded));
  } else {
    server.Delete(pattern, std::move(bounded));
  }
}

void HttpServer::registerBodyStreamRoute(RouteMethod method, const std::string& pattern,
                                         BodyStreamHandler handler) {
  // The handler reads the body as it arrives; an answer other than success may leave
  // some of it unread, so that connection is not used again.
  auto streamed = [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                                 const httplib::ContentReader& reader) {
    handler(req, res, reader);
    if (res.status != 200) closeAfterAnswer();
  };
  state->bodyRoutes.push_back({method == RouteMethod::Post ? "POST" : "DELETE", std::regex(pattern)});
  if (method == RouteMethod::Post) {
    state->server.Post(pattern, std::move(streamed));
  } else {
    state->server.Delete(pattern, std::move(streamed));
  }
}

}  // namespace deze
