#pragma once
// Wall time of one step of a benchmark, for the figures it reports beside its own timing.

#include <chrono>

namespace deze::bench {

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace deze::bench
