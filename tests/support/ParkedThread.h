#pragma once
// A second thread of the test process that only waits, so a test can name a thread's own
// /proc entries (/proc/<tid>, /proc/<pid>/task/<tid>); released and joined when it goes
// out of scope.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/Eventually.h"

namespace deze::test {

class ParkedThread {
 public:
  // How long the thread waits for its release at most: far longer than any test that
  // holds one, so that a test that never lets it go still ends.
  static constexpr std::chrono::seconds kParkLimit{120};

  ParkedThread() : thread_([this] { park(); }) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kEventuallyLimit, [this] { return id_ != 0; })) {
      released_ = true;
      lock.unlock();
      changed_.notify_all();
      thread_.join();
      throw std::runtime_error("the parked thread did not start within the wait limit");
    }
  }
  ~ParkedThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ParkedThread(const ParkedThread&) = delete;
  ParkedThread& operator=(const ParkedThread&) = delete;

  std::string id() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::to_string(id_);
  }

 private:
  void park() {
    std::unique_lock<std::mutex> lock(mutex_);
    id_ = static_cast<pid_t>(::syscall(SYS_gettid));
    changed_.notify_all();
    if (!changed_.wait_for(lock, kParkLimit, [this] { return released_; }))
      ADD_FAILURE() << "the parked thread was not released within " << kParkLimit.count() << " s";
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  pid_t id_ = 0;
  bool released_ = false;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace deze::test
