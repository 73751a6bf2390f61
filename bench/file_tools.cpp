// search_files and glob_files on a generated tree, each measured beside the plain
// command it competes with (grep -rn, grep -rl with the tool's own flags, find) in the
// same run, so their ratios can be read directly.
//
// The tree (default 50,000 files of about 10 KB, some 500 MB) is built under /tmp before
// the benchmarks and removed after them. DEZE_BENCH_FILES sets another file count.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "executor/ToolExecutor.h"
#include "process/ProcessRunner.h"
#include "tools/ToolRegistry.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 10 * 1024;
constexpr int kFilesPerFolder = 100;
constexpr int kNeedleEvery = 997;    // files that hold the search text
constexpr int kSpecialEvery = 1009;  // files whose names the glob looks for
const char* const kNeedle = "ZX_NEEDLE_42";

std::string g_root;

std::string shellWord(const std::string& text) { return "'" + text + "'"; }

void buildTree(int files) {
  std::mt19937 random(7);
  const char* words[] = {"alpha", "beta",  "gamma", "delta", "return", "struct",
                         "value", "index", "\n",    "{",     "}"};
  std::string block;
  while (block.size() < kFileBytes) {
    block += words[random() % 11];
    block += ' ';
  }
  for (int i = 0; i < files; ++i) {
    const int folder = i / kFilesPerFolder;
    const fs::path dir =
        fs::path(g_root) / ("group" + std::to_string(folder / 10)) / ("part" + std::to_string(folder));
    if (i % kFilesPerFolder == 0) fs::create_directories(dir);
    const std::string name = (i % kSpecialEvery == 0 ? "special_" : "file_") + std::to_string(i) +
                             (i % kSpecialEvery == 0 ? ".cfg" : ".txt");
    std::ofstream out(dir / name, std::ios::binary);
    // Rotating the block keeps the files from being identical.
    const std::size_t shift = static_cast<std::size_t>(i) % 512;
    out << block.substr(shift) << block.substr(0, shift);
    if (i % kNeedleEvery == 0) out << '\n' << kNeedle << '\n';
  }
}

deze::ToolExecutor makeExecutor() { return deze::ToolExecutor(g_root, deze::Mode::Question, nullptr); }

void BM_SearchFilesTool(benchmark::State& state) {
  deze::ToolExecutor executor = makeExecutor();
  const std::string args = nlohmann::json{{"query", kNeedle}}.dump();
  std::size_t matches = 0;
  for (auto _ : state) {
    const auto answer = nlohmann::json::parse(executor.execute("search_files", args));
    matches = answer["matches"].size();
  }
  state.counters["matches"] = static_cast<double>(matches);
}

void BM_GrepRlSameFlags(benchmark::State& state) {
  // What the tool runs, minus the tool: its overhead is the difference to BM_SearchFilesTool.
  std::string command = "grep -rl";
  for (const char* dir :
       {".git", "node_modules", "build", "dist", ".cache", "__pycache__", "target", ".next", "vendor"}) {
    command += std::string(" --exclude-dir=") + dir;
  }
  command += " --exclude='*.o' --exclude='*.a' --exclude='*.so' -e '" + std::string(kNeedle) + "' -- " +
             shellWord(g_root) + " 2>/dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system((command + " > /dev/null").c_str()));
}

void BM_GrepRn(benchmark::State& state) {
  // Run as a user would run it (through /bin/sh, output discarded), not through our runner.
  const std::string command = "grep -rn " + shellWord(kNeedle) + " " + shellWord(g_root) + " > /dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}

void BM_SearchFilesInProcess(benchmark::State& state) {
  // The fallback: no grep on PATH.
  const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (g_root + "/no-such-bin").c_str(), 1);
  deze::ToolExecutor executor = makeExecutor();
  const std::string args = nlohmann::json{{"query", kNeedle}}.dump();
  for (auto _ : state) benchmark::DoNotOptimize(executor.execute("search_files", args));
  ::setenv("PATH", savedPath.c_str(), 1);
}

void BM_GlobFilesTool(benchmark::State& state) {
  deze::ToolExecutor executor = makeExecutor();
  const std::string args = R"({"pattern":"special_*.cfg"})";
  std::size_t count = 0;
  for (auto _ : state) count = nlohmann::json::parse(executor.execute("glob_files", args))["count"];
  state.counters["matches"] = static_cast<double>(count);
}

void BM_Find(benchmark::State& state) {
  const std::string command = "find " + shellWord(g_root) + " -type f -name 'special_*.cfg' > /dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}

BENCHMARK(BM_SearchFilesTool)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GrepRlSameFlags)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GrepRn)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SearchFilesInProcess)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GlobFilesTool)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* requested = std::getenv("DEZE_BENCH_FILES");
  const int files = requested ? std::max(1, std::atoi(requested)) : 50000;

  char pattern[] = "/tmp/deze-bench-files-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  g_root = pattern;
  buildTree(files);
  deze::ToolRegistry::registerAll();
  // Warm the page cache, so every contender reads the tree from memory.
  deze::runShellCommand(".", "grep -r -l -e x -- " + shellWord(g_root) + " > /dev/null", 600);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
