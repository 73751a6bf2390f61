#pragma once
// The cycle of the platform thread: while the node is linked it takes over the xAI key
// that the account shares, reports the node online (taking over a model the account
// sets for it) and fetches the requests that other nodes relay to it.

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "credentials/AuthManager.h"
#include "http/ServerContext.h"

namespace deze {

class PlatformCycle {
 public:
  using Clock = std::chrono::steady_clock;
  // Takes one relayed request: login, request id, sender's node id, message. The
  // server's runner starts it on a thread of its own and returns at once.
  using RelayRunner =
      std::function<void(const AuthTokens&, const std::string&, const std::string&, const std::string&)>;

  // The waits and the clock come from the context's platform link settings; both
  // deadlines start due.
  PlatformCycle(ServerContext& context, RelayRunner runRelay);

  // One cycle without its pause. Does nothing once the server is shutting down; never
  // throws (an error ends the cycle and is logged).
  void run();

 private:
  void runLinked(const AuthTokens& login);
  void syncSettings(const AuthTokens& login);
  void sendHeartbeat(const AuthTokens& login);
  void pollRelay(const AuthTokens& login);
  Clock::time_point now() const;

  ServerContext& context_;
  RelayRunner runRelay_;
  Clock::time_point nextSettingsSync_;
  Clock::time_point nextHeartbeat_;
};

// The threads of the relayed tasks that the platform thread hands on: each runs on a
// thread of its own holding a worker ticket of the server, and all are joined when this
// ends (after the server's shutdown flag has stopped them).
class RelayThreads {
 public:
  RelayThreads(ServerContext& context, PlatformCycle::RelayRunner runRelay)
      : context_(context), runRelay_(std::move(runRelay)) {}
  ~RelayThreads();
  RelayThreads(const RelayThreads&) = delete;
  RelayThreads& operator=(const RelayThreads&) = delete;

  // Starts the task and returns at once; nothing runs once the server is shutting down.
  void start(const AuthTokens& login, const std::string& requestId, const std::string& fromNodeId,
             const std::string& message);

 private:
  void joinFinished();

  ServerContext& context_;
  PlatformCycle::RelayRunner runRelay_;
  std::mutex mutex_;  // guards the two lists, which run in step
  std::list<std::thread> threads_;
  std::list<std::shared_ptr<std::atomic<bool>>> finished_;
};

// The platform thread's body: runs the cycle, with its pause, until the server shuts
// down; relayed requests run through runInboundRelay, each on a thread of its own.
void runPlatformLoop(ServerContext& context);

}  // namespace deze
