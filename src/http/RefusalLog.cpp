/*
 * warn checks under the mutex whether a second has passed since the last logged line. If not, it
 * counts the call as unlogged; if so, it takes that count and logs outside the lock.
 */
#include "http/RefusalLog.h"

#include <spdlog/spdlog.h>

#include <utility>

namespace deze {

void RefusalLog::warn(const std::string& line) {
  std::size_t quiet = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    if (now < next_) {
      ++quiet_;
      return;
    }
    next_ = now + std::chrono::seconds(1);
    quiet = std::exchange(quiet_, 0);
  }
  if (quiet > 0)
    spdlog::warn("[Server] {} (and {} more {} since the last line)", line, quiet, what_);
  else
    spdlog::warn("[Server] {}", line);
}

}  // namespace deze
