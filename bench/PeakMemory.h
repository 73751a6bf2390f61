#pragma once
// The process's peak resident memory, for benchmarks that report what a run costs.

#include <cstdlib>
#include <fstream>
#include <string>

namespace deze::bench {

// Clears the kernel's record of the peak resident set, so the next reading is the peak
// from now on.
inline void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline double peakMemoryMegabytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

}  // namespace deze::bench
