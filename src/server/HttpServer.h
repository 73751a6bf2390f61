#pragma once
// The local HTTP server of a serving run: its shared state block, start-up (saved
// settings, custom tools, access checks, the route table, the port search, banners),
// listening and shutdown.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "credentials/AuthManager.h"
#include "server/AccessControl.h"
#include "server/PlatformLinkSettings.h"
#include "server/ServeConfig.h"
#include "server/ServerContext.h"

namespace deze {

// The largest request body any route takes (media uploads).
inline constexpr std::size_t kMaxRequestBodyBytes = 50u * 1024u * 1024u;
// Open chat streams each hold a worker for the whole chat; the pool is large enough
// that they cannot starve the page, the stop route and the status route.
inline constexpr std::size_t kMinWorkerThreads = 32;
// How many ports after the requested one are tried when it is taken.
inline constexpr int kExtraPortsTried = 19;

// State shared by the route handlers, the chat workers and the platform thread.
struct ServerState {
  httplib::Server server;
  std::atomic<bool> stopRequested{false};  // stop flag of text chats
  std::atomic<std::uint64_t> sessionPromptTokens{0};
  std::atomic<std::uint64_t> sessionCompletionTokens{0};
  std::atomic<std::uint64_t> sessionPromptTokensPlatform{0};
  std::atomic<std::uint64_t> sessionCompletionTokensPlatform{0};
  std::atomic<std::uint64_t> sessionPromptTokensXai{0};
  std::atomic<std::uint64_t> sessionCompletionTokensXai{0};
  std::atomic<bool> shuttingDown{false};  // the platform thread ends when it reads true
  std::thread platformThread;
  std::mutex relayMutex;
  std::mutex keyMutex;         // guards platformXaiKey
  std::string platformXaiKey;  // shared by the account's platform settings; memory only
  std::mutex configMutex;      // guards HttpServer::config while serving

  // Fixed before listening starts; read by the pre-routing handler only.
  std::optional<AccessPolicy> access;
  std::size_t maxRequestBodyBytes = kMaxRequestBodyBytes;

  // Lifecycle of the listening socket, so that stop() is never lost and never waits
  // for ever (held only briefly, never together with the locks above).
  enum class ListenPhase { NotStarted, Listening, Ended };
  std::mutex lifecycleMutex;
  std::condition_variable lifecycleChanged;
  ListenPhase listenPhase = ListenPhase::NotStarted;
  bool stopCalled = false;
  std::mutex platformThreadMutex;  // serialises joining platformThread

  // Platform link: the waits of its routes and thread (set before start).
  PlatformLinkSettings platformLink;
};

class HttpServer {
 public:
  using RouteHandler = deze::RouteHandler;
  enum class Method { Get, Post, Delete };

  // `extraRoutes` add the routes that live outside the server's own folder (the web
  // interface's); the server's own route files are always installed.
  explicit HttpServer(ServeConfig config, std::vector<RouteInstaller> extraRoutes = {});
  // Stops serving (see stop) before the state is released.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Runs the start-up sequence and blocks while serving. False, with an error logged
  // and no banner printed, when neither the requested port nor one of the next 19 can
  // be bound on the configured host; true when listening ended normally.
  bool start();
  // Ends serving and the platform thread, waiting (bounded) for the listening loop and
  // its worker threads to finish. Safe to call at any time, also more than once.
  void stop();

  // Blocks until listening has begun (true) or start has given up or ended (false),
  // at most `timeout`.
  bool waitUntilListening(std::chrono::milliseconds timeout);

  // The port that start chose; 0 before.
  int port() const { return actualPort.load(); }
  // A copy of the configuration taken under configMutex.
  ServeConfig configSnapshot() const;
  // The platform link's waits; change them only before start.
  PlatformLinkSettings& platformLinkSettings() { return state->platformLink; }

 private:
  friend struct HttpServerTestAccess;

  void setupRoutes();
  void installServerHandlers();
  httplib::Server::HandlerResponse corsPreRouting(const httplib::Request& req, httplib::Response& res);
  RouteTable routeHandlers();
  void registerRoute(Method method, const std::string& pattern, RouteHandler handler);
  int bindListeningPort();
  void printBanners() const;
  void startPlatformThread();
  // The platform thread's body (PlatformThread.cpp): cycles until shuttingDown is set.
  void platformBackgroundLoop();
  // Answers one request that another node relayed to this one (InboundRelay.cpp);
  // returns once the answer is posted and the exchange mirrored.
  void processInboundRelay(const AuthTokens& login, const std::string& requestId,
                           const std::string& fromNodeId, const std::string& message);
  void joinPlatformThread();
  void listenUntilStopped();
  void markListenEnded();

  std::unique_ptr<ServerState> state;
  ServeConfig config;
  std::atomic<int> actualPort{0};
  std::atomic<bool> running{false};
  std::vector<RouteInstaller> extraRoutes;
  // What route files and workers see of the server; refers to the members above.
  std::unique_ptr<ServerContext> context;
};

}  // namespace deze
