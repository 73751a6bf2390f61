// What a new connection costs the serving program, and what idle connections hold.
//
// 1. A new connection's GET /api/status (connect, request, whole answer, close), median
//    of 300, with no other sockets open and then with 8,000 other loopback sockets open
//    (4,000 connections held by this process, another listener's), both in one run.
//    Goal: the second median within 3x of the first (admission asks about the one socket,
//    not the whole table).
// 2. The owner's GET /api/status on a new connection while 600 idle connections (no
//    bytes sent) are open (20 of them), and the server's threads then. Goal: every one
//    answered at once (the slowest under 100 ms), threads under 100.
// 3. The server's resident memory before, with and after a burst of 10,000 idle owner
//    connections. Goal: after the burst, within 5 MB of before.
//
//   build/bench/bench_connection_admission [program]   (default: the quorvexai of this build)

#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Elapsed.h"
#include "ServedProgram.h"
#include "files/UniqueFd.h"
#include "support/ProgramHarness.h"
#include "support/RawConnection.h"
#include "support/TempDir.h"

namespace {

using deze::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr int kSamples = 300;
constexpr int kOtherConnections = 4000;  // two sockets each
constexpr int kIdleConnections = 600;
constexpr int kIdleSamples = 20;
constexpr int kBurstConnections = 10'000;

// Room for the other sockets and the idle connections.
// Milliseconds of one new connection's whole GET /api/status; a negative figure when the
// answer did not come.
double newConnectionStatus(int port) {
  const auto start = Clock::now();
  deze::test::RawConnection connection(port);
  if (!connection.connected()) return -1;
  connection.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string answer;
  if (!connection.closedWithin(std::chrono::seconds(30), &answer) || answer.rfind("HTTP/1.1 200", 0) != 0) return -1;
  return deze::bench::secondsSince(start) * 1000.0;
}

struct StatusTimes {
  double median = -1;
  double slowest = -1;
};

StatusTimes statusTimes(int port, const char* label, int samplesWanted = kSamples) {
  std::vector<double> samples;
  int failed = 0;
  for (int i = 0; i < samplesWanted; ++i) {
    const double ms = newConnectionStatus(port);
    if (ms < 0)
      ++failed;
    else
      samples.push_back(ms);
  }
  std::sort(samples.begin(), samples.end());
  StatusTimes times;
  if (!samples.empty()) times = {samples[samples.size() / 2], samples.back()};
  const double p99 = samples.empty() ? -1 : samples[samples.size() * 99 / 100];
  std::printf("%-48s median %7.3f ms  p99 %7.3f ms  slowest %9.3f ms  (%d failed)\n", label, times.median, p99,
              times.slowest, failed);
  return times;
}

// A listener of this process and `count` connections to it, both ends held open.
class OtherSockets {
 public:
  explicit OtherSockets(int count) {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), SOMAXCONN) != 0)
      return;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    for (int i = 0; i < count; ++i) {
      deze::test::RawConnection client(port);
      if (!client.connected()) break;
      UniqueFd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!accepted) break;
      clients_.push_back(UniqueFd(::dup(client.fd())));
      accepted_.push_back(std::move(accepted));
    }
  }
  std::size_t sockets() const { return clients_.size() + accepted_.size(); }

 private:
  UniqueFd listener_;
  std::vector<UniqueFd> clients_;
  std::vector<UniqueFd> accepted_;
};

// The server's figures once its descriptors are back within a few of `descriptors` (or
// after 10 s).
deze::bench::ProcessFigures settledFigures(pid_t server, long descriptors) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  deze::bench::ProcessFigures figures = deze::bench::figuresOf(server);
  while (figures.descriptors > descriptors + 8 && Clock::now() < deadline) {
    ::poll(nullptr, 0, 50);
    figures = deze::bench::figuresOf(server);
  }
  ::poll(nullptr, 0, 500);  // what the last closes free
  return deze::bench::figuresOf(server);
}

// 3. (see the top).
void burstOfIdleConnections(pid_t server, int port) {
  const deze::bench::ProcessFigures before = settledFigures(server, deze::bench::figuresOf(server).descriptors);
  std::vector<deze::test::RawConnection> burst;
  burst.reserve(kBurstConnections);
  for (int i = 0; i < kBurstConnections; ++i) burst.emplace_back(port);
  const auto opened = std::count_if(burst.begin(), burst.end(), [](const auto& c) { return c.connected(); });
  deze::bench::ProcessFigures with = deze::bench::figuresOf(server);
  for (int waited = 0; waited < 100 && with.descriptors < before.descriptors + opened; ++waited) {
    ::poll(nullptr, 0, 50);
    with = deze::bench::figuresOf(server);
  }
  burst.clear();
  const deze::bench::ProcessFigures after = settledFigures(server, before.descriptors);
  std::printf("resident memory around %ld idle connections: before %.1f MB, with %.1f MB, after %.1f MB "
              "(goal: after within 5 MB of before)\n",
              static_cast<long>(opened), before.residentMb, with.residentMb, after.residentMb);
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  deze::bench::dropProxySettings();
  deze::bench::raiseDescriptorLimit();
  const std::string program = argc > 1 ? argv[1] : deze::test::builtProgram("quorvexai");
  deze::test::TempDir home;
  const deze::bench::ServedFolder served(program, home.path(), {{"XAI_API_KEY", "bench-key"}});
  if (!served.serving()) return 1;
  const int port = served.port;
  std::printf("connection admission of %s\n", program.c_str());

  const double alone = statusTimes(port, "new connection, no other sockets:").median;
  double crowded = -1;
  {
    const OtherSockets others(kOtherConnections);
    const std::string label = "new connection, " + std::to_string(others.sockets()) + " other loopback sockets:";
    crowded = statusTimes(port, label.c_str()).median;
  }
  std::printf("ratio crowded/alone: %.2f (goal: at most 3)\n", alone > 0 ? crowded / alone : -1.0);

  std::vector<deze::test::RawConnection> idle;
  idle.reserve(kIdleConnections);
  for (int i = 0; i < kIdleConnections; ++i) idle.emplace_back(port);
  const auto opened = std::count_if(idle.begin(), idle.end(), [](const auto& c) { return c.connected(); });
  const std::string label = "new connection, " + std::to_string(opened) + " idle connections open:";
  const auto before = Clock::now();
  // Few samples: the idle connections are closed once their head time (10 s) is up.
  const StatusTimes withIdle = statusTimes(port, label.c_str(), kIdleSamples);
  const long threads = deze::bench::figuresOf(served.process.pid()).threads;
  std::printf("server threads with %ld idle connections: %ld (goal: under 100); phase took %.1f s\n",
              static_cast<long>(opened), threads, deze::bench::secondsSince(before));
  std::printf("slowest with idle connections open: %.3f ms (goal: answered at once, under 100 ms)\n",
              withIdle.slowest);
  idle.clear();
  burstOfIdleConnections(served.process.pid(), port);
  return 0;
}
