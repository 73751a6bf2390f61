/*
 * Waiting tools sleep toward a fixed steady-clock deadline in short slices, reading the stop flag
 * before each slice so a stop cuts the wait short.
 */
#include "executor/ToolStop.h"

#include <algorithm>
#include <thread>

#include "executor/ToolExecutor.h"

namespace deze {
namespace {

constexpr std::chrono::milliseconds kStopCheckSlice{100};

}  // namespace

std::string stoppedAnswer() { return fixedError("stopped: the run was stopped before the tool finished"); }

bool sleepUnlessStopped(std::chrono::milliseconds duration, const std::atomic<bool>* flag) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    // The flag is checked before the deadline, so a flag already true answers false even for a
    // zero duration.
    if (stopRequested(flag)) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(deadline - now, kStopCheckSlice));
  }
}

}  // namespace deze
