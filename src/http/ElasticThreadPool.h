#pragma once
// The worker pool of the server: it grows with the open connections (up to a bound), so
// that slow or stalled clients and open chat streams cannot take every worker.

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace deze {

// A pool that starts a thread whenever a task arrives and every thread is busy, up to
// `maxThreads`; beyond that tasks wait for a free thread.
class ElasticThreadPool : public httplib::TaskQueue {
 public:
  ElasticThreadPool(std::size_t initialThreads, std::size_t maxThreads);
  ~ElasticThreadPool() override;
  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

 private:
  void startThread();  // with mutex_ held
  void work();

  const std::size_t maxThreads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool shuttingDown_ = false;
};

}  // namespace deze
