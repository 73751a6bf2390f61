// Another local user floods the serving program while its owner uses it.
//
// The program runs as a child process (this benchmark runs as root); a second child
// becomes another user (nobody) and, from 200 loopback addresses, keeps re-opening
// connections as the server closes them, as fast as it can, for 10 s in each of two
// floods:
//   silent:      connections that never send a byte;
//   long heads:  connections that each send 60 KB of a head that never ends;
// then 20 other users, each holding 16 connections (as many as one peer may) that send
// the start of a head and never end it: 320 unfinished heads, more than the 256 that all
// peers but the owner may have pending together; and last four flood clients of one
// user at once (silent, slow heads, 60 KB heads, connections reset as they are made).
// Meanwhile the owner asks GET /api/status on a new connection every 100 ms (5 s time-out),
// and so does another user with the access token.
// Printed per flood: the owner's median and slowest answer and failures; the server's
// peak descriptors and resident memory during the flood and both 3 s after it; the
// connections the other user opened. Goals: every owner request answered, the slowest
// under 100 ms; descriptors within 100 of where they started; memory within 30 MB.
//
//   build/bench/bench_foreign_flood [program]   (default: the quorvexai of this build)

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Elapsed.h"
#include "ServedProgram.h"
#include "support/ForeignFlood.h"
#include "support/ProgramHarness.h"
#include "support/RawConnection.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
constexpr int kAddresses = 200;
constexpr int kHeldAtOnce = 2000;  // the flood's own sockets, re-opened as they close
constexpr auto kFloodTime = 10s;
constexpr std::size_t kLongHeadBytes = 60 * 1024;
// The many users' flood: 20 users (these uids), each with as many connections as one
// peer may hold, more than the heads all other peers may have pending together (256).
constexpr uid_t kFirstFloodUid = 61000;
constexpr int kHeldPerManyUser = 16;
constexpr uid_t kTokenHolder = 61100;

int connectFrom(int addressIndex, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000000u + 2u + static_cast<unsigned>(addressIndex % kAddresses));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the flooding connections send.
enum class FloodHeads { Silent, Long, Short };

// A flooding user: who it is, from which addresses, how many sockets it keeps.
struct FloodUser {
  uid_t uid = kNobody;
  int firstAddress = 0;
  int addresses = kAddresses;
  int heldAtOnce = kHeldAtOnce;
  bool tell = true;  // prints how many connections it opened
};

// The other user's flood, in a child: keeps its sockets, each re-opened once the server
// has closed it, until the time is up. Returns the child's pid.
pid_t startFlood(int port, FloodHeads heads, FloodUser user) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  ::alarm(60);
  if (::setgroups(0, nullptr) != 0 || ::setgid(user.uid) != 0 || ::setuid(user.uid) != 0) ::_exit(2);
  const bool longHeads = heads != FloodHeads::Silent;
  const std::string head = "GET /api/status HTTP/1.1\r\nHost: localhost\r\nX-Pad: " +
                           std::string(heads == FloodHeads::Long ? kLongHeadBytes : 16, 'a');
  std::vector<pollfd> sockets;
  std::vector<std::size_t> sent;
  long opened = 0;
  const auto end = Clock::now() + kFloodTime;
  while (Clock::now() < end) {
    while (sockets.size() < static_cast<std::size_t>(user.heldAtOnce)) {
      const int fd = connectFrom(user.firstAddress + static_cast<int>(opened % user.addresses), port);
      if (fd < 0) break;
      ++opened;
      sockets.push_back(pollfd{fd, static_cast<short>(POLLIN | (longHeads ? POLLOUT : 0)), 0});
      sent.push_back(0);
    }
    ::poll(sockets.data(), sockets.size(), 20);
    for (std::size_t i = 0; i < sockets.size();) {
      pollfd& entry = sockets[i];
      bool closed = (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      if (!closed && longHeads && (entry.revents & POLLOUT) && sent[i] < head.size()) {
        const ssize_t n = ::send(entry.fd, head.data() + sent[i], head.size() - sent[i], MSG_NOSIGNAL);
        if (n > 0) sent[i] += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN) closed = true;
        if (sent[i] >= head.size()) entry.events = POLLIN;
      }
      if (closed) {
        ::close(entry.fd);
        sockets[i] = sockets.back();
        sent[i] = sent.back();
        sockets.pop_back();
        sent.pop_back();
        continue;
      }
      entry.revents = 0;
      ++i;
    }
  }
  if (user.tell) std::printf("  the other user opened %ld connections\n", opened);
  std::fflush(stdout);
  ::_exit(0);
}

// Milliseconds of one GET /api/status on a new connection, `extra` added to its head;
// negative when it was not answered 200.
double statusMs(int port, const std::string& extra) {
  const auto start = Clock::now();
  deze::test::RawConnection connection(port);
  if (!connection.connected()) return -1;
  connection.setSendTimeout(5s);
  connection.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n");
  std::string answer;
  if (!connection.closedWithin(5s, &answer) || answer.rfind("HTTP/1.1 200", 0) != 0) return -1;
  return deze::bench::secondsSince(start) * 1000.0;
}

void printTimes(const char* who, std::vector<double> samples, int failed) {
  std::sort(samples.begin(), samples.end());
  const double median = samples.empty() ? -1 : samples[samples.size() / 2];
  const double slowest = samples.empty() ? -1 : samples.back();
  std::printf("  %s: %zu answered, %d failed; median %.2f ms, slowest %.2f ms (goal: none failed, under 100 ms)\n",
              who, samples.size(), failed, median, slowest);
  std::fflush(stdout);
}

// Another user with the access token, in a child: GET /api/status every 100 ms while the
// flood lasts. Returns the child's pid.
pid_t startTokenHolder(int port, const std::string& token) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  ::alarm(60);
  if (::setgroups(0, nullptr) != 0 || ::setgid(kTokenHolder) != 0 || ::setuid(kTokenHolder) != 0) ::_exit(2);
  std::vector<double> samples;
  int failed = 0;
  const auto end = Clock::now() + kFloodTime;
  while (Clock::now() < end) {
    const double ms = statusMs(port, "X-Access-Token: " + token + "\r\n");
    if (ms < 0)
      ++failed;
    else
      samples.push_back(ms);
    std::this_thread::sleep_for(100ms);
  }
  printTimes("another user with the token", std::move(samples), failed);
  ::_exit(0);
}

// `users` flooding users (one keeps kHeldAtOnce sockets from kAddresses addresses; more
// keep as many as one peer may hold each, from a few addresses of their own), with the
// owner and, where `token` is given, another user with the token asking meanwhile.
void flood(const char* name, FloodHeads heads, int users, int port, pid_t server, const std::string& token) {
  const deze::bench::ProcessFigures before = deze::bench::figuresOf(server);
  std::printf("flood \"%s\" (server before: %ld descriptors, %.1f MB)\n", name, before.descriptors, before.residentMb);
  std::fflush(stdout);
  std::vector<pid_t> children;
  std::optional<deze::test::ForeignFlood> fourClients;
  if (users == 0) {
    using deze::test::FloodKind;
    fourClients.emplace(port, std::vector<deze::test::FloodClient>{
                                  {FloodKind::Silent}, {FloodKind::SlowHead}, {FloodKind::LongHead}, {FloodKind::Churn}});
    fourClients->running(std::chrono::seconds(10));
  }
  for (int i = 0; i < users; ++i) {
    FloodUser user;
    if (users > 1) {
      user = FloodUser{static_cast<uid_t>(kFirstFloodUid + i), i * 4, 4, kHeldPerManyUser, false};
    }
    children.push_back(startFlood(port, heads, user));
  }
  if (!token.empty()) {
    std::this_thread::sleep_for(500ms);  // the flood's sockets open first
    children.push_back(startTokenHolder(port, token));
  }
  std::atomic<bool> flooding{true};
  long peakDescriptors = 0;
  double peakMb = 0;
  std::thread watcher([&] {
    while (flooding) {
      const auto now = deze::bench::figuresOf(server);
      peakDescriptors = std::max(peakDescriptors, now.descriptors);
      peakMb = std::max(peakMb, now.residentMb);
      std::this_thread::sleep_for(50ms);
    }
  });
  std::vector<double> samples;
  int failed = 0;
  const auto end = Clock::now() + kFloodTime;
  while (Clock::now() < end) {
    const double ms = statusMs(port, "");
    if (ms < 0)
      ++failed;
    else
      samples.push_back(ms);
    std::this_thread::sleep_for(100ms);
  }
  fourClients.reset();
  for (const pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  flooding = false;
  watcher.join();
  std::this_thread::sleep_for(3s);
  const deze::bench::ProcessFigures after = deze::bench::figuresOf(server);
  printTimes("owner", std::move(samples), failed);
  std::printf("  server during: peak %ld descriptors (+%ld), peak %.1f MB (+%.1f); 3 s after: %ld descriptors, %.1f MB\n",
              peakDescriptors, peakDescriptors - before.descriptors, peakMb, peakMb - before.residentMb,
              after.descriptors, after.residentMb);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "becoming another user needs root\n");
    return 1;
  }
  spdlog::set_level(spdlog::level::warn);
  deze::bench::dropProxySettings();
  deze::bench::raiseDescriptorLimit();
  const std::string program = argc > 1 ? argv[1] : deze::test::builtProgram("quorvexai");
  deze::test::TempDir home;
  const deze::bench::ServedFolder served(program, home.path(), {{"XAI_API_KEY", "bench-key"}});
  if (!served.serving()) return 1;
  const int port = served.port;
  std::printf("another user's flood against %s\n", program.c_str());
  std::string token;
  std::ifstream(home.file("home/.reveruroz/access_token")) >> token;
  const pid_t pid = served.process.pid();
  flood("silent", FloodHeads::Silent, 1, port, pid, token);
  flood("long heads", FloodHeads::Long, 1, port, pid, token);
  flood("20 users, unfinished heads", FloodHeads::Short, 20, port, pid, token);
  flood("four clients: silent, slow, 60 KB heads, reset", FloodHeads::Silent, 0, port, pid, token);
  return 0;
}
