#include "support/RawConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace deze::test {

RawConnection::RawConnection(int port, const std::string& address) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return;
  fd_ = std::move(fd);
}

void RawConnection::setSendTimeout(std::chrono::milliseconds timeout) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval value{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string RawConnection::receive(std::chrono::milliseconds timeout, std::size_t maxBytes) {
  if (!fd_ || peerClosed_) return "";
  pollfd waiter{fd_.get(), POLLIN, 0};
  if (::poll(&waiter, 1, static_cast<int>(timeout.count())) <= 0) return "";
  std::vector<char> buffer(maxBytes);
  const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) peerClosed_ = true;
  return got > 0 ? std::string(buffer.data(), static_cast<std::size_t>(got)) : "";
}

void RawConnection::closeSending() {
  if (fd_) ::shutdown(fd_.get(), SHUT_WR);
}

void RawConnection::reset() {
  if (!fd_) return;
  const linger abort{1, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  fd_.reset();
}

bool RawConnection::closedWithin(std::chrono::milliseconds wait, std::string* received) {
  const auto giveUp = std::chrono::steady_clock::now() + wait;
  while (!peerClosed_ && std::chrono::steady_clock::now() < giveUp) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
    const std::string piece = receive(std::min(left, std::chrono::milliseconds(50)));
    if (received) *received += piece;
  }
  return peerClosed_;
}

std::string rawExchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
  RawConnection connection(port);
  if (!connection.connected() || !connection.send(request)) return "";
  return connection.receive(timeout, 4096);
}

}  // namespace deze::test
