// read_file, edit_file and undo_edit on large files: the memory a read of a 256 MB file
// costs (a whole read is refused after 16 MiB, a line range holds only its lines), the
// memory an edit and its undo of one take, and the time an edit with many matches takes
// (one pass: time grows with the matches, not their square).
//
// Each benchmark reports "peak_rss_mb", the process's peak resident memory measured from
// the benchmark's own start (the peak is reset first), so the figures do not add up.
// The files are made under /tmp before the benchmarks and removed after them.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "PeakMemory.h"
#include "executor/ToolExecutor.h"
#include "tools/ToolRegistry.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kBigFileBytes = 256ull << 20;
constexpr std::size_t kEditFileBytes = 4 << 20;
constexpr int kLineBytes = 100;

std::string g_root;

std::string path(const std::string& name) { return g_root + "/" + name; }

using deze::bench::peakMemoryMegabytes;
using deze::bench::resetPeakMemory;

void makeNulFile() {
  // Sparse: reads give NUL bytes without touching the disk.
  std::ofstream(path("nul.bin"), std::ios::binary);
  fs::resize_file(path("nul.bin"), kBigFileBytes);
}

void makeTextFile() {
  std::ofstream out(path("lines.txt"), std::ios::binary);
  std::string line(kLineBytes - 1, 'x');
  line += '\n';
  std::string block;
  for (int i = 0; i < 1024; ++i) block += line;
  for (std::uintmax_t written = 0; written < kBigFileBytes; written += block.size()) out << block;
}

deze::ToolExecutor makeExecutor() { return deze::ToolExecutor(g_root, deze::Mode::Agent, nullptr); }

// Arg 0: no line range, refused by the file's size; arg 1: a range that still covers the
// whole file, refused once the text read passes the limit.
void BM_ReadFileWhole256MBOfNul(benchmark::State& state) {
  deze::ToolExecutor executor = makeExecutor();
  nlohmann::json request = {{"path", "nul.bin"}};
  if (state.range(0) == 1) request["end_line"] = 2147483646;
  const std::string args = request.dump();
  resetPeakMemory();
  bool refused = false;
  for (auto _ : state) refused = executor.execute("read_file", args).find("too large") != std::string::npos;
  state.counters["peak_rss_mb"] = peakMemoryMegabytes();
  state.counters["refused"] = refused;
}

void BM_ReadFileLineRangeOf256MB(benchmark::State& state) {
  // 100 lines starting at the given line: near the start, in the middle, at the end.
  deze::ToolExecutor executor = makeExecutor();
  const long long start = state.range(0);
  const std::string args =
      nlohmann::json{{"path", "lines.txt"}, {"start_line", start}, {"end_line", start + 99}}.dump();
  resetPeakMemory();
  std::size_t answerBytes = 0;
  for (auto _ : state) answerBytes = executor.execute("read_file", args).size();
  state.counters["peak_rss_mb"] = peakMemoryMegabytes();
  state.counters["answer_bytes"] = static_cast<double>(answerBytes);
}

// A 4 MiB file holding `matches` tabs spread evenly; every tab becomes four blanks.
void BM_EditFile4MiBReplaceEveryTab(benchmark::State& state) {
  const auto matches = static_cast<std::size_t>(state.range(0));
  std::string content(kEditFileBytes, 'a');
  const std::size_t step = kEditFileBytes / matches;
  for (std::size_t i = 0; i < matches; ++i) content[i * step] = '\t';
  deze::ToolExecutor executor = makeExecutor();
  const std::string args =
      nlohmann::json{{"path", "edit.txt"}, {"edits", {{{"search", "\t"}, {"replace", "    "}}}}}.dump();
  resetPeakMemory();
  long long applied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(path("edit.txt"), std::ios::binary | std::ios::trunc) << content;
    state.ResumeTiming();
    applied = nlohmann::json::parse(executor.execute("edit_file", args)).value("edits_applied", 0LL);
  }
  state.counters["peak_rss_mb"] = peakMemoryMegabytes();
  state.counters["edits_applied"] = static_cast<double>(applied);
  state.SetComplexityN(state.range(0));
}

// edit_file and undo_edit of the 256 MB text file, every line changed: the memory they
// take beyond what the process held before, beside the file's size (the goal: at most
// twice the file; the edit holds the file and its result, the backup is copied on disk,
// an undo copies the backup on disk and holds neither).
void BM_EditThenUndo256MB(benchmark::State& state) {
  deze::ToolExecutor executor = makeExecutor();
  const std::string edit =
      nlohmann::json{{"path", "big-edit.txt"}, {"edits", {{{"search", "x\n"}, {"replace", "y\n"}}}}}.dump();
  const std::string undo = nlohmann::json{{"path", "big-edit.txt"}}.dump();
  const double fileMb = static_cast<double>(kBigFileBytes) / (1 << 20);
  double editGrowth = 0;
  double undoGrowth = 0;
  bool ok = true;
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(path("lines.txt"), path("big-edit.txt"), fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    resetPeakMemory();
    double before = deze::bench::residentMemoryMegabytes();
    ok = executor.execute("edit_file", edit).find("\"status\":\"ok\"") != std::string::npos && ok;
    editGrowth = peakMemoryMegabytes() - before;
    resetPeakMemory();
    before = deze::bench::residentMemoryMegabytes();
    ok = executor.execute("undo_edit", undo).find("\"status\":\"ok\"") != std::string::npos && ok;
    undoGrowth = peakMemoryMegabytes() - before;
  }
  state.counters["file_mb"] = fileMb;
  state.counters["edit_peak_growth_mb"] = editGrowth;
  state.counters["edit_growth_per_file"] = editGrowth / fileMb;
  state.counters["undo_peak_growth_mb"] = undoGrowth;
  state.counters["ok"] = ok;
}

BENCHMARK(BM_EditThenUndo256MB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileWhole256MBOfNul)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileLineRangeOf256MB)->Arg(1)->Arg(1'342'177)->Arg(2'684'255)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditFile4MiBReplaceEveryTab)
    ->RangeMultiplier(2)
    ->Range(12'500, 100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char pattern[] = "/tmp/deze-bench-large-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  g_root = pattern;
  makeNulFile();
  makeTextFile();
  deze::ToolRegistry::registerAll();

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
