#include "http/HttpServer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <utility>

#include "files/Paths.h"
#include "guard/Confinement.h"
#include "http/ByteRangeReply.h"
#include "http/ElasticThreadPool.h"
#include "http/JsonReply.h"
#include "http/ResponseCompression.h"
#include "logging/LogBuffer.h"
#include "net/ToolRequestMark.h"
#include "text/AsciiText.h"
#include "text/JsonText.h"

namespace deze {

struct ServerState::CompiledRoutes {
  struct Entry {
    Route route;
    std::regex pattern;
  };
  std::vector<Entry> entries;
};

ServerState::ServerState() : routes(std::make_unique<CompiledRoutes>()) {}
ServerState::~ServerState() = default;

namespace {

// How long stop() waits for listening (and so the worker pool) to end.
constexpr std::chrono::seconds kStopWaitLimit{10};
constexpr int kHighestPort = 65535;
// How long stop() lets the open chat streams send their last events.
constexpr std::chrono::seconds kStreamDrainLimit{3};

constexpr const char* kNulRefusal = "names must not hold NUL bytes";

const char* methodName(RouteMethod method) {
  switch (method) {
    case RouteMethod::Get: return "GET";
    case RouteMethod::Post: return "POST";
    case RouteMethod::Delete: return "DELETE";
  }
  return "";
}

bool pathOrQueryHoldsNul(const IncomingRequest& request) {
  if (holdsNul(request.path)) return true;
  return std::any_of(request.params.begin(), request.params.end(),
                     [](const auto& param) { return holdsNul(param.first) || holdsNul(param.second); });
}

// Whether a body is meant as JSON: its type says so, or its text opens an array or object.
bool looksLikeJson(const IncomingRequest& request, std::string_view body) {
  if (request.headerValue("Content-Type").find("json") != std::string::npos) return true;
  const std::string_view text = trimmed(body);
  return !text.empty() && (text.front() == '{' || text.front() == '[');
}

// The refusal of a JSON body past the parse bounds (0: none). The bounded parse stops at
// the first value past a bound, so a huge or deep document is never built; every route
// that parses the body afterwards parses one within the bounds.
int jsonBodyRefusal(const IncomingRequest& request, const std::string& body, std::string& why) {
  if (!looksLikeJson(request, body)) return 0;
  auto parsed = parseBoundedJson(body);
  if (auto* failure = std::get_if<JsonFailure>(&parsed)) {
    switch (failure->refusal) {
      case JsonRefusal::TooDeep: why = failure->reason; return 400;
      case JsonRefusal::TooManyValues: why = failure->reason; return 413;
      case JsonRefusal::Invalid: return 0;  // the route answers it as it does
    }
  }
  // A NUL in a name is cut short by every system call but not by the checks before it.
  if (jsonNamesHoldNul(std::get<nlohmann::json>(parsed))) {
    why = kNulRefusal;
    return 400;
  }
  return 0;
}

// Answers a failed handler with a bare 500: no body, no exception text anywhere in the
// answer, and none of the fields the handler may have set before it failed.
void answerHandlerFailure(const IncomingRequest& request, HttpReply& reply, const char* what) {
  spdlog::error("[Server] {} {} failed: {}", request.method, request.path, what);
  reply.resetTo(500, isAccessControlField);
}

// Idle connections now cost a descriptor each, no thread: let the server hold as many
// as the system allows this process. The descriptors it may then hold (0: unknown).
std::size_t raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      spdlog::warn("[Server] Cannot raise the open file limit: {}", std::strerror(errno));
      limit.rlim_cur = before;
    }
  }
  return limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::size_t>(limit.rlim_cur);
}

// A socket listening on `address` (a resolved entry), or none.
UniqueFd listenOn(const addrinfo& address) {
  UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol));
  if (!fd) return {};
  // SO_REUSEADDR only: SO_REUSEPORT would let a second server "bind" a port in use.
  int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd.get(), address.ai_addr, address.ai_addrlen) != 0) return {};
  if (::listen(fd.get(), SOMAXCONN) != 0) return {};
  return fd;
}

// Whether another program listens on [::1] at `port`. A browser opening the banner's
// http://localhost: tries ::1 first, and would reach that program instead of this
// server, whatever the server's own host: such a port counts as taken.
bool ipv6LoopbackTaken(int port) {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;  // no IPv6 here: nothing can listen on it
  int yes = 1;
  ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(static_cast<std::uint16_t>(port));
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
}

UniqueFd listenOnHost(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0) return {};
  UniqueFd fd;
  for (const addrinfo* entry = found; entry && !fd; entry = entry->ai_next) fd = listenOn(*entry);
  ::freeaddrinfo(found);
  return fd;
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

bool HttpServer::start() {
  {
    std::lock_guard<std::mutex> lock(state->lifecycleMutex);
    if (state->stopCalled) return true;  // stopped before it began
  }
  // 1. Access checks and routes (the saved settings and the tools were loaded by
  //    whoever built the server).
  setupRoutes();
  const std::size_t openFileLimit = raiseOpenFileLimit();
  // Other peers' connections stop short of the limit; a test may have set a lower one.
  if (openFileLimit > 0 && state->connectionLimits.foreignDescriptorCeiling == 0)
    state->connectionLimits.foreignDescriptorCeiling = foreignDescriptorCeilingFor(openFileLimit);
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
  waitForEventStreams();
  {
    // Recorded even before start has got going, so that it never begins to listen.
    std::lock_guard<std::mutex> lock(state->lifecycleMutex);
    state->stopCalled = true;
    state->stop.raise();
    if (state->loop) state->loop->stop();
  }
  if (running.exchange(false)) {
    std::unique_lock<std::mutex> lock(state->lifecycleMutex);
    state->lifecycleChanged.wait_for(
        lock, kStopWaitLimit, [this] { return state->listenPhase != ServerState::ListenPhase::Listening; });
  }
  joinBackgroundThread();
}

void HttpServer::waitForEventStreams() {
  // A stopped chat's last events ("done") are still on their way to its client;
  // nothing more is written once listening has ended.
  const auto open = context->openEventStreams();
  const auto deadline = std::chrono::steady_clock::now() + kStreamDrainLimit;
  while (open->load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool HttpServer::waitUntilListening(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state->lifecycleMutex);
  state->lifecycleChanged.wait_for(
      lock, timeout, [this] { return state->listenPhase != ServerState::ListenPhase::NotStarted; });
  return state->listenPhase == ServerState::ListenPhase::Listening;
}

void HttpServer::listenUntilStopped() {
  std::unique_ptr<ConnectionLoop> loop;
  {
    std::lock_guard<std::mutex> lock(state->lifecycleMutex);
    if (state->stopCalled) {
      state->listenPhase = ServerState::ListenPhase::Ended;
      state->lifecycleChanged.notify_all();
      return;
    }
    state->pool = std::make_unique<ElasticThreadPool>(workerPoolSize(), kMaxWorkerThreads);
    const RequestServer serve = [this](IncomingRequest& request, HttpReply& reply) { serveRequest(request, reply); };
    loop = std::make_unique<ConnectionLoop>(
        std::move(state->listening),
        ConnectionServices{state->connectionLimits, state->peers, *state->pool, state->stop, serve});
    state->loop = loop.get();
    state->listenPhase = ServerState::ListenPhase::Listening;
    state->lifecycleChanged.notify_all();
  }
  // Accepting and reading heads, until stop(); admitted requests run on the pool.
  loop->run();
  {
    std::lock_guard<std::mutex> lock(state->lifecycleMutex);
    state->loop = nullptr;
  }
  // Every worker gives up its reads once the stop is raised; the pool joins them, then
  // the connections they handed back close with the loop.
  state->pool->shutdown();
  loop.reset();
  markListenEnded();
}

void HttpServer::markListenEnded() {
  std::lock_guard<std::mutex> lock(state->lifecycleMutex);
  state->listenPhase = ServerState::ListenPhase::Ended;
  state->lifecycleChanged.notify_all();
}

int HttpServer::bindListeningPort() {
  if (config.port == 0) state->listening = listenOnHost(config.host, 0);
  for (int offset = 0; config.port != 0 && offset <= kExtraPortsTried && !state->listening; ++offset) {
    const int candidate = config.port + offset;
    if (candidate < 1 || candidate > kHighestPort) break;
    if (!ipv6LoopbackTaken(candidate)) state->listening = listenOnHost(config.host, candidate);
  }
  if (!state->listening) return 0;
  return localEndpointOf(state->listening.get()).port;
}

void HttpServer::printBanners() const {
  const int port = actualPort.load();
  spdlog::info("ReverurOZ serving at http://localhost:{}", port);
  std::cout << "\nReverurOZ running at http://localhost:" << port << "  (Ctrl+C to stop)\n\n";
  std::cout << config.startupNote;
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
  std::lock_guard<std::mutex> lock(state->backgroundThreadMutex);
  state->backgroundThread = std::thread([this] { background(*context); });
}

void HttpServer::joinBackgroundThread() {
  std::lock_guard<std::mutex> lock(state->backgroundThreadMutex);
  if (state->backgroundThread.joinable() && state->backgroundThread.get_id() != std::this_thread::get_id())
    state->backgroundThread.join();
}

void HttpServer::setupRoutes() {
  if (state->access) return;  // set up already
  // 1. Access checks.
  const std::string home = userHomeDirectoryOrFallback();
  state->access.emplace(loadOrCreateAccessToken(home), config.allowedOrigin, machineHostName());
  // 2. The routes, in the order they are handed over.
  if (!routes) return;
  for (Route& route : routes(*context)) registerRoute(std::move(route));
}

void HttpServer::registerRoute(Route route) {
  std::regex pattern(route.pattern);
  state->routes->entries.push_back({std::move(route), std::move(pattern)});
}

void HttpServer::serveRequest(IncomingRequest& request, HttpReply& reply) {
  // 1. Access, CORS and the checks that need no route, all before any body is read.
  if (!admit(request, reply)) return;
  // 2. The route; a body no route reads is refused unread.
  const Route* route = findRoute(request);
  if (!route) return replyError(reply, 404, "not found");
  // 3. Its body, then its handler. A GET's body is never read: the connection closes
  //    after the answer instead.
  if (route->method == RouteMethod::Get) {
    request.bodySource = nullptr;
  } else if (route->body == BodyUse::ReadWhole && !readWholeBody(request, reply)) {
    return;
  }
  runRoute(*route, request, reply);
}

bool HttpServer::admit(const IncomingRequest& request, HttpReply& reply) {
  const AccessPolicy& access = *state->access;
  if (!access.allowedOrigin().empty()) reply.setHeader("Access-Control-Allow-Origin", access.allowedOrigin());
  reply.setHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  reply.setHeader("Access-Control-Allow-Headers", std::string("Content-Type, Authorization, ") + kAccessTokenHeader);

  // A preflight runs nothing; it is answered before the checks because browsers send
  // it without credentials.
  if (request.method == "OPTIONS") {
    reply.status = 204;
    return false;
  }
  AccessRequest checked;
  checked.method = request.method;
  checked.peerAddress = request.remoteAddress;
  checked.peerIsServerUser = request.peerIsServerUser;
  checked.toolRequestMarked = request.hasHeader(kToolRequestMarkHeader);
  checked.hostHeaders = request.headers.values("Host");
  if (!checked.hostHeaders.empty()) checked.host = checked.hostHeaders.front();
  if (request.hasHeader("Origin")) checked.origin = request.headerValue("Origin");
  checked.tokenHeader = request.headerValue(kAccessTokenHeader);
  checked.cookieHeader = request.headerValue("Cookie");
  checked.queryToken = request.paramValue("token");
  const AccessDecision decision = access.decide(checked);
  if (!decision.allowed()) {
    state->accessRefusals.warn(fmt::format("Refused {} {} from {}: {}", request.method, request.path,
                                           request.remoteAddress, decision.error()));
    replyError(reply, decision.status(), decision.error());
    return false;
  }
  // A NUL in a name is cut short by every system call but not by the checks before it.
  if (pathOrQueryHoldsNul(request)) {
    replyError(reply, 400, kNulRefusal);
    return false;
  }
  if (decision.setTokenCookie) reply.setHeader("Set-Cookie", access.tokenCookie());
  return true;
}

const Route* HttpServer::findRoute(IncomingRequest& request) const {
  // A HEAD request is answered as its GET, without the body.
  const std::string method = request.method == "HEAD" ? "GET" : request.method;
  for (const auto& compiled : state->routes->entries) {
    if (method != methodName(compiled.route.method)) continue;
    std::smatch found;
    if (!std::regex_match(request.path, found, compiled.pattern)) continue;
    request.matches.assign(found.begin(), found.end());
    return &compiled.route;
  }
  return nullptr;
}

bool HttpServer::readWholeBody(IncomingRequest& request, HttpReply& reply) {
  RequestBody* source = request.bodySource;
  request.bodySource = nullptr;
  if (!source || !source->declared()) return true;
  // A coded body would have to be inflated before its size is known: none is taken.
  const std::string coding = request.headerValue("Content-Encoding");
  if (!coding.empty() && !equalsNoCase(coding, "identity")) {
    replyError(reply, 415, "content coding not supported");
    return false;
  }
  std::string body;
  const BodyRead read = source->read(state->maxRequestBodyBytes, [&](std::string_view piece) {
    body.append(piece);
    return true;
  });
  switch (read) {
    case BodyRead::Complete: break;
    case BodyRead::TooLarge: replyError(reply, 413, "request body too large"); return false;
    case BodyRead::Stopped:
    case BodyRead::Failed: replyError(reply, 400, "could not read the request body"); return false;
  }
  std::string why;
  if (const int refusal = jsonBodyRefusal(request, body, why)) {
    replyError(reply, refusal, why);
    return false;
  }
  request.body = std::move(body);
  return true;
}

void HttpServer::runRoute(const Route& route, IncomingRequest& request, HttpReply& reply) {
  try {
    route.handler(request, reply);
  } catch (const std::exception& e) {
    return answerHandlerFailure(request, reply, e.what());
  } catch (...) {
    return answerHandlerFailure(request, reply, "unknown exception");
  }
  if (route.servesByteRanges) applyByteRanges(request, reply);
  compressAnswer(request, reply);
}

}  // namespace deze
