// How long a serving run takes to stop (what SIGTERM starts) while the platform is slow:
// a held heartbeat, a held relay poll, a held settings fetch, a relayed task whose
// events and answer the platform holds for 25 s, and a platform that never answers
// anything, and a route's own platform call (linking, the plans) that is never answered.
// Each benchmark reports "stop_s", from the stop until the server is gone.
//
// The history route's memory: "peak_rss_mb" of 100 concurrent GET /api/usage/history
// ?days=0 on a ledger of 9,800 records (about 1.4 MB), measured from the benchmark's
// start, and "after_rss_mb" once they have all been answered.

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Elapsed.h"
#include "PeakMemory.h"
#include "support/Eventually.h"
#include "support/FakePlatformServer.h"
#include "support/FakeXaiChat.h"
#include "support/IsolatedHome.h"
#include "support/LoopbackListener.h"
#include "support/RunningServer.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using deze::test::FakeReply;
using deze::test::PlatformPaths;

constexpr const char* kNodeId = "node_0123456789ab";

using deze::bench::secondsSince;

// A linked node's home and workspace.
struct LinkedHome {
  explicit LinkedHome(const std::string& platformUrl) {
    home.write(".reveruroz/auth.json",
               nlohmann::json({{"agent_key", "agent-key-1"}, {"node_id", kNodeId}}).dump());
    config.host = "127.0.0.1";
    config.port = 0;
    config.workspace = workspace.path();
    config.platformUrl = platformUrl;
  }
  deze::test::TempDir home;
  deze::test::TempDir workspace;
  deze::test::IsolatedHome env{home.path()};
  deze::ServeConfig config;
};

// Serves until `busy` reports the slow call under way, then stops and times the stop.
void timeStop(benchmark::State& state, const deze::ServeConfig& config, const std::function<bool()>& busy) {
  for (auto _ : state) {
    auto running = std::make_unique<deze::test::RunningServer>(
        config, [](deze::HttpServer&, deze::PlatformState& platform) { platform.link().cyclePause = 20ms; });
    if (!running->ready || !deze::test::eventually(busy, 20s)) {
      state.SkipWithError("the slow platform call never began");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    running.reset();
    state.counters["stop_s"] = secondsSince(start);
  }
}

void holdPath(deze::test::FakePlatformServer& platform, const char* method, const char* path) {
  FakeReply held = FakeReply::json(200, nlohmann::json::object());
  held.delay = 120s;
  platform.enqueue(method, path, held);
}

void BM_StopWhileHeld(benchmark::State& state, const char* method, const char* path) {
  deze::test::FakePlatformServer platform;
  LinkedHome node(platform.baseUrl());
  holdPath(platform, method, path);
  timeStop(state, node.config, [&] { return !platform.requestsTo(path).empty(); });
}
BENCHMARK_CAPTURE(BM_StopWhileHeld, heartbeat, "POST", PlatformPaths::kHeartbeat)
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_StopWhileHeld, poll, "POST", PlatformPaths::kRelayPoll)
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_StopWhileHeld, settings, "GET", PlatformPaths::kSettings)
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_StopWhileARelayIsSlow(benchmark::State& state) {
  deze::test::FakePlatformServer platform;
  LinkedHome node(platform.baseUrl());
  platform.setSlowDelay(25s);
  platform.setFault(PlatformPaths::kRelayStreamEvent, deze::test::PlatformFault::Slow);
  platform.setFault(PlatformPaths::kRelayRespond, deze::test::PlatformFault::Slow);
  deze::test::serveChatStream(platform, deze::test::kPlatformChatPath,
                              deze::test::ChatStreamScript().content("a short answer").done());
  platform.queueRelayMessage(kNodeId, "node_ffffffffffff", "a task");
  timeStop(state, node.config, [&] { return !platform.requestsTo(PlatformPaths::kRelayStreamEvent).empty(); });
}
BENCHMARK(BM_StopWhileARelayIsSlow)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_StopWithASilentPlatform(benchmark::State& state) {
  deze::test::LoopbackListener silent(
      [](deze::UniqueFd connection, const std::atomic<bool>& stopping) {
        deze::test::drainUntilStopped(connection.get(), stopping);
      });
  LinkedHome node("http://127.0.0.1:" + std::to_string(silent.port()));
  timeStop(state, node.config, [&] { return silent.connectionCount() >= 1; });
}
BENCHMARK(BM_StopWithASilentPlatform)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A route's own platform call (linking with a key, the plans) held by a platform that
// takes the connection and never answers: the stop must not wait for it. Before the
// route's calls stopped with the server, SIGTERM waited about 27 s here.
void BM_StopDuringARouteCall(benchmark::State& state, const char* method, const char* path) {
  deze::test::LoopbackListener silent(
      [](deze::UniqueFd connection, const std::atomic<bool>& stopping) {
        deze::test::drainUntilStopped(connection.get(), stopping);
      });
  deze::test::TempDir home;
  deze::test::TempDir workspace;
  deze::test::IsolatedHome env(home.path());
  deze::ServeConfig config;
  config.host = "127.0.0.1";
  config.port = 0;
  config.workspace = workspace.path();
  config.platformUrl = "http://127.0.0.1:" + std::to_string(silent.port());
  for (auto _ : state) {
    auto running = std::make_unique<deze::test::RunningServer>(config);
    if (!running->ready) return state.SkipWithError("the server did not start");
    std::thread caller([&running, method, path] {
      httplib::Client client = running->client();
      client.set_read_timeout(60, 0);
      if (std::string(method) == "POST") {
        client.Post(path, R"({"api_key":"agent-key"})", "application/json");
      } else {
        client.Get(path);
      }
    });
    if (!deze::test::eventually([&] { return silent.connectionCount() >= 1; }, 20s)) {
      caller.join();
      return state.SkipWithError("the route never called the platform");
    }
    const auto start = std::chrono::steady_clock::now();
    running.reset();
    state.counters["stop_s"] = secondsSince(start);
    caller.join();
  }
}
BENCHMARK_CAPTURE(BM_StopDuringARouteCall, connect, "POST", "/api/auth/connect")
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_StopDuringARouteCall, plans, "GET", "/api/plans")
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- The history route's memory ------------------------------------------------------

constexpr int kLedgerRecords = 9800;
constexpr int kConcurrentReads = 100;

void BM_HistoryConcurrentReads(benchmark::State& state) {
  deze::test::TempDir home;
  deze::test::IsolatedHome env(home.path());
  nlohmann::json ledger = nlohmann::json::array();
  const std::int64_t now = std::time(nullptr);
  for (int i = 0; i < kLedgerRecords; ++i)
    ledger.push_back({{"billing", "xai_direct"}, {"completion_tokens", 812 + i % 97}, {"model", "grok-4-fast-reasoning"},
                      {"prompt_tokens", 14000 + i}, {"session", "chat_1765000000_" + std::to_string(100000 + i)},
                      {"timestamp", now - i * 60}});
  home.write(".reveruroz/usage.json", ledger.dump());
  deze::ServeConfig config;
  config.host = "127.0.0.1";
  config.port = 0;
  config.workspace = home.path();
  deze::test::RunningServer server(config);
  if (!server.ready) return state.SkipWithError("the server did not start");
  std::size_t answerBytes = server.client().Get("/api/usage/history?days=0")->body.size();  // loads the ledger
  deze::bench::resetPeakMemory();
  for (auto _ : state) {
    std::vector<std::thread> readers;
    for (int i = 0; i < kConcurrentReads; ++i)
      readers.emplace_back([&server] {
        httplib::Client client = server.client();
        client.set_read_timeout(60, 0);
        benchmark::DoNotOptimize(client.Get("/api/usage/history?days=0"));
      });
    for (auto& reader : readers) reader.join();
  }
  state.counters["peak_rss_mb"] = deze::bench::peakMemoryMegabytes();
  state.counters["after_rss_mb"] = deze::bench::residentMemoryMegabytes();
  state.counters["answer_mb"] = static_cast<double>(answerBytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_HistoryConcurrentReads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
