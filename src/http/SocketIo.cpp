#include "http/SocketIo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace deze {

namespace {

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Milliseconds left until `deadline`, rounded up, so that a wait never ends just short
// of it; 0 once it has passed.
int millisecondsUntil(SocketIo::Clock::time_point deadline) {
  const auto left = deadline - SocketIo::Clock::now();
  if (left <= SocketIo::Clock::duration::zero()) return 0;
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(millis, INT32_MAX));
}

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

SocketIo::SocketIo(int fd, const ServerStop& stop, std::chrono::milliseconds writeTimeout)
    : fd_(fd), stop_(stop), writeTimeout_(writeTimeout) {}

bool SocketIo::waitFor(short events, Clock::time_point deadline, Stopping stopping) const {
  const bool watchStop = stopping == Stopping::GiveUp && stop_.fd() >= 0;
  for (;;) {
    if (stopping == Stopping::GiveUp && stop_.raised()) return false;
    const int wait = millisecondsUntil(deadline);
    if (wait == 0) return false;
    std::array<pollfd, 2> entries{pollfd{fd_, events, 0}, pollfd{stop_.fd(), POLLIN, 0}};
    const int rc = ::poll(entries.data(), watchStop ? 2 : 1, wait);
    if (rc < 0 && errno != EINTR) return false;
    if (rc > 0 && entries[0].revents != 0) return true;
    // Else the stop (seen at the top), a time-out (seen at the top) or a signal.
  }
}

ssize_t SocketIo::receiveNow(char* data, std::size_t size) {
  // Each read takes only what has arrived, so that no read waits past its deadline.
  ssize_t got;
  do {
    got = ::recv(fd_, data, size, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  return got;
}

ssize_t SocketIo::readSome(char* data, std::size_t size) {
  // What has arrived is taken at once; only an empty socket is waited for (one system
  // call instead of two for a body that is already there).
  for (;;) {
    if (stop_.raised()) return -1;
    const ssize_t got = receiveNow(data, size);
    if (got >= 0) return got;
    if (!wouldBlock()) return -1;
    if (!waitFor(POLLIN, readDeadline_, Stopping::GiveUp)) return -1;
  }
}

bool SocketIo::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // Only what fits now: a blocking send of the rest would wait for a client that has
    // stopped reading past every time-out. Room is waited for only when there is none
    // (an event stream's small frames nearly always fit at once).
    ssize_t sent;
    do {
      sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && wouldBlock()) {
      if (!waitFor(POLLOUT, Clock::now() + writeTimeout_, Stopping::KeepGoing)) return false;
      continue;
    }
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool SocketIo::peerHasLeft() const {
  // Only a reset or a hang-up counts: a client that shut down its sending side after
  // the request (the end of its input) still reads the answer.
  pollfd entry{fd_, 0, 0};
  if (::poll(&entry, 1, 0) <= 0) return false;
  return (entry.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace deze
