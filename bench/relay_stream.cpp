// A relayed task whose answer streams 2,000 small deltas, through a fake platform that
// takes 5 ms for every call, beside the same task run locally (the same chat stream,
// no platform). Reported for the relayed run: stream_s, the time until the model's
// stream has been read (the engine's run), and total_s, until the relay answer has been
// posted after the last stream event; for the local run the engine's run time. The
// goal: stream_s stays close to the local time, because the events go out on a sender
// thread of their own instead of inside the stream callback.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Elapsed.h"
#include "agent/AgentEngine.h"
#include "agent/ThoughtSplitter.h"
#include "agent/XAIClient.h"
#include "executor/ToolExecutor.h"
#include "http/HttpServer.h"
#include "platform/InboundRelay.h"
#include "support/FakePlatformServer.h"
#include "support/FakeXaiChat.h"
#include "support/TempDir.h"
#include "tools/ToolRegistry.h"

namespace {

using deze::test::ChatStreamScript;
using deze::test::FakePlatformServer;
using deze::test::PlatformFault;
using deze::test::PlatformPaths;

constexpr int kDeltas = 2000;
constexpr auto kPlatformCallTime = std::chrono::milliseconds(5);
constexpr const char* kNodeId = "node_0123456789ab";
constexpr const char* kAgentKey = "bench-agent-key";

using deze::bench::secondsSince;

// The platform: every stream event and answer takes 5 ms; the chat answers at once
// with 2,000 deltas.
struct BenchPlatform {
  BenchPlatform() {
    ChatStreamScript script;
    for (int i = 0; i < kDeltas; ++i) script.content("w" + std::to_string(i % 10) + " ");
    deze::test::serveChatStream(platform, deze::test::kPlatformChatPath, script.done());
    platform.setSlowDelay(kPlatformCallTime);
    for (const char* path : {PlatformPaths::kRelayStreamEvent, PlatformPaths::kRelayRespond})
      platform.setFault(path, PlatformFault::Slow);
  }
  FakePlatformServer platform;
};

void linkHome(const deze::test::TempDir& home, const std::string& platformUrl) {
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XAI_API_KEY");
  home.write(
      ".reveruroz/auth.json",
      nlohmann::json{{"agent_key", kAgentKey}, {"node_id", kNodeId}, {"platform_url", platformUrl}}.dump());
}

struct Node {
  Node() : context(config, port) {
    spdlog::set_level(spdlog::level::warn);
    deze::ToolRegistry::registerAll();
    linkHome(home, fake.platform.baseUrl());
    config.workspace = workspace.path();
    config.platformUrl = fake.platform.baseUrl();
    login.agentKey = kAgentKey;
    login.nodeId = kNodeId;
    login.platformUrl = fake.platform.baseUrl();
  }
  BenchPlatform fake;
  deze::test::TempDir home;
  deze::test::TempDir workspace;
  deze::ServeConfig config;
  std::atomic<int> port{1};
  deze::ServerContext context;
  deze::PlatformState platformState;
  deze::AuthTokens login;
};

// One engine run on the 2,000-delta stream; `onText` takes every piece.
bool runEngine(Node& node, const deze::AgentEngine::TextCallback& onText) {
  deze::ToolExecutor executor(node.config.workspace, deze::Mode::Agent, {});
  deze::AgentEngine engine(
      node.config.workspace, deze::Mode::Agent, &executor, onText,
      [](deze::TranscriptChannel, const std::string&) {});
  std::vector<deze::Message> messages = {{"user", "write it", std::nullopt, {}}};
  deze::XAIClient client(kAgentKey, node.fake.platform.baseUrl() + deze::test::kPlatformChatPath);
  return engine.run(client, node.config.model, messages,
                    deze::ToolRegistry::getToolsForMode(deze::Mode::Agent), {});
}

// The same task run locally: the stream read with nothing posted.
void BM_LocalTask(benchmark::State& state) {
  Node node;
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!runEngine(node, [](const std::string& piece) { benchmark::DoNotOptimize(piece); })) {
      state.SkipWithError("the local run failed");
      break;
    }
    total += secondsSince(start);
  }
  state.counters["local_s"] = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LocalTask)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The relayed run's stream phase, wired as the runner wires it: the splitter with the
// relay's limits feeding the event sender. stream_s ends when the engine's run returns,
// drain_s when the sender has posted the last event.
void BM_RelayedStreamPhase(benchmark::State& state) {
  Node node;
  double stream = 0;
  double drain = 0;
  for (auto _ : state) {
    const std::string id = node.fake.platform.queueRelayMessage(kNodeId, "node_ffffffffffff", "write it");
    const auto start = std::chrono::steady_clock::now();
    deze::RelayEventSender events(deze::PlatformClient(node.fake.platform.baseUrl()), kAgentKey, id);
    deze::ThoughtSplitter splitter(
        deze::ThoughtSplitter::Sink{[&](const std::string& text) {
                                      events.post("content_delta", {{"content", text}});
                                    },
                                    [&](const std::string& text) {
                                      events.post("thinking_delta", {{"content", text}});
                                    },
                                    [&] { events.post("thinking_done"); }},
        deze::ThoughtSplitter::relayLimits());
    const bool ok = runEngine(node, [&](const std::string& piece) { splitter.feed(piece); });
    splitter.flush();
    stream += secondsSince(start);
    events.finish(deze::RelayEventSender::Pending::Send);
    drain += secondsSince(start);
    if (!ok) {
      state.SkipWithError("the relayed stream failed");
      break;
    }
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["stream_s"] = stream / runs;
  state.counters["drain_s"] = drain / runs;
}
BENCHMARK(BM_RelayedStreamPhase)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The whole relayed task through the runner: stream, events, answer and mirror.
void BM_RelayedTask(benchmark::State& state) {
  Node node;
  double total = 0;
  std::size_t events = 0;
  for (auto _ : state) {
    const std::string id = node.fake.platform.queueRelayMessage(kNodeId, "node_ffffffffffff", "write it");
    const auto start = std::chrono::steady_clock::now();
    const deze::RelayTask task{node.login, node.platformState.key().generation(), id, "node_ffffffffffff",
                               "write it"};
    const std::atomic<bool> neverCut{false};
    deze::runInboundRelay(node.context, node.platformState, task, neverCut);
    total += secondsSince(start);
    events += node.fake.platform.relayEvents(id).size();
    if (!node.fake.platform.relayResponse(id)) {
      state.SkipWithError("the relayed task was not answered");
      break;
    }
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["total_s"] = total / runs;
  state.counters["events"] = static_cast<double>(events) / runs;
}
BENCHMARK(BM_RelayedTask)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
