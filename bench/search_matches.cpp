// search_files where every file matches against where none does, each beside grep -rl
// on the same tree: the tool looks again at each file grep lists, so its cost grows
// with the matches, and these figures show by how much. The goal is a search where
// every file matches within 3x of one where none does.
//
// The tree holds 20,000 one-line files (DEZE_BENCH_FILES sets another count).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "executor/ToolExecutor.h"
#include "process/ProcessRunner.h"
#include "tools/ToolRegistry.h"

namespace {

namespace fs = std::filesystem;

std::string g_root;

void buildTree(int files) {
  for (int i = 0; i < files; ++i) {
    const fs::path dir = fs::path(g_root) / ("part" + std::to_string(i / 500));
    if (i % 500 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("file" + std::to_string(i) + ".txt")) << "#include <header" << i << ".h>\n";
  }
}

void searchTool(benchmark::State& state, const char* query) {
  deze::ToolExecutor executor(g_root, deze::Mode::Question, nullptr);
  const std::string args = nlohmann::json{{"query", query}}.dump();
  std::size_t matches = 0;
  for (auto _ : state) matches = nlohmann::json::parse(executor.execute("search_files", args))["matches"].size();
  state.counters["matches"] = static_cast<double>(matches);
}

void grepRl(benchmark::State& state, const char* query) {
  const std::string command =
      std::string("grep -rl -e '") + query + "' -- '" + g_root + "' > /dev/null 2>&1";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}

void BM_SearchEveryFileMatches(benchmark::State& state) { searchTool(state, "#include"); }
void BM_SearchEveryFileMatchesPattern(benchmark::State& state) { searchTool(state, "#incl.de"); }
void BM_SearchNoFileMatches(benchmark::State& state) { searchTool(state, "zzqq-none"); }
void BM_GrepEveryFileMatches(benchmark::State& state) { grepRl(state, "#include"); }
void BM_GrepNoFileMatches(benchmark::State& state) { grepRl(state, "zzqq-none"); }

BENCHMARK(BM_SearchEveryFileMatches)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SearchEveryFileMatchesPattern)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SearchNoFileMatches)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GrepEveryFileMatches)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GrepNoFileMatches)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* requested = std::getenv("DEZE_BENCH_FILES");
  const int files = requested ? std::max(1, std::atoi(requested)) : 20000;

  char pattern[] = "/tmp/deze-bench-search-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  g_root = pattern;
  buildTree(files);
  deze::ToolRegistry::registerAll();
  // Warm the page cache, so every contender reads the tree from memory.
  deze::runShellCommand(".", "grep -r -l -e x -- '" + g_root + "' > /dev/null", 600);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
