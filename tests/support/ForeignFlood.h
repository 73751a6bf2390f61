#pragma once
// Other users of the machine flooding a server on the loopback: one child process per
// flood client, each become its user, each holding its connections from loopback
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

// One flooding child: what it sends, as whom, and how many connections it keeps open
// (or, churning, in the making) at once.
struct FloodClient {
  FloodKind kind = FloodKind::Silent;
  uid_t uid = 65534;  // nobody
  int held = 256;
};

class ForeignFlood {
 public:
  ForeignFlood(int port, const std::vector<FloodClient>& clients);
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
