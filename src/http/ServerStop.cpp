#include "http/ServerStop.h"

#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace deze {

ServerStop::ServerStop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_) spdlog::warn("[Server] No stop descriptor for the workers: {}", std::strerror(errno));
}

void ServerStop::raise() {
  if (raised_.exchange(true) || !fd_) return;
  // Never read back: the descriptor stays readable for every later wait.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(fd_.get(), &one, sizeof one);
}

}  // namespace deze
