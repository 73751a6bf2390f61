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
                                       Taker take, std::size_t lanes)
    : listening_(std::move(listening)),
      limits_(limits),
      peers_(peers),
      take_(std::move(take)),
      serverUser_(::geteuid()) {
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(listening_.get(), reinterpret_cast<sockaddr*>(&bound), &size) == 0) {
    family_ = bound.ss_family;
    if (!isUnspecified(bound)) fixedLocalEnd_ = bound;
  }
  // Polled before each accept, which must never wait: a connection may be gone by then,
  // or taken by another lane.
  const int flags = ::fcntl(listening_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listening_.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    spdlog::error("[Server] Cannot make the listening socket non-blocking: {}", std::strerror(errno));
  for (std::size_t i = 0; i < std::max<std::size_t>(1, lanes); ++i) {
    auto lane = std::make_unique<Lane>();
    lane->wakeFd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!lane->wakeFd) spdlog::error("[Server] Cannot make an accepting thread's wake-up: {}", std::strerror(errno));
    if (!lane->owners.ready())
      spdlog::error("[Server] Cannot ask the kernel who a loopback client is: such clients are refused until it can");
    lanes_.push_back(std::move(lane));
  }
}

ConnectionAcceptor::~ConnectionAcceptor() = default;

void ConnectionAcceptor::wake(Lane& lane) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(lane.wakeFd.get(), &one, sizeof one);
}

void ConnectionAcceptor::resume() {
  for (auto& lane : lanes_) {
    lane->resumeWanted = true;
    wake(*lane);
  }
}

void ConnectionAcceptor::stop() {
  stopped_ = true;
  for (auto& lane : lanes_) wake(*lane);
}

void ConnectionAcceptor::takeWakes(Lane& lane) {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(lane.wakeFd.get(), &count, sizeof count);
  if (lane.resumeWanted.exchange(false)) lane.held = false;
}

int ConnectionAcceptor::pollTimeout(const Lane& lane, Clock::time_point now) {
  std::optional<Clock::time_point> next;
  if (lane.pausedUntil > now) next = lane.pausedUntil;
  for (const Draining& refusal : lane.draining) next = next ? std::min(*next, refusal.until) : refusal.until;
  if (!next) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

void ConnectionAcceptor::run(std::size_t index) {
  if (index >= lanes_.size()) return;
  Lane& lane = *lanes_[index];
  try {
    if (lane.wakeFd) serve(lane);  // without a way to stop it, a lane does not begin
  } catch (const std::exception& e) {
    spdlog::error("[Server] An accepting thread failed: {}", e.what());
  } catch (...) {
    spdlog::error("[Server] An accepting thread failed");
  }
  lane.draining.clear();
}

void ConnectionAcceptor::serve(Lane& lane) {
  std::vector<pollfd> polled;
  while (!stopped_) {
    const Clock::time_point now = Clock::now();
    const bool accepting = !lane.held && now >= lane.pausedUntil;
    polled.clear();
    polled.push_back(pollfd{lane.wakeFd.get(), POLLIN, 0});
    if (accepting) polled.push_back(pollfd{listening_.get(), POLLIN, 0});
    const std::size_t firstDraining = polled.size();
    for (const Draining& refusal : lane.draining) polled.push_back(pollfd{refusal.socket.get(), POLLIN, 0});
    const int ready = ::poll(polled.data(), polled.size(), pollTimeout(lane, now));
    if (ready < 0 && errno != EINTR) {
      spdlog::error("[Server] An accepting thread cannot wait for connections: {}", std::strerror(errno));
      return;
    }
    if (polled[0].revents != 0) takeWakes(lane);
    if (stopped_) return;
    if (accepting && polled[1].revents != 0) acceptWaiting(lane);
    serviceDrains(lane, polled, firstDraining, Clock::now());
  }
}

void ConnectionAcceptor::acceptWaiting(Lane& lane) {
  for (int round = 0; round < kAcceptsPerRound && !lane.held && !stopped_; ++round) {
    sockaddr_storage remote{};
    socklen_t size = sizeof remote;
    const int fd =
        ::accept4(listening_.get(), reinterpret_cast<sockaddr*>(&remote), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      decide(lane, UniqueFd(fd), remote);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    // A connection that ended while it waited, or a signal: the next one is taken.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    acceptFailures_.warn(fmt::format("Cannot accept a connection: {}", std::strerror(errno)));
    lane.pausedUntil = Clock::now() + kAcceptRetryPause;
    return;
  }
}

PeerUserAnswer ConnectionAcceptor::loopbackOwner(Lane& lane, int socket, const sockaddr_storage& remote) {
  if (fixedLocalEnd_) return lane.owners.ask(*fixedLocalEnd_, remote);
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &size) != 0) return {};
  return lane.owners.ask(local, remote);
}

void ConnectionAcceptor::decide(Lane& lane, UniqueFd socket, const sockaddr_storage& remote) {
  AdmittedPeer peer;
  peer.address = endpointOf(remote).address;
  // A loopback peer's user, asked of the kernel for this one socket; another machine's
  // peer needs no question. A peer whose user the kernel could not tell may be the
  // server's own user as well as a stranger: it is told to come back.
  std::optional<uid_t> owner;
  if (isLoopbackAddress(peer.address)) {
    const PeerUserAnswer answer = loopbackOwner(lane, socket.get(), remote);
    if (!answer.asked) {
      return refuse(lane, std::move(socket), unaskedRefusals_,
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
      return refuse(lane, std::move(socket), descriptorRefusals_,
                    fmt::format("Refused a connection from {}: descriptors kept for the server's own user",
                                peer.address));
    }
    peer.key = peerLimitKey(peer.address, owner);
    if (!takePeerPlace(peer.place, peers_, peer.key, limits_.maxConnectionsPerRemotePeer)) {
      return refuse(lane, std::move(socket), peerRefusals_,
                    fmt::format("Refused a connection from {} ({}): {} already open", peer.address, peer.key,
                                limits_.maxConnectionsPerRemotePeer));
    }
  }
  const int yes = 1;  // chat frames are small writes
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  if (!take_(AcceptedConnection{std::move(socket), std::move(peer), Clock::now()})) lane.held = true;
}

// Answered 503 and ended; what the client sent already is read, so that the close is
// not taken for a reset that would cost the client the answer, and what it still sends
// is read for a moment, while few refusals are draining.
void ConnectionAcceptor::refuse(Lane& lane, UniqueFd socket, RefusalLog& log, const std::string& line) {
  log.warn(line);
  static const std::string answer = closingAnswer(503);
  if (::send(socket.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) return;
  ::shutdown(socket.get(), SHUT_WR);
  Draining refusal{std::move(socket), Clock::now() + kRefusalDrainTime};
  // The lanes share the bound between them.
  const std::size_t most = std::max<std::size_t>(1, limits_.maxRefusalsDraining / lanes_.size());
  if (readWhatCame(refusal) == Input::Ended || lane.draining.size() >= most) return;
  lane.draining.push_back(std::move(refusal));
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

void ConnectionAcceptor::serviceDrains(Lane& lane, const std::vector<pollfd>& polled, std::size_t first,
                                       Clock::time_point now) {
  // From the back, so that the refusal moved into an ended one's place is one already seen.
  std::vector<Draining>& draining = lane.draining;
  for (std::size_t i = polled.size(); i > first; --i) {
    const std::size_t index = i - 1 - first;
    if (index >= draining.size()) continue;
    Draining& refusal = draining[index];
    const bool ended = (polled[i - 1].revents != 0 && readWhatCame(refusal) == Input::Ended) || now >= refusal.until;
    if (!ended) continue;
    refusal = std::move(draining.back());
    draining.pop_back();
  }
}

}  // namespace deze
