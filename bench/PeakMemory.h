#pragma once
// The process's resident memory, now and at its peak, for benchmarks that report what a
// run costs.

#include <cstdlib>
#include <fstream>
#include <string>

namespace deze::bench {

// Clears the kernel's record of the peak resident set, so the next reading is the peak
// from now on.
inline void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The field of /proc/self/status named `field` (with its colon, e.g. "VmRSS:"), in MiB.
inline double statusMegabytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + field.size()) / 1024.0;
  }
  return 0;
}

inline double peakMemoryMegabytes() { return statusMegabytes("VmHWM:"); }
inline double residentMemoryMegabytes() { return statusMegabytes("VmRSS:"); }

}  // namespace deze::bench
