// A soak of the serving program: 1,000 sequential chats, then 20 rounds of 50 concurrent
// chats, each chat one tool call (list_directory) and a short answer from the in-process
// fake chat service. The program runs as a child process, so that its own CPU time,
// memory, threads and descriptors are read from /proc.
//
// Printed every 100 sequential chats and after every round: the server's resident
// memory, threads and descriptors, its CPU per chat, and beside it the CPU per chat of
// this process (fake service and clients) as the same run's reference. Every chat
// must end with exactly one "done" event and a saved session.
// Goals: at most 3 ms of server CPU per chat; memory within 2 MB from chat 100 to chat
// 1,000 and over the rounds; threads and descriptors back to their level after round 1.
//
// Last, three floods of 300 abandoned clients: each sends a chat whose model takes 5 s,
// reads the answer's head and hangs up (a chat refused as one too many is sent again for
// up to 5 s, then given up). Printed per flood: the chats started and refused, the
// server's peak threads and memory during the flood, and both once the chats have ended.
// Goal: the chats running at once stay within the server's bound, so threads and memory
// stay flat from flood to flood.
//
//   build/bench/bench_chat_soak [program]     (default: the quorvexai of this build)
// SOAK_SEQUENTIAL=<n> shortens the sequential phase; SOAK_FULL_LEDGER=1 starts with a
// usage ledger at its cap; SOAK_FLOOD_ONLY=1 runs the floods alone.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServedProgram.h"
#include "support/ChatStreamClient.h"
#include "support/FakeXaiChat.h"
#include "support/FakeXaiServer.h"
#include "support/ProgramHarness.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using deze::test::ChatStreamScript;

constexpr int kDefaultSequentialChats = 1000;
constexpr int kRounds = 20;
constexpr int kChatsPerRound = 50;
constexpr int kReportEvery = 100;
constexpr int kFloods = 3;
constexpr int kFloodClients = 300;
constexpr const char* kFloodMessage = "flood chat ";
constexpr std::chrono::seconds kFloodModelDelay{5};
constexpr std::chrono::seconds kFloodRetryWindow{5};
// How long after a flood's start the server is watched: its chats have ended by then.
constexpr std::chrono::seconds kFloodWatch{25};

double ownCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

using deze::bench::figuresOf;
using deze::bench::freePort;
using deze::bench::ProcessFigures;
using deze::bench::ServerProcess;

class Soak {
 public:
  explicit Soak(const std::string& program) {
    fs::create_directories(home.file("home"));
    fs::create_directories(home.file("ws"));
    // The first request of a chat gets a tool call, the one after the tool's result the answer.
    const auto toolTurn = deze::test::chatStreamReply(
        ChatStreamScript().toolCall(0, "call_1", "list_directory", R"({"path":"."})").usage(20, 5).done());
    const auto answerTurn = deze::test::chatStreamReply(
        ChatStreamScript().content("The folder holds ").content("two files.").usage(30, 6).done());
    // The flood's chats get a slow answer, so that they overlap.
    deze::test::ChatStreamDelivery slow;
    slow.delay = kFloodModelDelay;
    const auto floodTurn =
        deze::test::chatStreamReply(ChatStreamScript().content("late answer").usage(30, 6).done(), slow);
    xai.on("POST", deze::test::kXaiChatPath, [=](const deze::test::RecordedRequest& request) {
      const auto messages = request.json()["messages"];
      const std::string last = messages.empty() ? "" : messages.back().value("content", "");
      if (last.rfind(kFloodMessage, 0) == 0) return floodTurn;
      const bool afterTool = !messages.empty() && messages.back().value("role", "") == "tool";
      return afterTool ? answerTurn : toolTurn;
    });
    // SOAK_FULL_LEDGER=1 starts with a usage ledger at its cap of 10,000 records.
    if (const char* full = std::getenv("SOAK_FULL_LEDGER"); full && std::string(full) == "1") {
      nlohmann::json records = nlohmann::json::array();
      for (int i = 0; i < 10000; ++i)
        records.push_back({{"billing", "xai_direct"}, {"completion_tokens", 6}, {"model", "deze-4.20-beta-0309-reasoning"},
                           {"prompt_tokens", 30}, {"session", "earlier" + std::to_string(i)}, {"timestamp", 1700000000 + i}});
      fs::create_directories(home.file("home/.reveruroz"));
      std::ofstream(home.file("home/.reveruroz/usage.json")) << records.dump();
    }
    port = freePort();
    server = std::make_unique<ServerProcess>(
        std::vector<std::string>{program, "--workspace", home.file("ws"), "serve", "--host", "127.0.0.1", "--port",
                                 std::to_string(port)},
        std::map<std::string, std::string>{{"HOME", home.file("home")},
                                           {"XAI_API_KEY", "bench-key"},
                                           {"XAI_BASE_URL", xai.baseUrl()}},
        home.file("server.log"));
  }

  bool waitUntilServing() { return deze::bench::waitUntilServing(port); }

  // One chat; true when it ended with exactly one "done" and its session was saved. A
  // chat refused as one too many (503) is sent again once another has ended, as the
  // page's user would.
  bool chat(int index) {
    const std::string session = "soak" + std::to_string(index);
    const std::string body =
        nlohmann::json{{"message", "list the folder " + std::to_string(index)}, {"session", session}}.dump();
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      deze::test::ChatStreamClient client(port, body);
      if (!client.readHeaders(std::chrono::seconds(30))) return failure(index, 0, false, 0, false);
      if (client.status == 503) {
        ++refused;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      std::string events;
      while (const auto chunk = client.nextChunk(std::chrono::seconds(30))) events += *chunk;
      int done = 0;
      for (std::size_t at = events.find("\"type\":\"done\""); at != std::string::npos;
           at = events.find("\"type\":\"done\"", at + 1))
        ++done;
      std::error_code ec;
      const bool saved = fs::exists(home.file("home/.reveruroz/sessions/" + session + "/session.json"), ec);
      if (client.terminated && done == 1 && saved) return true;
      return failure(index, client.status, client.terminated, done, saved);
    }
    return failure(index, 503, false, 0, false);
  }

  // One abandoned client: true when its chat was taken (status 200) before it hung up.
  bool abandonedChat(int index) {
    const std::string body = nlohmann::json{{"message", std::string(kFloodMessage) + std::to_string(index)},
                                            {"session", "flood" + std::to_string(index)}}
                                 .dump();
    const auto giveUp = std::chrono::steady_clock::now() + kFloodRetryWindow;
    while (std::chrono::steady_clock::now() < giveUp) {
      deze::test::ChatStreamClient client(port, body);
      if (!client.readHeaders(std::chrono::seconds(10))) return false;
      if (client.status == 200) return true;  // and hangs up here
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool failure(int index, int status, bool ended, int done, bool saved) {
    if (reportedFailures++ < 3)
      std::fprintf(stderr, "chat %d: status %d, stream ended %d, %d done, session saved %d\n", index, status,
                   ended ? 1 : 0, done, saved ? 1 : 0);
    return false;
  }

  static constexpr int kMaxAttempts = 500;
  std::atomic<int> refused{0};
  std::atomic<int> reportedFailures{0};

  pid_t pid() const { return server->pid(); }

  deze::test::TempDir home;
  deze::test::FakeXaiServer xai;
  int port = 0;
  std::unique_ptr<ServerProcess> server;
};

// `counted` chats ran since `before`.
void report(const char* phase, int chats, int counted, const ProcessFigures& now, const ProcessFigures& before,
            double ownCpu, int failed) {
  std::printf("%-12s %5d chats  rss %6.1f MB  threads %3ld  fds %3ld  server cpu/chat %6.2f ms"
              "  (fake+clients %6.2f ms)  failed %d\n",
              phase, chats, now.residentMb, now.threads, now.descriptors,
              (now.cpuSeconds - before.cpuSeconds) * 1000.0 / counted, ownCpu * 1000.0 / counted, failed);
  std::fflush(stdout);
}

// Three floods of abandoned clients, with the server's threads and memory watched
// through each.
void runFloods(Soak& soak) {
  std::printf("\nabandoned-client floods: %d clients each, model answers after %lld s\n", kFloodClients,
              static_cast<long long>(kFloodModelDelay.count()));
  for (int flood = 1; flood <= kFloods; ++flood) {
    const ProcessFigures before = figuresOf(soak.pid());
    std::atomic<int> started{0};
    std::atomic<bool> watching{true};
    ProcessFigures peak = before;
    std::thread watcher([&] {
      while (watching.load()) {
        const ProcessFigures now = figuresOf(soak.pid());
        peak.threads = std::max(peak.threads, now.threads);
        peak.residentMb = std::max(peak.residentMb, now.residentMb);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const auto floodStart = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kFloodClients; ++c) {
      const int index = (flood - 1) * kFloodClients + c + 1;
      clients.emplace_back([&soak, &started, index] {
        if (soak.abandonedChat(index)) ++started;
      });
    }
    for (std::thread& client : clients) client.join();
    std::this_thread::sleep_until(floodStart + kFloodWatch);
    watching = false;
    watcher.join();
    soak.xai.clearRequests();
    const ProcessFigures after = figuresOf(soak.pid());
    std::printf(
        "flood %d: %3d chats taken, %3d refused  threads %3ld -> peak %3ld -> %3ld  rss %6.1f -> peak "
        "%6.1f -> %6.1f MB\n",
        flood, started.load(), kFloodClients - started.load(), before.threads, peak.threads, after.threads,
        before.residentMb, peak.residentMb, after.residentMb);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  deze::bench::dropProxySettings();
  const std::string program = argc > 1 ? argv[1] : deze::test::builtProgram("quorvexai");
  std::printf("soak of %s\n", program.c_str());
  Soak soak(program);
  if (!soak.waitUntilServing()) {
    std::ifstream log(soak.home.file("server.log"));
    std::fprintf(stderr, "the server did not start:\n%s\n",
                 std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>()).c_str());
    return 1;
  }

  if (const char* only = std::getenv("SOAK_FLOOD_ONLY"); only && std::string(only) == "1") {
    runFloods(soak);
    return 0;
  }

  // SOAK_SEQUENTIAL shortens the first phase (for a quick look at the rounds).
  const int sequentialChats = std::getenv("SOAK_SEQUENTIAL") ? std::atoi(std::getenv("SOAK_SEQUENTIAL"))
                                                              : kDefaultSequentialChats;
  int failed = 0;
  ProcessFigures mark = figuresOf(soak.pid());
  double ownMark = ownCpuSeconds();
  double rssAt100 = 0;
  for (int i = 1; i <= sequentialChats; ++i) {
    if (!soak.chat(i)) ++failed;
    soak.xai.clearRequests();
    if (i % kReportEvery != 0) continue;
    const ProcessFigures now = figuresOf(soak.pid());
    report("sequential", i, kReportEvery, now, mark, ownCpuSeconds() - ownMark, failed);
    if (i == kReportEvery) rssAt100 = now.residentMb;
    mark = now;
    ownMark = ownCpuSeconds();
  }
  const double rssAt1000 = figuresOf(soak.pid()).residentMb;

  ProcessFigures afterFirstRound;
  double roundRssLow = 1e9, roundRssHigh = 0;
  bool backToLevel = true;
  for (int round = 1; round <= kRounds; ++round) {
    std::atomic<int> roundFailed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kChatsPerRound; ++c) {
      const int index = sequentialChats + (round - 1) * kChatsPerRound + c + 1;
      clients.emplace_back([&soak, &roundFailed, index] {
        if (!soak.chat(index)) ++roundFailed;
      });
    }
    for (std::thread& client : clients) client.join();
    soak.xai.clearRequests();
    failed += roundFailed;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // detached chat workers end
    const ProcessFigures now = figuresOf(soak.pid());
    if (round % 2 == 0 || round == 1) {
      const std::string phase = "round " + std::to_string(round);
      // Two rounds are 100 chats, the unit of the other lines.
      report(phase.c_str(), sequentialChats + round * kChatsPerRound, round == 1 ? kChatsPerRound : 2 * kChatsPerRound,
             now, mark, ownCpuSeconds() - ownMark, failed);
      mark = now;
      ownMark = ownCpuSeconds();
    }
    if (round == 1) afterFirstRound = now;
    if (round > 1 && (now.threads > afterFirstRound.threads || now.descriptors > afterFirstRound.descriptors))
      backToLevel = false;
    roundRssLow = std::min(roundRssLow, now.residentMb);
    roundRssHigh = std::max(roundRssHigh, now.residentMb);
  }

  std::printf("\nmemory from chat 100 to chat 1,000: %+.1f MB (goal within 2 MB)\n", rssAt1000 - rssAt100);
  std::printf("memory over the rounds: %.1f to %.1f MB (spread %.1f MB, goal within 2 MB)\n", roundRssLow,
              roundRssHigh, roundRssHigh - roundRssLow);
  std::printf("threads and descriptors after every round at or below round 1's (%ld, %ld): %s\n",
              afterFirstRound.threads, afterFirstRound.descriptors, backToLevel ? "yes" : "no");
  std::printf("chats refused as one too many and sent again: %d\n", soak.refused.load());
  std::printf("chats without exactly one done or without a saved session: %d of %d\n", failed,
              sequentialChats + kRounds * kChatsPerRound);
  runFloods(soak);
  return failed == 0 ? 0 : 1;
}
