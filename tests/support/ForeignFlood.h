#pragma once
// Another user of the machine flooding a server on the loopback: one child process per
// kind of flood, each become that user, each holding its connections from loopback
// addresses of its own and opening a new one for each the server closes, until the
// flood is destroyed (or 60 s have passed). The tests and benchmarks run as the
// superuser; each child raises its own open file limit before it becomes the user.

#include <sys/types.h>

#include <chrono>
#include <vector>

#include "files/UniqueFd.h"

namespace deze::test {

enum class FloodKind {
  Silent,    // connections that never send a byte
  SlowHead,  // a head that never ends, a byte now and then
  LongHead,  // 60 KB of a head that never ends
  Churn,     // connections reset as soon as they are made
};

class ForeignFlood {
 public:
  static constexpr uid_t kNobody = 65534;

  // `held`: the connections each child keeps open (or, churning, in the making) at once.
  ForeignFlood(int port, const std::vector<FloodKind>& kinds, uid_t uid = kNobody, int held = 256);
  ~ForeignFlood();
  ForeignFlood(const ForeignFlood&) = delete;
  ForeignFlood& operator=(const ForeignFlood&) = delete;

  // Whether every child has opened its first connections within `wait`.
  bool running(std::chrono::milliseconds wait);

 private:
  std::vector<pid_t> children_;
  UniqueFd ready_;
  UniqueFd hold_;
};

}  // namespace deze::test
