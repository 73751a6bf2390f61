#pragma once
// The worker pool of the server: it grows with the requests being served (up to a bound),
// so that slow clients and open chat streams cannot take every worker, and shrinks back
// once they are gone. Idle connections hold no worker (ConnectionLoop.h).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace deze {

// A pool that starts a thread whenever a task arrives and every thread is busy, up to
// `maxThreads`; beyond that tasks wait for a free thread. A thread beyond the first
// `initialThreads` that has waited `idleTime` for a task ends, so after a burst the pool
// returns to `initialThreads`. The default idle time outlasts the pauses of a client that
// keeps coming back (a page polling every few seconds, a chat's next turn) so that such a
// client does not start a thread per request, yet frees the threads of a burst (each with
// its stack) within a minute.
class ElasticThreadPool {
 public:
  static constexpr std::chrono::milliseconds kDefaultIdleTime = std::chrono::seconds(30);

  ElasticThreadPool(std::size_t initialThreads, std::size_t maxThreads,
                    std::chrono::milliseconds idleTime = kDefaultIdleTime);
  ~ElasticThreadPool();
  void enqueue(std::function<void()> fn);
  void shutdown();

  // The threads running now, busy or idle.
  std::size_t threadCount();

 private:
  void startThread();  // with mutex_ held
  void work();
  // Whether the calling thread, idle for idleTime_, should end: it then hands its handle
  // to retired_ for joining. With mutex_ held.
  bool retireIfSpare();

  const std::size_t minThreads_;
  const std::size_t maxThreads_;
  const std::chrono::milliseconds idleTime_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> retired_;  // ended or ending, not yet joined
  std::size_t idle_ = 0;
  bool shuttingDown_ = false;
};

}  // namespace deze
