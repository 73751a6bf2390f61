#pragma once
// The server's stop as a flag and as a descriptor that becomes readable once it is
// raised, so that a worker blocked on a socket waits on both at once instead of waking
// now and then to look at the flag.

#include <atomic>

#include "files/UniqueFd.h"

namespace deze {

class ServerStop {
 public:
  ServerStop();
  ServerStop(const ServerStop&) = delete;
  ServerStop& operator=(const ServerStop&) = delete;

  // Any thread, any number of times.
  void raise();
  bool raised() const { return raised_.load(); }
  // Readable from the first raise on; -1 when no descriptor could be made (the waits
  // then end at their deadlines only).
  int fd() const { return fd_.get(); }

 private:
  std::atomic<bool> raised_{false};
  UniqueFd fd_;
};

}  // namespace deze
