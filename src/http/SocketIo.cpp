#include "http/SocketIo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace deze {

namespace {

// How often a blocked read or write looks whether the server is stopping.
constexpr std::chrono::milliseconds kStopCheckInterval{100};
// A connection closed with a request body unread is drained this long (and this much).
constexpr std::chrono::milliseconds kDrainTime{500};
constexpr std::size_t kDrainBytes = 1024 * 1024;

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

SocketEndpoint endpointOf(const sockaddr_storage& address) {
  SocketEndpoint endpoint;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    endpoint.port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    endpoint.port = ntohs(v6.sin6_port);
  }
  endpoint.address = text;
  return endpoint;
}

SocketEndpoint localEndpointOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return endpointOf(address);
}

SocketIo::SocketIo(UniqueFd fd, const std::atomic<bool>& stopping, std::chrono::milliseconds writeTimeout)
    : fd_(std::move(fd)), stopping_(stopping), writeTimeout_(writeTimeout) {}

bool SocketIo::waitFor(short events, Clock::time_point deadline, Stopping stopping) const {
  for (;;) {
    if (stopping == Stopping::GiveUp && stopping_.load()) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const auto slice = std::min(kStopCheckInterval, left + std::chrono::milliseconds(1));
    pollfd entry{fd_.get(), events, 0};
    const int rc = ::poll(&entry, 1, static_cast<int>(slice.count()));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

ssize_t SocketIo::receiveNow(char* data, std::size_t size) {
  // The accepted socket blocks; each read takes only what has arrived, so that no read
  // waits past its deadline.
  ssize_t got;
  do {
    got = ::recv(fd_.get(), data, size, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  return got;
}

bool SocketIo::waitReadable(Clock::time_point deadline) const {
  return waitFor(POLLIN, deadline, Stopping::GiveUp);
}

ssize_t SocketIo::readSome(char* data, std::size_t size) {
  for (;;) {
    if (!waitFor(POLLIN, readDeadline_, Stopping::GiveUp)) return -1;
    const ssize_t got = receiveNow(data, size);
    if (got >= 0) return got;
    if (!wouldBlock()) return -1;
  }
}

bool SocketIo::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!waitFor(POLLOUT, Clock::now() + writeTimeout_, Stopping::KeepGoing)) return false;
    // Only what fits now: a blocking send of the rest would wait for a client that has
    // stopped reading past every time-out.
    ssize_t sent;
    do {
      sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && wouldBlock()) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool SocketIo::peerHasLeft() const {
  // Only a reset or a hang-up counts: a client that shut down its sending side after
  // the request (the end of its input) still reads the answer.
  pollfd entry{fd_.get(), 0, 0};
  if (::poll(&entry, 1, 0) <= 0) return false;
  return (entry.revents & (POLLHUP | POLLERR)) != 0;
}

void SocketIo::closeAfterDrain() {
  ::shutdown(fd_.get(), SHUT_WR);
  const auto deadline = Clock::now() + kDrainTime;
  std::array<char, 16 * 1024> sink{};
  std::size_t drained = 0;
  while (drained < kDrainBytes && waitFor(POLLIN, deadline, Stopping::KeepGoing)) {
    const ssize_t got = receiveNow(sink.data(), sink.size());
    if (got < 0 && wouldBlock()) continue;
    if (got <= 0) break;
    drained += static_cast<std::size_t>(got);
  }
}

}  // namespace deze
