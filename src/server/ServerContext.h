#pragma once
// What the route files and the workers of the server may use: the shared state block,
// the configuration (read as copies under its lock), the platform-shared xAI key and
// the chosen port. Route files and workers reach the server only through this, so
// none of them needs to know HttpServer itself.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "server/ServeConfig.h"
#include "server/WorkerTracker.h"

namespace deze {

struct ServerState;

class ServerContext {
 public:
  ServerContext(ServerState& state, ServeConfig& config, std::mutex& configMutex, std::mutex& keyMutex,
                std::string& platformXaiKey, const std::atomic<int>& actualPort)
      : state_(state),
        config_(config),
        configMutex_(configMutex),
        keyMutex_(keyMutex),
        platformXaiKey_(platformXaiKey),
        actualPort_(actualPort) {}
  ~ServerContext() { shutDownWorkers(std::chrono::milliseconds(0)); }
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  ServerState& state() { return state_; }

  // A copy of the whole configuration, taken under its lock.
  ServeConfig configCopy() const {
    std::lock_guard<std::mutex> lock(configMutex_);
    return config_;
  }
  // Changes the configuration under its lock; `change` must do no I/O.
  void updateConfig(const std::function<void(ServeConfig&)>& change) {
    std::lock_guard<std::mutex> lock(configMutex_);
    change(config_);
  }

  // The xAI key that the account's platform settings share with this node (may be empty).
  std::string platformXaiKey() const {
    std::lock_guard<std::mutex> lock(keyMutex_);
    return platformXaiKey_;
  }
  void setPlatformXaiKey(std::string key) {
    std::lock_guard<std::mutex> lock(keyMutex_);
    platformXaiKey_ = std::move(key);
  }

  // Platform link: replaces the shared key under its lock in one step; true when it
  // changed (the platform thread compares and replaces without a gap).
  bool replacePlatformXaiKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(keyMutex_);
    if (platformXaiKey_ == key) return false;
    platformXaiKey_ = key;
    return true;
  }

  // The port the server listens on; 0 before start chose it.
  int port() const { return actualPort_.load(); }

  // ---- Workers that outlive their request, and the chat streams -----------------
  // A worker thread takes a ticket from workers() before it starts and holds it, with
  // sharedWorkers(), for its whole run; it reaches server state only through
  // WorkerTracker::withServer. Text chats register their stop flags in chatStops().
  WorkerTracker& workers() { return *workers_; }
  std::shared_ptr<WorkerTracker> sharedWorkers() { return workers_; }
  StopRegistry& chatStops() { return *chatStops_; }
  // Chat event streams now open (each holds a worker of the HTTP pool).
  std::shared_ptr<std::atomic<std::size_t>> openChatStreams() { return openChatStreams_; }
  // Stops every text chat, refuses new workers and waits up to `limit` for the running
  // ones; true when none is left.
  bool shutDownWorkers(std::chrono::milliseconds limit) {
    chatStops_->stopAll();
    return workers_->shutdown(limit);
  }

 private:
  std::shared_ptr<WorkerTracker> workers_ = std::make_shared<WorkerTracker>(*this);
  std::shared_ptr<StopRegistry> chatStops_ = std::make_shared<StopRegistry>();
  std::shared_ptr<std::atomic<std::size_t>> openChatStreams_ = std::make_shared<std::atomic<std::size_t>>(0);
  // ---- end of the worker block ----------------------------------------------------

  ServerState& state_;
  ServeConfig& config_;
  std::mutex& configMutex_;
  std::mutex& keyMutex_;
  std::string& platformXaiKey_;
  const std::atomic<int>& actualPort_;
};

using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&)>;
// Route number (the server's route table) -> handler. The table keeps the matching
// order whatever order the handlers are added in.
using RouteTable = std::map<int, RouteHandler>;
// Adds the handlers of one route file to the table.
using RouteInstaller = std::function<void(RouteTable&, ServerContext&)>;

}  // namespace deze
