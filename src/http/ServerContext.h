#pragma once
// What the route files, the chat workers and the platform thread may use of the
// server: its configuration (read as copies under its lock), the chosen port, the
// shutdown flag, the workers that outlive their request and the event streams open.
// None of them needs HttpServer itself, and this header does not bring in the HTTP
// library. What the platform link keeps lives beside it (platform/PlatformState.h);
// what the layers above keep per server is held here through their shutdown steps.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/WorkerTracker.h"
#include "settings/RunSettings.h"

namespace deze {

class ServerContext {
 public:
  // `config` and `port` belong to the server and outlive the context.
  ServerContext(ServeConfig& config, const std::atomic<int>& port) : config_(config), port_(port) {}
  ~ServerContext() { shutDownWorkers(std::chrono::milliseconds(0)); }
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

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

  // The port the server listens on; 0 before start chose it.
  int port() const { return port_.load(); }

  // True from the moment the server begins to stop: the platform thread, relayed runs
  // and the node routes' waits end when they read it.
  const std::atomic<bool>& shuttingDown() const { return shuttingDown_; }
  void setShuttingDown(bool value) {
    {
      std::lock_guard<std::mutex> lock(shutdownMutex_);
      shuttingDown_ = value;
    }
    shutdownChanged_.notify_all();
  }
  // Waits until the server begins to stop (true) or `limit` has passed (false), woken
  // by the stop itself rather than by looking again and again.
  bool waitForShutdown(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(shutdownMutex_);
    return shutdownChanged_.wait_for(lock, limit, [this] { return shuttingDown_.load(); });
  }
  // Waits until the server begins to stop (true) or `done()` holds (false); `done` is
  // looked at again whenever wakeShutdownWaiters() is called.
  bool waitForShutdownOr(const std::function<bool()>& done) const {
    std::unique_lock<std::mutex> lock(shutdownMutex_);
    shutdownChanged_.wait(lock, [&] { return shuttingDown_.load() || done(); });
    return shuttingDown_.load();
  }
  void wakeShutdownWaiters() const {
    { std::lock_guard<std::mutex> lock(shutdownMutex_); }
    shutdownChanged_.notify_all();
  }

  // ---- Workers that outlive their request, and the event streams ---------------
  // A worker thread takes a ticket from workers() before it starts and holds it, with
  // sharedWorkers(), for its whole run; it reaches the server only through
  // WorkerTracker::withServer.
  WorkerTracker& workers() { return *workers_; }
  std::shared_ptr<WorkerTracker> sharedWorkers() { return workers_; }
  // Event streams open or about to open: a route that answers with one holds a count
  // for the stream's life (each holds a worker of the HTTP pool), and a stopping server
  // waits for them to drain.
  std::shared_ptr<std::atomic<std::size_t>> openEventStreams() { return openEventStreams_; }
  // Work that shutDownWorkers does before it waits for the workers (the chats' layer
  // stops its chats there); the step, and what it holds, lives as long as the context.
  // Add steps only while the routes are built, before the server starts.
  void addShutdownStep(std::function<void()> step) { shutdownSteps_.push_back(std::move(step)); }
  // Runs the shutdown steps, refuses new workers and waits up to `limit` for the
  // running ones; true when none is left.
  bool shutDownWorkers(std::chrono::milliseconds limit) {
    for (const auto& step : shutdownSteps_) step();
    return workers_->shutdown(limit);
  }

 private:
  std::shared_ptr<WorkerTracker> workers_ = std::make_shared<WorkerTracker>(*this);
  std::shared_ptr<std::atomic<std::size_t>> openEventStreams_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<std::function<void()>> shutdownSteps_;

  ServeConfig& config_;
  mutable std::mutex configMutex_;
  const std::atomic<int>& port_;
  std::atomic<bool> shuttingDown_{false};
  mutable std::mutex shutdownMutex_;
  mutable std::condition_variable shutdownChanged_;
};

}  // namespace deze
