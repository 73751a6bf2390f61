// The file tools on a workspace whose files have a second name outside it (a package
// store's hard links) beside a program folder of many sessions, against the same
// workspace made of plain copies. A file with two names must be told apart from a file
// of the program's own folder, which costs a listing of that folder; the two figures
// show what that adds to 200 read_file calls, a glob and a search.
//
// DEZE_BENCH_SESSIONS sets the number of sessions (default 3,000).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "executor/ToolExecutor.h"
#include "guard/StateFolderFiles.h"
#include "tools/ToolRegistry.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 200;

std::string g_root;

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

void buildProgramFolder(int sessions) {
  const fs::path folder = fs::path(g_root) / "home" / ".reveruroz";
  writeFile(folder / "config.json", "{}");
  for (int i = 0; i < sessions; ++i) {
    const fs::path session = folder / "sessions" / ("session-" + std::to_string(i));
    writeFile(session / "session.json", "{\"messages\": []}");
    writeFile(session / "todos.json", "[]");
    writeFile(session / "edits.jsonl", "{}\n");
  }
}

// The store holds each file once; the linked workspace names the same files again, the
// copied one holds copies.
void buildWorkspaces() {
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "pkg" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".js";
    const std::string content = "export const value" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
    const fs::path stored = fs::path(g_root) / "store" / name;
    writeFile(stored, content);
    fs::create_directories((fs::path(g_root) / "linked" / name).parent_path());
    fs::create_hard_link(stored, fs::path(g_root) / "linked" / name);
    writeFile(fs::path(g_root) / "copied" / name, content);
  }
}

void runCalls(benchmark::State& state, const std::string& workspace) {
  deze::ToolExecutor executor(g_root + "/" + workspace, deze::Mode::Question, nullptr);
  for (auto _ : state) {
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = "pkg" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".js";
      benchmark::DoNotOptimize(executor.execute("read_file", nlohmann::json{{"path", path}}.dump()));
    }
    benchmark::DoNotOptimize(executor.execute("glob_files", R"({"pattern":"*.js"})"));
    benchmark::DoNotOptimize(executor.execute("search_files", R"({"query":"value7 "})"));
  }
  state.counters["listings"] = static_cast<double>(deze::stateFolderListingsTaken());
}

void BM_ToolCallsOnHardLinkedFiles(benchmark::State& state) { runCalls(state, "linked"); }
void BM_ToolCallsOnPlainCopies(benchmark::State& state) { runCalls(state, "copied"); }

BENCHMARK(BM_ToolCallsOnHardLinkedFiles)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ToolCallsOnPlainCopies)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* requested = std::getenv("DEZE_BENCH_SESSIONS");
  const int sessions = requested ? std::max(1, std::atoi(requested)) : 3000;

  char pattern[] = "/tmp/deze-bench-links-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  g_root = pattern;
  buildProgramFolder(sessions);
  buildWorkspaces();
  // The program's folder is the one below this home; no other home counts.
  ::setenv("HOME", (g_root + "/home").c_str(), 1);
  ::unsetenv("TMPDIR");
  deze::ToolRegistry::registerAll();
  // Folders changed within the last second are listed again at every look, since the
  // file system's clock may not show their next change yet; the figures are of a
  // program folder at rest.
  ::sleep(2);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
