/*
 * Checks that PeerUserQuery finds which local user owns the client end of a loopback TCP
 * connection, given the accepted socket's own and peer addresses. Helpers build socket addresses,
 * listen on a kernel-chosen port, connect, and accept with a time-out. peerUserOfSocket reads both
 * ends of an accepted socket and asks the query. The tests cover every family mix of client and
 * listener, a client forked to run as another user, and clients that closed or never existed.
 */
#include "http/PeerUser.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "files/UniqueFd.h"

namespace deze {
namespace {

constexpr uid_t kNobody = 65534;
constexpr int kWaitMs = 5000;

sockaddr_storage socketAddress(const char* address, std::uint16_t port) {
  sockaddr_storage storage{};
  if (std::strchr(address, ':') != nullptr) {
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
    ipv6->sin6_family = AF_INET6;
    ipv6->sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, address, &ipv6->sin6_addr), 1) << address;
  } else {
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, address, &ipv4->sin_addr), 1) << address;
  }
  return storage;
}

// bind and connect need the length of the family's own structure, not of the whole
// sockaddr_storage.
socklen_t sizeOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

struct Listener {
  UniqueFd fd;
  std::uint16_t port = 0;
};

// Port 0 lets the kernel choose a free port, which getsockname reads back. If the socket fails,
// its empty fd is returned; if bind or listen fails, a default Listener with an empty fd is
// returned.
Listener listenOn(const char* address) {
  sockaddr_storage bound = socketAddress(address, 0);
  Listener listener{UniqueFd(::socket(bound.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  if (!listener.fd) return listener;
  if (::bind(listener.fd.get(), reinterpret_cast<sockaddr*>(&bound), sizeOf(bound)) != 0 ||
      ::listen(listener.fd.get(), 4) != 0)
    return {};
  // getsockname overwrites bound with the address actually given, including the chosen port.
  socklen_t size = sizeof bound;
  ::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&bound), &size);
  listener.port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return listener;
}

UniqueFd connectTo(const char* address, std::uint16_t port) {
  const sockaddr_storage target = socketAddress(address, port);
  UniqueFd fd(::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A failed connect also yields an empty fd, so callers test one value for both a failed socket
  // and a failed connect.
  if (fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeOf(target)) != 0) return {};
  return fd;
}

// The owner of the client's socket of a connected socket, from its own two ends;
// nothing when they cannot be read or no such socket is found.
std::optional<uid_t> peerUserOfSocket(int connectedFd) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t localSize = sizeof local;
  socklen_t remoteSize = sizeof remote;
  // Local is the listener's side and remote the client's, passed to the query in that order. If
  // either call fails, nothing is returned and no question is asked.
  if (::getsockname(connectedFd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
      ::getpeername(connectedFd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0)
    return std::nullopt;
  PeerUserQuery query;
  const PeerUserAnswer answer = query.ask(local, remote);
  // A kernel that cannot be asked fails the test, which is a different outcome from an answer that
  // finds no owner.
  EXPECT_TRUE(answer.asked) << "the kernel could not be asked";
  return answer.owner;
}

// Waits up to kWaitMs for the listener to become readable, so a lost connection fails the test
// instead of blocking accept forever.
UniqueFd acceptWithin(const Listener& listener) {
  pollfd ready{listener.fd.get(), POLLIN, 0};
  if (::poll(&ready, 1, kWaitMs) != 1) {
    ADD_FAILURE() << "no connection arrived within " << kWaitMs << " ms";
    return {};
  }
  return UniqueFd(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

struct Route {
  const char* listenAddress;
  const char* clientAddress;  // what the client connects to
};

// Every mix of families a loopback client and the server's listener can have.
const Route kRoutes[] = {
    {"127.0.0.1", "127.0.0.1"},
    {"::1", "::1"},
    {"::ffff:127.0.0.1", "127.0.0.1"},  // an IPv4 client of an IPv6 listener
    {"127.0.0.1", "::ffff:127.0.0.1"},  // an IPv6 client of an IPv4 listener
};

// The client runs as the test's own user, so its owner must equal the effective uid whichever
// family each side uses.
TEST(PeerUserTest, SameUserClientIsFoundOverEveryFamily) {
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(fmt::format("{} -> {}", route.clientAddress, route.listenAddress));
    const Listener listener = listenOn(route.listenAddress);
    ASSERT_TRUE(listener.fd) << std::strerror(errno);
    const UniqueFd client = connectTo(route.clientAddress, listener.port);
    ASSERT_TRUE(client) << std::strerror(errno);
    const UniqueFd accepted = acceptWithin(listener);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(peerUserOfSocket(accepted.get()), geteuid());
  }
}

// A child that becomes `uid`, connects and holds its socket open until the server closes.
pid_t connectAsUser(uid_t uid, const char* address, std::uint16_t port) {
  // The parent gets the child's pid, or -1 if fork fails, and returns at once; only the child goes
  // on.
  const pid_t child = ::fork();
  if (child != 0) return child;
  ::alarm(20);  // never outlives a broken test
  // setgid comes first because, once the uid is dropped, the process can no longer change its
  // group. Exit codes 2 and 3 tell a failed switch apart from a failed connect.
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
  const UniqueFd fd = connectTo(address, port);
  if (!fd) ::_exit(3);
  char byte = 0;
  // Reads until the server side closes or fails, so the socket stays open and owned by this
  // process while the parent asks.
  while (::read(fd.get(), &byte, 1) > 0) {
  }
  ::_exit(0);
}

// Polls every 10 ms for up to kWaitMs. A child still running is killed and reaped, and -1 stands
// for that case or for a child that did not exit normally.
int exitStatusWithin(pid_t child) {
  for (int waited = 0; waited < kWaitMs; waited += 10) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::usleep(10'000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ADD_FAILURE() << "the client process did not end within " << kWaitMs << " ms";
  return -1;
}

TEST(PeerUserTest, ClientOfAnotherUserIsFoundAsThatUser) {
  // Only root can make the child become kNobody.
  ASSERT_EQ(geteuid(), 0u) << "the tests run as root, so that a child can become another user";
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(fmt::format("{} -> {}", route.clientAddress, route.listenAddress));
    const Listener listener = listenOn(route.listenAddress);
    ASSERT_TRUE(listener.fd) << std::strerror(errno);
    const pid_t child = connectAsUser(kNobody, route.clientAddress, listener.port);
    ASSERT_GT(child, 0);
    {
      const UniqueFd accepted = acceptWithin(listener);
      EXPECT_TRUE(accepted);
      if (accepted) {
        EXPECT_EQ(peerUserOfSocket(accepted.get()), kNobody);
      }
    }
    EXPECT_EQ(exitStatusWithin(child), 0);
  }
}

TEST(PeerUserTest, ClosedOrUnknownClientIsNotFound) {
  const Listener listener = listenOn("127.0.0.1");
  ASSERT_TRUE(listener.fd);
  UniqueFd client = connectTo("127.0.0.1", listener.port);
  ASSERT_TRUE(client);
  const UniqueFd accepted = acceptWithin(listener);
  ASSERT_TRUE(accepted);
  ASSERT_EQ(peerUserOfSocket(accepted.get()), geteuid());
  client.reset();  // its socket now belongs to no process, whatever state it lingers in
  // With the client gone, no process owns its end of the connection, so no user is found.
  EXPECT_EQ(peerUserOfSocket(accepted.get()), std::nullopt);

  PeerUserQuery query;
  ASSERT_TRUE(query.ready()) << "the diagnostics socket is open before the first question";
  // No socket owns loopback port 1 as a client here, so the kernel is asked but returns no owner.
  const PeerUserAnswer unknown = query.ask(socketAddress("127.0.0.1", listener.port), socketAddress("127.0.0.1", 1));
  EXPECT_TRUE(unknown.asked);
  EXPECT_EQ(unknown.owner, std::nullopt);
  sockaddr_storage local{};
  // An AF_UNIX local address is not IP, yet the answer still counts as asked, with no owner.
  local.ss_family = AF_UNIX;
  const PeerUserAnswer notIp = query.ask(local, socketAddress("127.0.0.1", 1));
  EXPECT_TRUE(notIp.asked);
  EXPECT_EQ(notIp.owner, std::nullopt);
  // -1 makes getsockname fail, so nothing is returned before any question is asked.
  EXPECT_EQ(peerUserOfSocket(-1), std::nullopt);
}

}  // namespace
}  // namespace deze
