// Throughput of saving and loading one long conversation: 500 messages holding about
// 5 MB of tool output, written through the temporary-file-and-rename path.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "stores/SessionManager.h"

namespace {

// Half of these messages, the even ones, are assistant turns with one tool call each; the odd ones
// are the tool replies.
constexpr int kMessages = 500;
// Split evenly over the 250 tool messages: 5,242,880 / 250 gives 20,971 bytes each after integer
// division.
constexpr std::size_t kToolOutputBytes = 5 * 1024 * 1024;

// Tool output that looks like a listing or a build log: lines with quotes, tabs,
// paths and some non-ASCII text, so escaping does real work.
std::string toolOutput(std::size_t bytes, int seed) {
  std::string text;
  // The loop appends whole lines and can overshoot `bytes` by up to one line, so the extra room
  // avoids a regrowth before the trim.
  text.reserve(bytes + 128);
  for (int line = 0; text.size() < bytes; ++line)
    text += "src/module_" + std::to_string(seed) + "/file_" + std::to_string(line) +
            ".cpp:\t\"warning\": unused value — größe " + std::to_string(line * 7919 % 100000) + "\n";
  // Trims the overshoot so every output is exactly `bytes` long.
  text.resize(bytes);
  return text;
}

deze::SessionData longConversation() {
  deze::SessionData record;
  record.mode = deze::Mode::Agent;
  record.totalPromptTokens = 1234567;
  record.totalCompletionTokens = 89012;
  const int toolMessages = kMessages / 2;
  for (int i = 0; i < kMessages; ++i) {
    deze::Message message;
    if (i % 2 == 0) {
      message.role = "assistant";
      message.content = "Looking at the next file.";
      message.toolCalls.push_back(deze::ToolCall{"call_" + std::to_string(i), "read_file",
                                                 "{\"path\":\"src/file_" + std::to_string(i) + ".cpp\"}"});
    } else {
      message.role = "tool";
      // Points at the assistant call just before it, for example message 1 answers call_0.
      message.toolCallId = "call_" + std::to_string(i - 1);
      message.content = toolOutput(kToolOutputBytes / toolMessages, i);
    }
    record.messages.push_back(std::move(message));
  }
  return record;
}

// A fresh directory from mkdtemp for one benchmark, removed with all its contents when the
// benchmark ends; removal errors are ignored.
struct Scratch {
  Scratch() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/deze-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

void BM_SaveSession(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Scratch scratch;
  deze::SessionManager store(scratch.path);
  const deze::SessionData record = longConversation();
  for (auto _ : state) {
    // Every iteration overwrites the same "bench" session, so the timing covers repeated saves of
    // one file.
    if (!store.save("bench", record)) state.SkipWithError("save failed");
  }
  // Measured once after the loop; the throughput assumes every save wrote a file of this size.
  const auto fileBytes = std::filesystem::file_size(store.sessionPath("bench"));
  state.SetBytesProcessed(static_cast<std::int64_t>(fileBytes) * state.iterations());
  state.counters["file_MB"] = static_cast<double>(fileBytes) / 1e6;
}
BENCHMARK(BM_SaveSession)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadSession(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Scratch scratch;
  deze::SessionManager store(scratch.path);
  // Saved once before timing, so only the loads are measured.
  if (!store.save("bench", longConversation())) state.SkipWithError("save failed");
  for (auto _ : state) {
    deze::SessionData loaded;
    // A load that succeeds but returns a different message count also counts as a failure.
    if (!store.load("bench", loaded) || loaded.messages.size() != kMessages)
      state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  const auto fileBytes = std::filesystem::file_size(store.sessionPath("bench"));
  state.SetBytesProcessed(static_cast<std::int64_t>(fileBytes) * state.iterations());
  state.counters["file_MB"] = static_cast<double>(fileBytes) / 1e6;
}
BENCHMARK(BM_LoadSession)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
