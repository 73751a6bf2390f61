#pragma once
// The wall clock as the stored records and replies count it.

#include <chrono>
#include <cstdint>

namespace deze {

// Seconds since the Unix epoch.
inline std::int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace deze
