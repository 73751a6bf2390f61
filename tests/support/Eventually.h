#pragma once
// The bounded wait of the tests and benchmarks: a state is waited for, never a fixed time.

#include <chrono>
#include <functional>
#include <thread>

namespace deze::test {

// How long eventually() waits for a state before it gives up.
inline constexpr std::chrono::milliseconds kEventuallyLimit{10000};

// Whether `reached` became true within `limit`, looked at every few milliseconds.
inline bool eventually(const std::function<bool()>& reached, std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reached()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace deze::test
