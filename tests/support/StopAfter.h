#pragma once
// Raises a stop flag from another thread after a delay, as a stop request arriving while
// a run is busy; measures how long the run then takes to end.

#include <atomic>
#include <chrono>
#include <thread>

namespace deze::test {

class StopAfter {
 public:
  explicit StopAfter(std::chrono::milliseconds delay)
      : thread_([this, delay] {
          std::this_thread::sleep_for(delay);
          raisedAt_ = std::chrono::steady_clock::now();
          flag.store(true);
        }) {}
  ~StopAfter() {
    if (thread_.joinable()) thread_.join();
  }
  StopAfter(const StopAfter&) = delete;
  StopAfter& operator=(const StopAfter&) = delete;

  // Time from the raise until now; call once the stopped work has returned.
  std::chrono::milliseconds sinceRaised() {
    if (thread_.joinable()) thread_.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - raisedAt_);
  }

  std::atomic<bool> flag{false};

 private:
  std::chrono::steady_clock::time_point raisedAt_;
  std::thread thread_;
};

}  // namespace deze::test
