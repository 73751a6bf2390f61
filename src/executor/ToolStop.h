#pragma once
// The run's stop flag as the tools see it: a tool that waits (a transfer, a poll, a
// running command) looks at it at least every 100 milliseconds and, once it reads true,
// ends with the stopped answer.

#include <atomic>
#include <chrono>
#include <string>

namespace deze {

// True once `flag` (may be null: never stopped) reads true.
inline bool stopRequested(const std::atomic<bool>* flag) { return flag && flag->load(); }

// The answer of a tool that the run's stop ended: {"error": "stopped: ..."}.
std::string stoppedAnswer();

// Sleeps `duration` in slices of at most 100 ms. False when the flag became true first
// (the sleep then ends within one slice), true when the whole duration passed.
bool sleepUnlessStopped(std::chrono::milliseconds duration, const std::atomic<bool>* flag);

}  // namespace deze
