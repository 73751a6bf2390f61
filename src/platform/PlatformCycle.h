#pragma once
// The cycle of the platform thread: while the node is linked it takes over the xAI key
// that the account shares, reports the node online (taking over a model the account
// sets for it) and fetches the requests that other nodes relay to it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "credentials/AuthManager.h"
#include "http/ElasticThreadPool.h"
#include "http/ServerContext.h"
#include "net/PlatformClient.h"
#include "platform/PlatformState.h"
#include "platform/RelayTask.h"

namespace deze {

class PlatformCycle {
 public:
  using Clock = std::chrono::steady_clock;
  // Takes one relayed request with the link it was polled under. The server's runner
  // queues it for RelayThreads and returns at once.
  using RelayRunner = std::function<void(const RelayTask&)>;
  // Answers a polled request that is not run, saying why.
  using RelayRefusal = std::function<void(const RelayTask&, const std::string& why)>;

  // The waits and the clock come from the platform state's link settings; both
  // deadlines start due.
  PlatformCycle(ServerContext& context, PlatformState& platform, RelayRunner runRelay);

  // One cycle without its pause. Does nothing once the server is shutting down; never
  // throws (an error ends the cycle and is logged). Every platform call of the cycle
  // ends within about a second once the server is shutting down.
  void run();

 private:
  void runLinked(const AuthTokens& login, std::uint64_t generation);
  void syncSettings(const AuthTokens& login, std::uint64_t generation);
  void sendHeartbeat(const AuthTokens& login);
  void pollRelay(const AuthTokens& login, std::uint64_t generation);
  Clock::time_point now() const;
  // A client of the configured platform that gives up once the server is stopping.
  PlatformClient platformClient(const ServeConfig& config) const;

  ServerContext& context_;
  PlatformState& platform_;
  RelayRunner runRelay_;
  Clock::time_point nextSettingsSync_;
  Clock::time_point nextHeartbeat_;
  std::uint64_t linkGeneration_ = 0;  // of the link the deadlines belong to
};

// How many relayed tasks run at once in each lane of RelayThreads.
inline constexpr std::size_t kRelayWorkers = 4;

// The relayed tasks that the platform thread hands on, run beside it so that it keeps
// its heartbeats while they run, in two lanes of at most kRelayWorkers threads each,
// which start their tasks in the order they came: the tasks this node relayed to itself
// have a lane of their own, so that a task waiting for its own node's answer is never
// queued behind the tasks it holds up. A task holds a worker ticket of the server while
// it runs; once the server is shutting down a waiting task is not run but refused
// (answered with the reason) instead: the poll took it off the platform, so nobody else
// would answer it. A lane hands on every task still waiting before its threads end; all
// are joined when this ends (after the shutdown flag has stopped them).
class RelayThreads {
 public:
  RelayThreads(ServerContext& context, PlatformCycle::RelayRunner runRelay, PlatformCycle::RelayRefusal refuse,
               std::size_t workers = kRelayWorkers)
      : context_(context),
        runRelay_(std::move(runRelay)),
        refuse_(std::move(refuse)),
        fromOthers_(0, workers),
        fromItself_(0, workers) {}
  RelayThreads(const RelayThreads&) = delete;
  RelayThreads& operator=(const RelayThreads&) = delete;

  // Queues the task and returns at once.
  void start(const RelayTask& task);

 private:
  void run(const RelayTask& task);

  ServerContext& context_;
  PlatformCycle::RelayRunner runRelay_;
  PlatformCycle::RelayRefusal refuse_;
  // Last: their threads end before the members above go.
  ElasticThreadPool fromOthers_;
  ElasticThreadPool fromItself_;
};

// The platform thread's body: runs the cycle, with its pause, until the server shuts
// down; relayed requests run through runInboundRelay on RelayThreads.
void runPlatformLoop(ServerContext& context, PlatformState& platform);
// The server's background loop that runs runPlatformLoop on `platform`, which must
// outlive the server.
std::function<void(ServerContext&)> platformLoop(PlatformState& platform);

}  // namespace deze
