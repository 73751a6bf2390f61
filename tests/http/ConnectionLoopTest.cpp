// The connection loop as other local users and many clients at once meet it: idle
// connections hold no worker, another user is counted by its user, and answers are
// framed for the request's version.

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/ConnectionLoop.h"
#include "http/HttpServer.h"
#include "HttpServerTestAccess.h"
#include "routes/Routes.h"
#include "http/AccessControl.h"
#include "support/ChildAsUser.h"
#include "support/Eventually.h"
#include "support/ForeignFlood.h"
#include "support/IsolatedHome.h"
#include "support/RawConnection.h"
#include "support/RunningServer.h"
#include "support/TempDir.h"

namespace deze {

namespace {

using namespace std::chrono_literals;
using test::RunningServer;

constexpr uid_t kNobody = 65534;
// Users of many-user floods: these uids and on.
constexpr uid_t kFirstFloodUid = 61000;
// How many loopback addresses, and connections from each, the other user holds.
constexpr int kOtherUserAddresses = 24;
constexpr int kConnectionsPerAddress = 16;

ServeConfig loopbackConfig() {
  ServeConfig config;
  config.host = "127.0.0.1";
  config.port = 0;
  return config;
}

void addPing(HttpServer& server) {
  HttpServerTestAccess::addRoute(server, RouteMethod::Get, "/ping", [](const IncomingRequest&, HttpReply& res) {
    res.setContent("pong", "text/plain");
  });
}

// The threads of this process (the server runs in it).
long threadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  return -1;
}

// A connection from `source` (a loopback address) to the server; -1 when it failed.
int connectFrom(const std::string& source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string loopbackAddress(int index) { return "127.0.0." + std::to_string(index + 1); }

// The start of the answer on `fd` within the child's patience ("" when none came).
std::string answerStart(int fd) {
  pollfd waiter{fd, POLLIN, 0};
  if (::poll(&waiter, 1, 5000) <= 0) return "";
  char buffer[64] = {};
  const ssize_t got = ::recv(fd, buffer, sizeof buffer - 1, 0);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
}

// A child process that becomes another user and runs `act` (which reports through
// `report`, then returns), then holds its connections until the parent closes `hold`.
class OtherUserClient {
 public:
  template <typename Act>
  explicit OtherUserClient(Act act) {
    int toParent[2];
    int fromParent[2];
    if (::pipe(toParent) != 0 || ::pipe(fromParent) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(60);  // never outlives a broken test
      ::close(toParent[0]);
      ::close(fromParent[1]);
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
      act(toParent[1]);
      char byte = 0;
      while (::read(fromParent[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(toParent[1]);
    ::close(fromParent[0]);
    report_.reset(toParent[0]);
    hold_.reset(fromParent[1]);
  }
  ~OtherUserClient() {
    hold_.reset();
    if (pid_ <= 0) return;
    for (int waited = 0; waited < 5000; waited += 10) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      ::usleep(10'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  bool started() const { return pid_ > 0; }
  // The `size` bytes the child reports, within `wait`; "" when they did not all come.
  std::string report(std::size_t size, std::chrono::milliseconds wait) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
      pollfd waiter{report_.get(), POLLIN, 0};
      if (::poll(&waiter, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(report_.get(), buffer, std::min(sizeof buffer, size - got.size()));
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got.size() == size ? got : "";
  }

 private:
  pid_t pid_ = -1;
  UniqueFd report_;
  UniqueFd hold_;
};

// In the other user's child: `count` connections that never send a byte, spread over
// `addresses` loopback addresses; the ones that could not be opened are left out.
std::vector<int> openSilentConnections(int port, int count, int addresses) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = connectFrom(loopbackAddress(i % addresses), port);
    if (fd >= 0) fds.push_back(fd);
  }
  return fds;
}

// How many of `fds` the server still holds once it has closed all but `expectedHeld`
// of them (or `wait` has passed): a refused connection becomes readable (its answer or
// its end).
int heldOf(const std::vector<int>& fds, std::size_t expectedHeld, std::chrono::milliseconds wait) {
  std::vector<pollfd> waiters;
  for (const int fd : fds) waiters.push_back(pollfd{fd, POLLIN, 0});
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::size_t closed = 0;
  do {
    ::poll(waiters.data(), waiters.size(), 50);
    closed = static_cast<std::size_t>(
        std::count_if(waiters.begin(), waiters.end(), [](const pollfd& w) { return w.revents != 0; }));
  } while (closed + expectedHeld < fds.size() && std::chrono::steady_clock::now() < deadline);
  return static_cast<int>(fds.size() - closed);
}

// The child's report of a number, as text of a fixed width.
void reportNumber(int report, int number) {
  char text[16];
  std::snprintf(text, sizeof text, "%07d", number);
  [[maybe_unused]] const ssize_t sent = ::write(report, text, 7);
}
int numberIn(const std::string& report) { return report.empty() ? -1 : std::stoi(report); }

// The descriptors this process (the server's) has open.
long openDescriptors() {
  long count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// The lowest descriptor number free now: the next one the kernel hands out.
int lowestFreeDescriptor() {
  const int fd = ::dup(0);
  ::close(fd);
  return fd;
}

class ConnectionLoopTest : public test::TempDirTest {
 protected:
  test::IsolatedHome env{tmp.path()};
};

TEST_F(ConnectionLoopTest, AnotherUsersIdleConnectionsFromManyAddressesDoNotDelayTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  RunningServer running(loopbackConfig(), {}, {addStatusRoutes});
  ASSERT_TRUE(running.ready);
  const int port = running.server.port();
  OtherUserClient other([port](int report) {
    // Connections that never send a byte, 16 from each of 24 addresses.
    char opened = 0;
    for (int address = 0; address < kOtherUserAddresses; ++address)
      for (int i = 0; i < kConnectionsPerAddress; ++i) opened += connectFrom(loopbackAddress(address), port) >= 0;
    const char done = opened == static_cast<char>(kOtherUserAddresses * kConnectionsPerAddress % 256) ? 'y' : 'n';
    [[maybe_unused]] const ssize_t sent = ::write(report, &done, 1);
  });
  ASSERT_TRUE(other.started());
  ASSERT_EQ(other.report(1, 10s), "y") << "the other user could not open its connections";

  // Answered well before the idle connections' head time-out (10 s) would free anything.
  auto client = running.client();
  client.set_read_timeout(5, 0);
  auto res = client.Get("/api/status");
  ASSERT_TRUE(res) << "the owner's request waited behind another user's idle connections";
  EXPECT_EQ(res->status, 200);
}

// Connections of another user that never send a head, from many loopback addresses, are
// counted from their accept: past its limit each is refused at once, so the server's
// descriptors stay bounded while the owner is served.
TEST_F(ConnectionLoopTest, AnotherUsersSilentConnectionsAreCountedFromTheirAccept) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  RunningServer running(loopbackConfig(), {}, {addStatusRoutes});
  ASSERT_TRUE(running.ready);
  const int port = running.server.port();
  // Counted once the loop has served a connection: its own descriptors are all made then.
  ASSERT_TRUE(running.client().Get("/api/status"));
  const long before = openDescriptors();
  constexpr std::size_t limit = ConnectionLimits{}.maxConnectionsPerRemotePeer;
  constexpr int kOpened = 600;
  OtherUserClient other([port](int report) {
    const std::vector<int> fds = openSilentConnections(port, kOpened, kOtherUserAddresses);
    reportNumber(report, static_cast<int>(fds.size()));
    reportNumber(report, heldOf(fds, limit, 10s));
  });
  ASSERT_TRUE(other.started());
  const std::string report = other.report(14, 20s);
  ASSERT_EQ(report.size(), 14u) << "the other user's client did not report";
  EXPECT_EQ(numberIn(report.substr(0, 7)), kOpened) << "the other user could not open its connections";
  EXPECT_EQ(numberIn(report.substr(7)), static_cast<int>(limit)) << "connections the server holds for it";
  // Its connections held, not the hundreds it opened. Besides them: the other user's two
  // pipes, a log file, a few more. A refused connection reads as ended once its answer
  // is sent, a moment before the server has closed its end (after a short drain): the
  // count is waited for.
  const long bound = static_cast<long>(limit + connectionLoopThreads()) + 4;
  const auto heldDescriptors = [before] { return openDescriptors() - before; };
  EXPECT_TRUE(test::eventually([&] { return heldDescriptors() <= bound; }))
      << "the server still has " << heldDescriptors() << " more descriptors open";

  auto client = running.client();
  client.set_read_timeout(5, 0);
  auto res = client.Get("/api/status");
  ASSERT_TRUE(res) << "the owner's request was not answered while the other user held its connections";
  EXPECT_EQ(res->status, 200);
}

// Heads not yet complete are bounded across all foreign peers, and the descriptors near
// the limit are kept for the owner: neither bound touches the owner's connections.
TEST_F(ConnectionLoopTest, ForeignPendingHeadsAndDescriptorsStopShortOfTheOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  struct Case {
    const char* name;
    std::size_t pendingHeads;
    int descriptorsLeft;  // for foreign connections, above those open now
    int held;             // of 40 silent connections
  };
  const Case cases[] = {
      {"PendingHeads", 6, 0, 6},
      {"DescriptorCeiling", 1000, 24, -1},  // some of them (the server opens a few itself), fewer than 40
  };
  for (const Case& c : cases) {
    const int ceiling = c.descriptorsLeft > 0 ? lowestFreeDescriptor() + c.descriptorsLeft : 0;
    RunningServer running(loopbackConfig(), [&c, ceiling](HttpServer& server, PlatformState&) {
      addPing(server);
      ConnectionLimits& limits = HttpServerTestAccess::state(server).connectionLimits;
      limits.maxForeignPendingHeads = c.pendingHeads;
      limits.maxConnectionsPerRemotePeer = 1000;
      limits.foreignDescriptorCeiling = ceiling;
    });
    ASSERT_TRUE(running.ready) << c.name;
    const int port = running.server.port();
    OtherUserClient other([port, &c](int report) {
      const std::vector<int> fds = openSilentConnections(port, 40, 4);
      reportNumber(report, heldOf(fds, c.held > 0 ? static_cast<std::size_t>(c.held) : 0, 3s));
    });
    ASSERT_TRUE(other.started()) << c.name;
    const int held = numberIn(other.report(7, 10s));
    if (c.held > 0) {
      EXPECT_EQ(held, c.held) << c.name;
    } else {
      EXPECT_GT(held, 0) << c.name << ": no foreign connection was let in below the ceiling";
      EXPECT_LT(held, 40) << c.name << ": the ceiling refused nothing";
    }
    // The owner's connections pass both bounds: 20 of them, each then answered.
    std::vector<std::unique_ptr<test::RawConnection>> owners;
    for (int i = 0; i < 20; ++i) {
      owners.push_back(std::make_unique<test::RawConnection>(port));
      ASSERT_TRUE(owners.back()->connected()) << c.name << " " << i;
    }
    for (auto& owner : owners) {
      ASSERT_TRUE(owner->send("GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n")) << c.name;
      std::string received;
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!received.ends_with("pong") && !owner->peerClosed() && std::chrono::steady_clock::now() < deadline)
        received += owner->receive(100ms);
      EXPECT_TRUE(received.starts_with("HTTP/1.1 200")) << c.name << ": " << received.substr(0, 40);
    }
  }
}

TEST_F(ConnectionLoopTest, AnotherUserIsCountedByItsUserNotByItsAddresses) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  RunningServer running(loopbackConfig(), [](HttpServer& server, PlatformState&) { addPing(server); });
  ASSERT_TRUE(running.ready);
  const int port = running.server.port();
  constexpr std::size_t limit = ConnectionLimits{}.maxConnectionsPerRemotePeer;
  // One request on each connection, each from an address of its own, the connections
  // kept open; the child reports the status digit of every answer ('-' for none).
  OtherUserClient other([port](int report) {
    std::string statuses;
    for (std::size_t i = 0; i <= limit; ++i) {
      const int fd = connectFrom(loopbackAddress(static_cast<int>(i)), port);
      const std::string request = "GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n";
      if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        statuses += '-';
        continue;
      }
      const std::string answer = answerStart(fd);
      statuses += answer.size() > 9 ? answer[9] : '-';
    }
    [[maybe_unused]] const ssize_t sent = ::write(report, statuses.data(), statuses.size());
  });
  ASSERT_TRUE(other.started());
  const std::string statuses = other.report(limit + 1, 15s);
  ASSERT_EQ(statuses.size(), limit + 1) << "the other user's client did not report";
  // Another user is let in like another machine (its answers: 401, no token), and the
  // connection past its limit is refused.
  EXPECT_EQ(statuses, std::string(limit, '4') + "5") << "4: answered 401, 5: refused with 503";

  // The owner is not counted with them.
  auto res = running.client().Get("/ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "pong");
}

// Accepting waits while the queue of accepted connections is full, and goes on once a
// connection thread has taken the queue over: with room for one, every connection of a
// burst is still answered.
TEST_F(ConnectionLoopTest, AcceptingGoesOnOnceItsFullQueueIsTakenOver) {
  RunningServer running(loopbackConfig(), [](HttpServer& server, PlatformState&) {
    addPing(server);
    HttpServerTestAccess::state(server).connectionLimits.maxAcceptedWaiting = 1;
  });
  ASSERT_TRUE(running.ready);
  constexpr int kBurst = 200;
  std::vector<std::unique_ptr<test::RawConnection>> burst;
  for (int i = 0; i < kBurst; ++i) {
    burst.push_back(std::make_unique<test::RawConnection>(running.server.port()));
    ASSERT_TRUE(burst.back()->connected()) << "connection " << i;
    burst.back()->send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
  // One bound for them all: a queue that is never taken over again fails within it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int answered = 0;
  for (auto& connection : burst) {
    const auto left = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                  deadline - std::chrono::steady_clock::now()));
    std::string answer;
    if (connection->closedWithin(left, &answer) && answer.find("pong") != std::string::npos) ++answered;
  }
  EXPECT_EQ(answered, kBurst) << "connections answered within 10 s";
}

TEST_F(ConnectionLoopTest, SixHundredIdleConnectionsHoldNoThreads) {
  constexpr int kIdle = 600;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < 2 * kIdle + 200) GTEST_SKIP() << "the open file limit is too low for both ends";
  RunningServer running(loopbackConfig(), {}, {addStatusRoutes});  // raises the limit as it starts
  ASSERT_TRUE(running.ready);
  std::vector<std::unique_ptr<test::RawConnection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<test::RawConnection>(running.server.port()));
    ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
  }
  auto client = running.client();
  client.set_read_timeout(5, 0);
  auto res = client.Get("/api/status");
  ASSERT_TRUE(res) << "the owner's request waited behind idle connections";
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(threadsOfThisProcess(), 100);
  // They are still open: waiting, not refused.
  EXPECT_FALSE(idle.front()->closedWithin(1ms));
  EXPECT_FALSE(idle.back()->closedWithin(1ms));
}

// An event stream's two frames, then its end.
void addEventStream(HttpServer& server) {
  HttpServerTestAccess::addRoute(server, RouteMethod::Post, "/events", [](const IncomingRequest&, HttpReply& res) {
    auto sent = std::make_shared<int>(0);
    res.setEventStream("text/event-stream", [sent](ReplySink& sink) {
      if (*sent == 2) return false;
      ++*sent;
      return sink.write("data: " + std::to_string(*sent) + "\n\n");
    });
  });
}

TEST_F(ConnectionLoopTest, EventStreamIsFramedForTheRequestsVersion) {
  RunningServer running(loopbackConfig(), [](HttpServer& server, PlatformState&) { addEventStream(server); });
  ASSERT_TRUE(running.ready);
  struct Case {
    const char* name;
    std::string request;
    std::string body;  // as it comes over the wire after the head
    bool chunked;
  };
  const Case cases[] = {
      {"Http10", "POST /events HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}", "data: 1\n\ndata: 2\n\n", false},
      {"Http10KeepAliveAsked", "POST /events HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n{}",
       "data: 1\n\ndata: 2\n\n", false},
      {"Http11", "POST /events HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}",
       "9\r\ndata: 1\n\n\r\n9\r\ndata: 2\n\n\r\n0\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    test::RawConnection connection(running.server.port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(c.request));
    std::string received;
    if (c.chunked) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!received.ends_with("0\r\n\r\n") && std::chrono::steady_clock::now() < deadline)
        received += connection.receive(100ms);
      // Its client has no next request on it: the connection ends with the stream.
      EXPECT_TRUE(connection.closedWithin(5s)) << c.name << ": the connection outlived the stream";
    } else {
      // The body ends where the connection does.
      EXPECT_TRUE(connection.closedWithin(5s, &received)) << c.name << ": the stream did not end with the connection";
    }
    const std::size_t headEnd = received.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << c.name << ": " << received;
    const std::string head = received.substr(0, headEnd + 2);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << c.name << ": " << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << c.name << ": " << head;
    EXPECT_EQ(head.find("Transfer-Encoding: chunked") != std::string::npos, c.chunked) << c.name << ": " << head;
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << c.name << ": " << head;
    EXPECT_EQ(received.substr(headEnd + 4), c.body) << c.name;
  }
}

TEST_F(ConnectionLoopTest, Http10KeepAliveIsAnsweredAsKeptAndTheConnectionServesOnItsNextRequest) {
  RunningServer running(loopbackConfig(), [](HttpServer& server, PlatformState&) { addPing(server); });
  ASSERT_TRUE(running.ready);
  test::RawConnection connection(running.server.port());
  ASSERT_TRUE(connection.connected());
  const std::string kept = "GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(connection.send(kept)) << "round " << round;
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!received.ends_with("pong") && !connection.peerClosed() && std::chrono::steady_clock::now() < deadline)
      received += connection.receive(100ms);
    EXPECT_TRUE(received.starts_with("HTTP/1.1 200")) << received;
    EXPECT_NE(received.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << received;
    EXPECT_TRUE(received.ends_with("\r\n\r\npong")) << received;
  }
  // Without the field an HTTP/1.0 connection ends after its answer, and says so.
  test::RawConnection plain(running.server.port());
  ASSERT_TRUE(plain.send("GET /ping HTTP/1.0\r\n\r\n"));
  std::string received;
  EXPECT_TRUE(plain.closedWithin(5s, &received));
  EXPECT_NE(received.find("\r\nConnection: close\r\n"), std::string::npos) << received;
  EXPECT_TRUE(received.ends_with("pong")) << received;
}

}  // namespace
}  // namespace deze

namespace deze {
namespace {

// The start of the answer to `request` on a new connection from 127.0.0.1, and the
// milliseconds it took (from the connect).
std::pair<std::string, long> timedExchange(int port, const std::string& request) {
  const auto start = std::chrono::steady_clock::now();
  const std::string answer = test::rawExchange(port, request, 5s);
  const auto took = std::chrono::steady_clock::now() - start;
  return {answer, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count())};
}

// Twenty other users hold more slow heads than all foreign peers may hold together (16
// each, 320 against 256): another user with the token is still served at once, each
// time, and so is the owner.
TEST_F(ConnectionLoopTest, SlowHeadsOfManyUsersShutOutNeitherATokenHolderNorTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  RunningServer running(loopbackConfig(), [](HttpServer& server, PlatformState&) { addPing(server); });
  ASSERT_TRUE(running.ready);
  const int port = running.server.port();
  const std::string token = loadOrCreateAccessToken(tmp.path());
  const ConnectionLimits limits;
  constexpr int kUsers = 20;
  const int each = static_cast<int>(limits.maxConnectionsPerRemotePeer);
  ASSERT_GT(static_cast<std::size_t>(kUsers * each), limits.maxForeignPendingHeads);
  std::vector<test::FloodClient> users;
  for (int user = 0; user < kUsers; ++user)
    users.push_back({test::FloodKind::SlowHead, static_cast<uid_t>(kFirstFloodUid + user), each});
  test::ForeignFlood flood(port, users);
  ASSERT_TRUE(flood.running(20s)) << "the other users could not open their connections";

  const std::string withToken = "GET /ping HTTP/1.1\r\nHost: localhost\r\nX-Access-Token: " + token +
                                "\r\nConnection: close\r\n\r\n";
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::optional<std::string> answer = test::outputOfChildAs(
        kFirstFloodUid + 100,
        [&] {
          const auto [text, ms] = timedExchange(port, withToken);
          return std::to_string(ms) + " " + text.substr(0, 12);
        },
        10s);
    ASSERT_TRUE(answer) << "the token holder's child did not report";
    const long ms = std::stol(*answer);
    EXPECT_NE(answer->find("HTTP/1.1 200"), std::string::npos) << "try " << attempt << ": " << *answer;
    EXPECT_LT(ms, 1000) << "try " << attempt << ": the token holder waited " << ms << " ms";

    const auto [ownerAnswer, ownerMs] = timedExchange(port, "GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(ownerAnswer.starts_with("HTTP/1.1 200")) << "try " << attempt << ": " << ownerAnswer.substr(0, 40);
    EXPECT_LT(ownerMs, 1000) << "try " << attempt << ": the owner waited " << ownerMs << " ms";
  }
}

// Lowers this process's open file limit, soft and hard, to `files` for good (raising a
// hard limit again takes a privilege the tests may lack).
bool lowerOpenFileLimit(rlim_t files) {
  const rlimit lowered{files, files};
  return ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
}

// Four kinds of floods of other users at once (silent connections, slow heads, 60 KB
// heads and connections reset as they are made), under the machine's open file limit and
// under low ones: every request of the owner on a new connection is answered, none
// refused, none left waiting. The reserve of descriptors kept for the owner holds,
// however many of the floods' connections are accepted and refused meanwhile.
TEST_F(ConnectionLoopTest, FloodsOfOtherUsersNeitherRefuseNorStallTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  struct Case {
    const char* name;
    rlim_t openFiles;  // 0: the machine's
  };
  const Case cases[] = {{"MachineLimit", 0}, {"Limit256", 256}, {"Limit64", 64}};
  // Twenty users, five of each kind: more connections than the descriptors below the
  // ceiling, each user within its own limit.
  std::vector<test::FloodClient> clients;
  const test::FloodKind kinds[] = {test::FloodKind::Silent, test::FloodKind::SlowHead, test::FloodKind::LongHead,
                                   test::FloodKind::Churn};
  for (int i = 0; i < 20; ++i) clients.push_back({kinds[i % 4], static_cast<uid_t>(kFirstFloodUid + i), 64});
  for (const Case& c : cases) {
    // In a child of its own: a lowered hard limit cannot be raised again without the
    // privilege to, and the tests after this one need theirs.
    const std::optional<std::string> failures = test::outputOfChildAs(
        0,
        [&]() -> std::string {
          if (c.openFiles != 0 && !lowerOpenFileLimit(c.openFiles)) return "the open file limit could not be set";
          RunningServer running(loopbackConfig(), [](HttpServer& server, PlatformState&) { addPing(server); });
          if (!running.ready) return "the server did not start";
          const int port = running.server.port();
          test::ForeignFlood flood(port, clients);
          if (!flood.running(10s)) return "the floods did not begin";
          std::this_thread::sleep_for(300ms);  // the floods fill the server's limits first
          std::string failed;
          for (int i = 0; i < 20; ++i) {
            const std::string answer =
                test::rawExchange(port, "GET /ping HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 5s);
            if (!answer.starts_with("HTTP/1.1 200"))
              failed += "request " + std::to_string(i) + ": " + answer.substr(0, 40) + "\n";
          }
          return failed;
        },
        60s);
    ASSERT_TRUE(failures) << c.name << ": the child did not report";
    EXPECT_EQ(*failures, "") << c.name;
  }
}

// A connection refused at its accept reads the 503 and then the end of the connection,
// not a reset, whether its request came before the accept or after it.
TEST_F(ConnectionLoopTest, ConnectionRefusedAtItsAcceptReadsThe503AndItsEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  RunningServer running(loopbackConfig(), [](HttpServer& server, PlatformState&) {
    addPing(server);
    HttpServerTestAccess::state(server).connectionLimits.foreignDescriptorCeiling = 1;  // every stranger refused
  });
  ASSERT_TRUE(running.ready);
  const int port = running.server.port();
  constexpr int kTries = 100;
  OtherUserClient other([port](int report) {
    int clean = 0;
    for (int i = 0; i < kTries; ++i) {
      const int fd = connectFrom(loopbackAddress(i % 8 + 1), port);
      if (fd < 0) continue;
      // Half of them wait a moment first, so that their request comes after the accept.
      if (i % 2 == 1) ::usleep(5'000);
      const std::string request = "POST /ping HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello";
      std::string received;
      bool ended = false;
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        for (;;) {
          pollfd waiter{fd, POLLIN, 0};
          if (::poll(&waiter, 1, 5000) <= 0) break;
          char buffer[512];
          const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
          if (got <= 0) {
            ended = got == 0;  // a reset reads as an error
            break;
          }
          received.append(buffer, static_cast<std::size_t>(got));
        }
      }
      ::close(fd);
      clean += ended && received.starts_with("HTTP/1.1 503");
    }
    reportNumber(report, clean);
  });
  ASSERT_TRUE(other.started());
  EXPECT_EQ(numberIn(other.report(7, 30s)), kTries) << "refusals read as the 503 and the connection's end";
}

}  // namespace
}  // namespace deze
