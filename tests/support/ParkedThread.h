#pragma once
// A second thread of the test process that only waits, so a test can name a thread's own
// /proc entries (/proc/<tid>, /proc/<pid>/task/<tid>); joined when it goes out of scope.

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace deze::test {

class ParkedThread {
 public:
  ParkedThread()
      : thread_([this] {
          id_ = static_cast<pid_t>(::syscall(SYS_gettid));
          while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }) {
    while (id_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ParkedThread() {
    done_ = true;
    thread_.join();
  }
  ParkedThread(const ParkedThread&) = delete;
  ParkedThread& operator=(const ParkedThread&) = delete;

  std::string id() const { return std::to_string(id_.load()); }

 private:
  std::atomic<pid_t> id_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace deze::test
