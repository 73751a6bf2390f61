#pragma once
// The local HTTP server of a serving run: its shared state block, start-up (access
// checks, the routes it is handed, the port search, banners), listening and shutdown.
// Whoever builds it loads the saved settings and the tools first (app/ServeStartup.h).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files/UniqueFd.h"
#include "http/AccessControl.h"
#include "http/ConnectionLoop.h"
#include "http/PeerConnectionLimit.h"
#include "http/RefusalLog.h"
#include "http/Route.h"
#include "http/ServerContext.h"
#include "http/SocketIo.h"
#include "settings/RunSettings.h"

namespace deze {

class ElasticThreadPool;

// The largest request body any route takes (media uploads).
inline constexpr std::size_t kMaxRequestBodyBytes = 50u * 1024u * 1024u;
// The workers kept ready however quiet the server is.
inline constexpr std::size_t kMinWorkerThreads = 32;
// More workers are started while every one is busy (slow clients, open chat streams,
// each of which holds its worker for the whole chat), up to this many; requests beyond
// that wait for one.
inline constexpr std::size_t kMaxWorkerThreads = 256;
// The workers the pool starts with: one per core but one, at least kMinWorkerThreads.
std::size_t workerPoolSize();
// How many ports after the requested one are tried when it is taken.
inline constexpr int kExtraPortsTried = 19;

// The HTTP side of a serving run: the listening socket, the connections' workers, the
// admission rules and the lifecycle of listening. What routes and workers share lives
// in the ServerContext.
struct ServerState {
  ServerState();
  ~ServerState();

  UniqueFd listening;
  std::unique_ptr<ElasticThreadPool> pool;
  PeerConnectionLimit peers;
  // Raised when the server stops: reads on connections give up, event streams end.
  ServerStop stop;
  std::thread backgroundThread;  // runs the server's BackgroundLoop

  // Fixed before listening starts; read by the admission step only.
  std::optional<AccessPolicy> access;
  std::size_t maxRequestBodyBytes = kMaxRequestBodyBytes;
  ConnectionLimits connectionLimits;  // the descriptor ceiling is set by start
  RefusalLog accessRefusals{"requests refused for access"};
  // The routes with their compiled patterns, in matching order (HttpServer.cpp).
  struct CompiledRoutes;
  std::unique_ptr<CompiledRoutes> routes;

  // Lifecycle of the listening socket, so that stop() is never lost and never waits
  // for ever (held only briefly).
  enum class ListenPhase { NotStarted, Listening, Ended };
  std::mutex lifecycleMutex;
  std::condition_variable lifecycleChanged;
  ListenPhase listenPhase = ListenPhase::NotStarted;
  bool stopCalled = false;
  ConnectionLoop* loop = nullptr;  // while listening
  std::mutex backgroundThreadMutex;  // serialises joining backgroundThread
};

class HttpServer {
 public:
  using RouteHandler = deze::RouteHandler;
  // Runs on a thread of its own while the server listens, and must return soon after
  // the context's shutdown flag is set (the platform link's cycle).
  using BackgroundLoop = std::function<void(ServerContext&)>;

  // `routes` builds the routes, in matching order, before listening starts;
  // `background`, when set, runs beside the listening loop.
  HttpServer(ServeConfig config, RouteBuilder routes, BackgroundLoop background = {});
  // Stops serving (see stop) before the state is released.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Runs the start-up sequence and blocks while serving. False, with an error logged
  // and no banner printed, when neither the requested port nor one of the next 19 can
  // be bound on the configured host; true when listening ended normally.
  bool start();
  // Ends serving and the background thread, waiting (bounded) for the listening loop and
  // its worker threads to finish. Safe to call at any time, also more than once.
  void stop();

  // Blocks until listening has begun (true) or start has given up or ended (false),
  // at most `timeout`.
  bool waitUntilListening(std::chrono::milliseconds timeout);

  // The port that start chose; 0 before.
  int port() const { return actualPort.load(); }
  // What routes and workers see of the server.
  ServerContext& serverContext() { return *context; }

 private:
  friend struct HttpServerTestAccess;
  // A request answered as a worker answers it, without a connection
  // (tests/support/RouteDispatch.h).
  friend struct RouteDispatchSeam;

  void setupRoutes();
  void registerRoute(Route route);
  // Answers one request whose head has been read (the connection's RequestServer).
  void serveRequest(IncomingRequest& request, HttpReply& reply);
  // The access checks and CORS fields; false when the request was answered here.
  bool admit(const IncomingRequest& request, HttpReply& reply);
  const Route* findRoute(IncomingRequest& request) const;
  // Reads the body of a route that takes it whole; false when the request was answered.
  bool readWholeBody(IncomingRequest& request, HttpReply& reply);
  void runRoute(const Route& route, IncomingRequest& request, HttpReply& reply);
  int bindListeningPort();
  void printBanners() const;
  void startBackgroundThread();
  void joinBackgroundThread();
  void listenUntilStopped();
  void markListenEnded();
  void waitForEventStreams();

  std::unique_ptr<ServerState> state;
  ServeConfig config;
  std::atomic<int> actualPort{0};
  std::atomic<bool> running{false};
  RouteBuilder routes;
  BackgroundLoop background;
  // What route files and workers see of the server; refers to the members above.
  std::unique_ptr<ServerContext> context;
};

}  // namespace deze
