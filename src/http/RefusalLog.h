#pragma once
// Refusals logged at most a line a second for each kind: a peer without the access
// token can be refused thousands of times a second, and a line for each would fill the
// log. A refusal a second or more after the last line is logged as it is, with the
// number of those of its kind that went unlogged since that line.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>

namespace deze {

class RefusalLog {
 public:
  // `what` names the refusals counted, as in "(and 12 more <what> since the last line)".
  explicit RefusalLog(std::string what) : what_(std::move(what)) {}

  // Logs `line` as a warning, unless a line of this log went out less than a second ago.
  void warn(const std::string& line);

 private:
  using Clock = std::chrono::steady_clock;

  const std::string what_;
  std::mutex mutex_;
  Clock::time_point next_{};
  std::size_t quiet_ = 0;
};

}  // namespace deze
