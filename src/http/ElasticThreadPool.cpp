#include "http/ElasticThreadPool.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace deze {

namespace {

void joinAll(std::vector<std::thread>& threads) {
  for (auto& thread : threads)
    if (thread.joinable()) thread.join();
}

}  // namespace

ElasticThreadPool::ElasticThreadPool(std::size_t initialThreads, std::size_t maxThreads,
                                     std::chrono::milliseconds idleTime)
    : minThreads_(std::min(initialThreads, std::max<std::size_t>(1, maxThreads))),
      maxThreads_(std::max<std::size_t>(1, maxThreads)),
      idleTime_(idleTime) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < minThreads_; ++i) startThread();
}

ElasticThreadPool::~ElasticThreadPool() { shutdown(); }

void ElasticThreadPool::enqueue(std::function<void()> fn) {
  std::vector<std::thread> retired;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shuttingDown_) return;
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && threads_.size() < maxThreads_) startThread();
    retired.swap(retired_);
  }
  wake_.notify_one();
  // Outside the lock, so that no worker waits for it while a retired thread ends (it
  // returns right after handing itself over, so these joins are short).
  joinAll(retired);
}

void ElasticThreadPool::shutdown() {
  std::vector<std::thread> threads;
  std::vector<std::thread> retired;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shuttingDown_ = true;
    threads.swap(threads_);
    retired.swap(retired_);
  }
  wake_.notify_all();
  joinAll(threads);
  // No thread retires once shutting down (it is no longer among threads_), so these
  // are all there will be.
  joinAll(retired);
}

std::size_t ElasticThreadPool::threadCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

void ElasticThreadPool::startThread() {
  try {
    threads_.emplace_back([this] { work(); });
  } catch (const std::system_error& e) {
    // Out of threads: the task waits for a running one.
    spdlog::warn("[Server] Could not start another worker thread: {}", e.what());
  }
}

void ElasticThreadPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woken = wake_.wait_for(lock, idleTime_, [this] { return shuttingDown_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) {
      if (shuttingDown_) return;  // with nothing left
      if (!woken && retireIfSpare()) return;
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the task holds goes before the lock is taken again
    lock.lock();
  }
}

bool ElasticThreadPool::retireIfSpare() {
  if (threads_.size() <= minThreads_) return false;
  const auto self = std::find_if(threads_.begin(), threads_.end(),
                                 [](const std::thread& thread) { return thread.get_id() == std::this_thread::get_id(); });
  if (self == threads_.end()) return false;
  retired_.push_back(std::move(*self));
  threads_.erase(self);
  return true;
}

}  // namespace deze
