/*
 * Client-side TCP helper. The constructor keeps the socket only after a successful connect, so the
 * other methods see an empty descriptor when connecting failed. receive polls, reads without
 * blocking, and sets peerClosed_ on end of stream or a hard error. closedWithin repeats receive in
 * slices of at most 50 ms until that flag is set or time runs out. serverHasTakenUp reads the
 * kernel's IPv4 TCP table to see whether unread bytes remain at the server's end of each client
 * connection.
 */
#include "support/RawConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace deze::test {

RawConnection::RawConnection(int port, const std::string& address) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  // Any text that is not a dotted IPv4 address leaves the object unconnected.
  if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return;
  fd_ = std::move(fd);
}

void RawConnection::setSendTimeout(std::chrono::milliseconds timeout) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  // For example, 1500 ms becomes 1 s and 500000 µs.
  timeval value{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer show up as an error rather than SIGPIPE. An interrupted
    // send is retried, a partial send advances the view, and a send timeout returns false.
    const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string RawConnection::receive(std::chrono::milliseconds timeout, std::size_t maxBytes) {
  // Once the peer has closed, later calls return at once.
  if (!fd_ || peerClosed_) return "";
  pollfd waiter{fd_.get(), POLLIN, 0};
  // A poll timeout or poll error returns "" without marking the peer closed.
  if (::poll(&waiter, 1, static_cast<int>(timeout.count())) <= 0) return "";
  std::vector<char> buffer(maxBytes);
  // poll has already reported data, so the read does not block. EAGAIN and EINTR are not taken as
  // a close.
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
  // For example, a wait of 120 ms polls for 50, 50 and then about 20 ms.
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
  // There is only one receive, of at most 4096 bytes, so an answer that arrives in pieces is cut
  // to its first piece.
  return connection.receive(timeout, 4096);
}

namespace {

// The local port of a connected socket, -1 when it has none.
int localPortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

// The port of an endpoint of /proc/net/tcp ("0100007F:1F90"), -1 when it is not one.
int tcpTablePort(const std::string& endpoint) {
  const std::size_t colon = endpoint.find(':');
  if (colon == std::string::npos || colon + 1 >= endpoint.size()) return -1;
  // The port half of the endpoint is hexadecimal.
  return static_cast<int>(std::stoul(endpoint.substr(colon + 1), nullptr, 16));
}

}  // namespace

bool serverHasTakenUp(int port, const std::vector<std::unique_ptr<RawConnection>>& clients) {
  // The unread bytes at the server's end of each connection to `port`, by client port.
  std::map<int, unsigned long> unread;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    // The fifth field holds the transmit and receive queues, separated by a colon. The count after
    // the colon is what the server has not yet read.
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    const std::size_t colon = queues.find(':');
    if (tcpTablePort(local) != port || colon == std::string::npos) continue;
    // The key is the remote port of the server-side socket, which is the client's local port. Rows
    // for the listening socket also match but key port 0.
    unread[tcpTablePort(remote)] = std::stoul(queues.substr(colon + 1), nullptr, 16);
  }
  return std::all_of(clients.begin(), clients.end(), [&unread](const std::unique_ptr<RawConnection>& client) {
    const auto entry = unread.find(localPortOf(client->fd()));
    // A client with no row counts as dealt with, as does an unconnected client, since localPortOf
    // gives -1 for it.
    return entry == unread.end() || entry->second == 0;
  });
}

}  // namespace deze::test
