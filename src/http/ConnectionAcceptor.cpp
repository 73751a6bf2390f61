#include "http/ConnectionAcceptor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "http/AccessControl.h"
#include "http/ConnectionLoop.h"
#include "http/ReplyWriter.h"
#include "http/SocketIo.h"

namespace deze {

namespace {

// After a failed accept (out of descriptors, say) the listening socket rests this long,
// so that a pending connection the server cannot take does not spin the thread.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};
// Accepts in a row before the refusals draining get their turn.
constexpr int kAcceptsPerRound = 64;
// A refusal's client may go on sending this long (and this much) after the answer, so
// that the close that follows reads as its end rather than a reset.
constexpr std::chrono::milliseconds kRefusalDrainTime{250};
constexpr std::size_t kRefusalDrainBytes = 64 * 1024;

bool isUnspecified(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    sockaddr_in ipv4;
    std::memcpy(&ipv4, &address, sizeof ipv4);
    return ipv4.sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (address.ss_family == AF_INET6) {
    sockaddr_in6 ipv6;
    std::memcpy(&ipv6, &address, sizeof ipv6);
    return IN6_IS_ADDR_UNSPECIFIED(&ipv6.sin6_addr);
  }
  return true;
}

}  // namespace

ConnectionAcceptor::ConnectionAcceptor(UniqueFd listening, const ConnectionLimits& limits, PeerConnectionLimit& peers,
                                       Taker take)
    : listening_(std::move(listening)),
      limits_(limits),
      peers_(peers),
      take_(std::move(take)),
      serverUser_(::geteuid()),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(listening_.get(), reinterpret_cast<sockaddr*>(&bound), &size) == 0) {
    family_ = bound.ss_family;
    if (!isUnspecified(bound)) fixedLocalEnd_ = bound;
  }
  // Polled before each accept, which must never wait: a connection may be gone by then.
  const int flags = ::fcntl(listening_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listening_.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    spdlog::error("[Server] Cannot make the listening socket non-blocking: {}", std::strerror(errno));
  if (!wakeFd_) spdlog::error("[Server] Cannot make the accepting thread's wake-up: {}", std::strerror(errno));
  if (!owners_.ready())
    spdlog::error("[Server] Cannot ask the kernel who a loopback client is: such clients are refused until it can");
}

ConnectionAcceptor::~ConnectionAcceptor() = default;

void ConnectionAcceptor::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_.get(), &one, sizeof one);
}

void ConnectionAcceptor::resume() {
  resumeWanted_ = true;
  wake();
}

void ConnectionAcceptor::stop() {
  stopped_ = true;
  wake();
}

void ConnectionAcceptor::takeWakes() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(wakeFd_.get(), &count, sizeof count);
  if (resumeWanted_.exchange(false)) held_ = false;
}

int ConnectionAcceptor::pollTimeout(Clock::time_point now) const {
  std::optional<Clock::time_point> next;
  if (pausedUntil_ > now) next = pausedUntil_;
  for (const Draining& refusal : draining_) next = next ? std::min(*next, refusal.until) : refusal.until;
  if (!next) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

void ConnectionAcceptor::run() {
  if (!wakeFd_) stopped_ = true;  // no way to stop it: it does not begin
  std::vector<pollfd> polled;
  try {
    while (!stopped_) {
      const Clock::time_point now = Clock::now();
      const bool accepting = !held_ && now >= pausedUntil_;
      polled.clear();
      polled.push_back(pollfd{wakeFd_.get(), POLLIN, 0});
      if (accepting) polled.push_back(pollfd{listening_.get(), POLLIN, 0});
      const std::size_t firstDraining = polled.size();
      for (const Draining& refusal : draining_) polled.push_back(pollfd{refusal.socket.get(), POLLIN, 0});
      const int ready = ::poll(polled.data(), polled.size(), pollTimeout(now));
      if (ready < 0 && errno != EINTR) {
        spdlog::error("[Server] The accepting thread cannot wait for connections: {}", std::strerror(errno));
        break;
      }
      if (polled[0].revents != 0) takeWakes();
      if (stopped_) break;
      if (accepting && polled[1].revents != 0) acceptWaiting();
      serviceDrains(polled, firstDraining, Clock::now());
    }
  } catch (const std::exception& e) {
    spdlog::error("[Server] The accepting thread failed: {}", e.what());
  } catch (...) {
    spdlog::error("[Server] The accepting thread failed");
  }
  draining_.clear();
  listening_.reset();
}

void ConnectionAcceptor::acceptWaiting() {
  for (int round = 0; round < kAcceptsPerRound && !held_ && !stopped_; ++round) {
    sockaddr_storage remote{};
    socklen_t size = sizeof remote;
    const int fd =
        ::accept4(listening_.get(), reinterpret_cast<sockaddr*>(&remote), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      decide(UniqueFd(fd), remote);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    // A connection that ended while it waited, or a signal: the next one is taken.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    acceptFailures_.warn(fmt::format("Cannot accept a connection: {}", std::strerror(errno)));
    pausedUntil_ = Clock::now() + kAcceptRetryPause;
    return;
  }
}

PeerUserAnswer ConnectionAcceptor::loopbackOwner(int socket, const sockaddr_storage& remote) {
  if (fixedLocalEnd_) return owners_.ask(*fixedLocalEnd_, remote);
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &size) != 0) return {};
  return owners_.ask(local, remote);
}

void ConnectionAcceptor::decide(UniqueFd socket, const sockaddr_storage& remote) {
  AdmittedPeer peer;
  peer.address = endpointOf(remote).address;
  // A loopback peer's user, asked of the kernel for this one socket; another machine's
  // peer needs no question. A peer whose user the kernel could not tell may be the
  // server's own user as well as a stranger: it is told to come back.
  std::optional<uid_t> owner;
  if (isLoopbackAddress(peer.address)) {
    const PeerUserAnswer answer = loopbackOwner(socket.get(), remote);
    if (!answer.asked) {
      return refuse(std::move(socket), unaskedRefusals_,
                    fmt::format("Refused a connection from {}: the kernel could not tell its user", peer.address));
    }
    owner = answer.owner;
  }
  peer.serverUser = owner && *owner == serverUser_;
  if (!peer.serverUser) {
    // Any other peer is counted from now until the connection closes: by its user, or by
    // its address. The kernel hands out the lowest free descriptor, so a number at the
    // ceiling means that many are open: the rest are kept for the server's own user.
    const int ceiling = limits_.foreignDescriptorCeiling;
    if (ceiling > 0 && socket.get() >= ceiling) {
      return refuse(std::move(socket), descriptorRefusals_,
                    fmt::format("Refused a connection from {}: descriptors kept for the server's own user",
                                peer.address));
    }
    peer.key = peerLimitKey(peer.address, owner);
    if (!takePeerPlace(peer.place, peers_, peer.key, limits_.maxConnectionsPerRemotePeer)) {
      return refuse(std::move(socket), peerRefusals_,
                    fmt::format("Refused a connection from {} ({}): {} already open", peer.address, peer.key,
                                limits_.maxConnectionsPerRemotePeer));
    }
  }
  const int yes = 1;  // chat frames are small writes
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  if (!take_(AcceptedConnection{std::move(socket), std::move(peer), Clock::now()})) held_ = true;
}

// Answered 503 and ended; what the client sent already is read, so that the close is
// not taken for a reset that would cost the client the answer, and what it still sends
// is read for a moment, while few refusals are draining.
void ConnectionAcceptor::refuse(UniqueFd socket, RefusalLog& log, const std::string& line) {
  log.warn(line);
  static const std::string answer = closingAnswer(503);
  if (::send(socket.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) return;
  ::shutdown(socket.get(), SHUT_WR);
  Draining refusal{std::move(socket), Clock::now() + kRefusalDrainTime};
  if (readWhatCame(refusal) == Input::Ended || draining_.size() >= limits_.maxRefusalsDraining) return;
  draining_.push_back(std::move(refusal));
}

ConnectionAcceptor::Input ConnectionAcceptor::readWhatCame(Draining& refusal) {
  std::array<char, 16 * 1024> scratch;
  for (;;) {
    const ssize_t got = ::recv(refusal.socket.get(), scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (got > 0) {
      refusal.read += static_cast<std::size_t>(got);
      if (refusal.read >= kRefusalDrainBytes) return Input::Ended;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Input::Open : Input::Ended;
  }
}

void ConnectionAcceptor::serviceDrains(const std::vector<pollfd>& polled, std::size_t first, Clock::time_point now) {
  // From the back, so that the refusal moved into an ended one's place is one already seen.
  for (std::size_t i = polled.size(); i > first; --i) {
    const std::size_t index = i - 1 - first;
    if (index >= draining_.size()) continue;
    Draining& refusal = draining_[index];
    const bool ended = (polled[i - 1].revents != 0 && readWhatCame(refusal) == Input::Ended) || now >= refusal.until;
    if (!ended) continue;
    refusal = std::move(draining_.back());
    draining_.pop_back();
  }
}

}  // namespace deze
