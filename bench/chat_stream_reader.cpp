// Throughput of the chat stream reader over a recorded answer of small deltas, beside a
// plain memchr line scan of the same bytes (the floor any line-based reader sits on).

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>

#include "agent/ChatStreamReader.h"
#include "support/FakeXaiChat.h"

namespace {

constexpr std::size_t kStreamBytes = 50u * 1024 * 1024;
constexpr std::size_t kPieceBytes = 16 * 1024;  // about what one network read delivers

// A long answer the way models stream it: a few words of reasoning, then text deltas of
// a few characters, now and then a tool call whose arguments arrive in pieces.
const std::string& recordedStream() {
  static const std::string stream = [] {
    deze::test::ChatStreamScript script;
    std::size_t approximate = 0;
    std::uint64_t call = 0;
    const char* words[] = {"The ",     "file ", "holds ", "a ",    "small ",
                           "parser; ", "I ",    "will ",  "edit ", "it. "};
    for (int i = 0; i < 40; ++i) script.reasoning(words[i % 10]);
    for (std::size_t i = 0; approximate < kStreamBytes; ++i) {
      script.content(words[i % 10]);
      approximate += 100;
      if (i % 500 == 499) {
        script.toolCall(call, "call_" + std::to_string(call), "read_file", "{\"pa");
        script.toolArguments(call, "th\": \"src/main.cpp\"}");
        ++call;
        approximate += 300;
      }
    }
    script.usage(12000, 3400, 800).done();
    return script.text();
  }();
  return stream;
}

void BM_ChatStreamReader(benchmark::State& state) {
  const std::string& stream = recordedStream();
  for (auto _ : state) {
    std::size_t textBytes = 0;
    std::size_t calls = 0;
    deze::XAIClient::StreamCallbacks callbacks;
    callbacks.onContent = [&](const std::string& piece) { textBytes += piece.size(); };
    callbacks.onToolCalls = [&](const std::vector<deze::ToolCall>& delivered) { calls += delivered.size(); };
    callbacks.onUsage = [](const deze::Usage&) {};
    deze::ChatStreamReader reader(callbacks);
    const std::string_view all(stream);
    for (std::size_t at = 0; at < all.size(); at += kPieceBytes) reader.feed(all.substr(at, kPieceBytes));
    reader.finish();
    benchmark::DoNotOptimize(textBytes);
    benchmark::DoNotOptimize(calls);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void BM_MemchrLineScan(benchmark::State& state) {
  const std::string& stream = recordedStream();
  for (auto _ : state) {
    std::size_t lines = 0;
    const char* at = stream.data();
    const char* end = stream.data() + stream.size();
    while (const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
      ++lines;
      at = static_cast<const char*>(found) + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

BENCHMARK(BM_ChatStreamReader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemchrLineScan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
