#pragma once
// Sums of counters that must never wrap: a total that reached the largest value stays
// there instead of starting again from a small one.

#include <atomic>
#include <cstdint>
#include <limits>

namespace deze {

inline constexpr std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Adds `amount` to `counter` in one atomic step, stopping at the largest value.
inline void saturatingAddTo(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
  std::uint64_t now = counter.load();
  while (!counter.compare_exchange_weak(now, saturatingAdd(now, amount))) {
  }
}

}  // namespace deze
