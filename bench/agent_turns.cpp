// A scripted twenty-turn agent run against the in-process fake chat server, which
// answers at once: nineteen turns that each read a file, search the workspace and
// write a file, then a final answer, on a workspace of 10,000 files.
//
// Reported per turn: the calling thread's CPU time (the engine, the chat client and
// the in-process part of the tools), the share spent outside tool runs (the engine's
// own work: prompt, request building, stream reading, bookkeeping), and wall time.
// The search tool's grep child and the fake server's threads are not in the CPU
// figures. peak_rss_mb is the process's peak resident memory.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/AgentEngine.h"
#include "agent/XAIClient.h"
#include "executor/ToolExecutor.h"
#include "support/FakeXaiChat.h"
#include "support/FakeXaiServer.h"
#include "support/TempDir.h"
#include "tools/ToolRegistry.h"

namespace {

using deze::test::ChatStreamScript;
using nlohmann::json;

constexpr int kTurns = 20;
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;

double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double peakRssMegabytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

std::string folderName(int i) { return "pkg" + std::to_string(i); }
std::string fileName(int i, int k) { return folderName(i) + "/module" + std::to_string(k) + ".cpp"; }

void fillWorkspace(const std::string& root) {
  for (int i = 0; i < kFolders; ++i) {
    std::filesystem::create_directories(root + "/" + folderName(i));
    for (int k = 0; k < kFilesPerFolder; ++k) {
      std::ofstream out(root + "/" + fileName(i, k));
      out << "// module " << k << " of package " << i << "\n#include <string>\n\n";
      out << "int compute" << k << "(int x) { return x * " << k << "; }\n";
      // One file in fifty holds the symbol the model searches for.
      if ((i * kFilesPerFolder + k) % 50 == 0) out << "int findMeSymbol() { return " << k << "; }\n";
    }
  }
}

ChatStreamScript turnScript(int turn) {
  if (turn >= kTurns)
    return ChatStreamScript().content("Done: the symbol lives in 200 files.").usage(9000, 40).done();
  const std::string n = std::to_string(turn);
  return ChatStreamScript()
      .reasoning("Turn " + n + ": look at the next module.")
      .content("Checking module " + n + ".")
      .toolCall(0, "read_" + n, "read_file", json{{"path", fileName(turn, turn)}}.dump())
      .toolCall(1, "search_" + n, "search_files", R"({"query":"findMeSymbol"})")
      .toolCall(2, "write_" + n, "write_file",
                json{{"path", "notes/turn" + n + ".md"}, {"content", std::string(2000, 'w') + "\n"}}.dump())
      .usage(1000 + 500 * static_cast<std::uint64_t>(turn), 60)
      .done();
}

void BM_TwentyTurnRun(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  deze::ToolRegistry::registerAll();
  deze::test::TempDir dir;
  const std::string workspace = dir.file("ws");
  fillWorkspace(workspace);

  deze::test::FakeXaiServer server;
  std::atomic<int> turn{0};
  server.on("POST", deze::test::kXaiChatPath, [&](const deze::test::RecordedRequest&) {
    return deze::test::chatStreamReply(turnScript(++turn));
  });

  const std::vector<json> tools = deze::ToolRegistry::getToolsForMode(deze::Mode::Agent);
  double cpuTotal = 0, toolCpu = 0, wallTotal = 0;
  std::size_t turnsRun = 0;
  for (auto _ : state) {
    turn = 0;
    server.clearRequests();
    deze::ToolExecutor executor(workspace, deze::Mode::Agent, {});
    double toolStarted = 0;
    deze::AgentEngine engine(
        workspace, deze::Mode::Agent, &executor, [](const std::string&) {},
        [](deze::TranscriptChannel, const std::string&) {});
    engine.onToolStart = [&](const std::string&, const std::string&, const std::string&) {
      toolStarted = threadCpuSeconds();
    };
    engine.onToolEnd = [&](const std::string&, const std::string&, bool, const std::string&) {
      toolCpu += threadCpuSeconds() - toolStarted;
    };
    deze::XAIClient client("bench-key", server.baseUrl() + deze::test::kXaiChatPath);
    std::vector<deze::Message> messages = {
        {"user", "Find every definition of findMeSymbol.", std::nullopt, {}}};

    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuSeconds();
    const bool ok = engine.run(client, "deze-4-fast-reasoning", messages, tools, {});
    cpuTotal += threadCpuSeconds() - cpuStart;
    wallTotal += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    if (!ok || turn != kTurns) {
      state.SkipWithError("the scripted run did not complete twenty turns");
      break;
    }
    turnsRun += kTurns;
    benchmark::DoNotOptimize(messages);
  }
  if (turnsRun == 0) return;
  const double turns = static_cast<double>(turnsRun);
  state.counters["cpu_us_per_turn"] = cpuTotal / turns * 1e6;
  state.counters["engine_cpu_us_per_turn"] = (cpuTotal - toolCpu) / turns * 1e6;
  state.counters["tool_cpu_us_per_turn"] = toolCpu / turns * 1e6;
  state.counters["wall_us_per_turn"] = wallTotal / turns * 1e6;
  state.counters["peak_rss_mb"] = peakRssMegabytes();
}
BENCHMARK(BM_TwentyTurnRun)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
