// The memory and time a request costs when the outside service answers without end or
// nests its answer without end, beside the bound the request keeps on it. Each run is
// one request (or one tool call, one chat turn, one model-list fetch) against a fake
// that answers every request so (tests/support/EndlessAnswers): a JSON body that never
// ends, 3 MiB of nested brackets, an event stream of content deltas that never ends, one
// of tool calls without text that never ends.
//
// Each benchmark reports "peak_rss_mb" (the process's peak resident memory, measured
// from the run's start with the peak reset first), "base_rss_mb" (resident memory at
// that start), "cap_mb" (the bound the request keeps: the body bound, or for the chat
// turn the answer's text bound) and "seconds" (the run's wall time).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "Elapsed.h"
#include "PeakMemory.h"
#include "agent/ChatStreamReader.h"
#include "agent/ModelRegistry.h"
#include "agent/XAIClient.h"
#include "executor/ToolExecutor.h"
#include "net/HttpClient.h"
#include "net/PlatformClient.h"
#include "support/EndlessAnswers.h"
#include "support/EnvGuard.h"
#include "support/FakeHttpServer.h"
#include "support/FakeXaiChat.h"
#include "support/TempDir.h"
#include "tools/ToolRegistry.h"

namespace {

using deze::test::EndlessAnswers;
using deze::test::EndlessBody;

constexpr double kMiB = 1024.0 * 1024.0;

// Runs `once` per iteration and reports its peak memory and time beside `capBytes`.
template <typename Run>
void measure(benchmark::State& state, double capBytes, Run&& once) {
  deze::bench::resetPeakMemory();
  const double base = deze::bench::residentMemoryMegabytes();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) once();
  state.counters["seconds"] = deze::bench::secondsSince(start);
  state.counters["peak_rss_mb"] = deze::bench::peakMemoryMegabytes();
  state.counters["base_rss_mb"] = base;
  state.counters["cap_mb"] = capBytes / kMiB;
}

EndlessBody bodyOf(const benchmark::State& state) { return static_cast<EndlessBody>(state.range(0)); }

void BM_PlainRequest(benchmark::State& state) {
  EndlessAnswers service(bodyOf(state));
  measure(state, static_cast<double>(deze::kDefaultMaxBodyBytes), [&] {
    deze::HttpRequest request;
    request.url = service.baseUrl() + "/v1/anything";
    request.timeoutSeconds = 120;
    benchmark::DoNotOptimize(deze::httpPerform(request).body.size());
  });
}

void BM_WebSearch(benchmark::State& state) {
  EndlessAnswers service(bodyOf(state));
  deze::test::TempDir home;
  deze::test::EnvGuard env;
  env.set("HOME", home.path()).set("XAI_BASE_URL", service.baseUrl()).set("XAI_API_KEY", "k");
  deze::ToolRegistry::registerAll();
  deze::ToolExecutor executor(home.path(), deze::Mode::Question, nullptr);
  const std::string args = nlohmann::json({{"query", "news"}}).dump();
  measure(state, static_cast<double>(deze::kDefaultMaxBodyBytes),
          [&] { benchmark::DoNotOptimize(executor.execute("web_search", args).size()); });
}

void BM_PlatformSettings(benchmark::State& state) {
  EndlessAnswers service(bodyOf(state));
  const deze::PlatformClient client(service.baseUrl());
  measure(state, static_cast<double>(deze::kDefaultMaxBodyBytes),
          [&] { benchmark::DoNotOptimize(client.fetchUserSettings("k").has_value()); });
}

void BM_ModelLists(benchmark::State& state) {
  EndlessAnswers service(bodyOf(state));
  deze::test::TempDir home;
  deze::test::EnvGuard env;
  env.set("HOME", home.path()).set("XAI_BASE_URL", service.baseUrl());
  measure(state, static_cast<double>(deze::kDefaultMaxBodyBytes), [&] {
    deze::ModelRegistry::resetForTesting();
    deze::ModelRegistry::fetchFromApi("k");
  });
  deze::ModelRegistry::resetForTesting();
}

void BM_ChatTurn(benchmark::State& state) {
  EndlessAnswers service(bodyOf(state));
  deze::XAIClient client("k", service.baseUrl() + "/v1/chat/completions");
  deze::ChatOptions options;
  options.model = "m";
  options.maxTokens = 81920;
  std::string text;  // what an agent keeps of the answer
  deze::XAIClient::StreamCallbacks callbacks;
  callbacks.onContent = [&text](const std::string& piece) { text += piece; };
  std::vector<deze::ToolCall> calls;  // and of its tool calls
  callbacks.onToolCalls = [&calls](const std::vector<deze::ToolCall>& delivered) { calls = delivered; };
  const std::vector<deze::Message> messages = {{"user", "hi", std::nullopt, {}}};
  measure(state, static_cast<double>(deze::answerByteBound(options.maxTokens)), [&] {
    text.clear();
    calls.clear();
    benchmark::DoNotOptimize(client.chatStream(messages, options, callbacks));
  });
  state.SetLabel(client.lastError().substr(0, 80));
}

// One chat turn whose answer asks for 490,000 tool calls that carry nothing but their
// index (ten event lines of 49,000, each within the bounds of outside JSON), ended by
// "[DONE]": the calls the turn would hand to the agent are kept, as the agent keeps them.
void BM_ChatTurnOfEmptyToolCalls(benchmark::State& state) {
  deze::test::ChatStreamScript script;
  for (std::uint64_t first = 0; first < 490'000; first += 49'000) {
    const std::string event = deze::test::emptyToolCallsEvent(first, 49'000);
    script.line(event.substr(0, event.find('\n')));
  }
  deze::test::FakeHttpServer service;
  deze::test::serveChatStream(service, deze::test::kXaiChatPath, script.done());
  deze::XAIClient client("k", service.baseUrl() + deze::test::kXaiChatPath);
  deze::ChatOptions options;
  options.model = "m";
  options.maxTokens = 81920;
  std::vector<deze::ToolCall> calls;
  deze::XAIClient::StreamCallbacks callbacks;
  callbacks.onToolCalls = [&calls](const std::vector<deze::ToolCall>& delivered) { calls = delivered; };
  const std::vector<deze::Message> messages = {{"user", "hi", std::nullopt, {}}};
  measure(state, static_cast<double>(deze::answerByteBound(options.maxTokens)), [&] {
    calls.clear();
    benchmark::DoNotOptimize(client.chatStream(messages, options, callbacks));
  });
  state.counters["calls"] = static_cast<double>(calls.size());
  state.SetLabel(client.lastError().substr(0, 80));
}

#define OUTSIDE_CASES(bench)                                                                      \
  BENCHMARK(bench)                                                                                \
      ->ArgName("body")                                                                           \
      ->Arg(static_cast<int>(EndlessBody::LongString))                                            \
      ->Arg(static_cast<int>(EndlessBody::Brackets))                                              \
      ->Arg(static_cast<int>(EndlessBody::DeepNesting))                                           \
      ->Iterations(1)                                                                             \
      ->Unit(benchmark::kMillisecond)                                                             \
      ->UseRealTime()

OUTSIDE_CASES(BM_PlainRequest);
OUTSIDE_CASES(BM_WebSearch);
OUTSIDE_CASES(BM_PlatformSettings);
OUTSIDE_CASES(BM_ModelLists);
BENCHMARK(BM_ChatTurn)
    ->ArgName("body")
    ->Arg(static_cast<int>(EndlessBody::ContentEvents))
    ->Arg(static_cast<int>(EndlessBody::NestedEvent))
    ->Arg(static_cast<int>(EndlessBody::Brackets))
    ->Arg(static_cast<int>(EndlessBody::EmptyToolCalls))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ChatTurnOfEmptyToolCalls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
