// read_url of a huge page: the memory a 400 MiB page costs beside a 1 MiB page, both
// streamed from a local fake server. The tool stops the transfer a bounded number of
// bytes in, so the two figures should stay close; the whole-body GET beside them is the
// plain GET helper, which collects the body within its own bound (4 MiB).
//
// Then read_url's peak memory beside its max_bytes: a 10 GiB page of text, or of NUL
// bytes (each written as six bytes in the answer's JSON), read with a budget of 1 and
// 10 MiB, alone and eight at once (as the chats of a server may).
//
// Each benchmark reports "peak_rss_mb", the process's peak resident memory measured from
// the benchmark's own start (the peak is reset first), "base_rss_mb", the resident memory
// at that start (the fake server and the libraries), and "page_mb", the page's size; the
// budget runs add "max_bytes_mb" and "cost_per_budget" ((peak - base) / max_bytes, per
// run at once).

#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "PeakMemory.h"
#include "executor/HttpHelpers.h"
#include "executor/ToolExecutor.h"
#include "support/FakeHttpServer.h"
#include "tools/ToolRegistry.h"

namespace {

using deze::bench::peakMemoryMegabytes;
using deze::bench::resetPeakMemory;

constexpr std::size_t kChunkBytes = 1u << 20;

deze::test::FakeHttpServer* g_server = nullptr;

// A page of `megabytes` MiB of text in paragraphs, streamed from one 1 MiB piece.
std::string servePage(std::size_t megabytes) {
  const std::string path = "/page-" + std::to_string(megabytes);
  deze::test::FakeReply reply =
      deze::test::FakeReply::stream({"<p>" + std::string(kChunkBytes - 7, 'w') + "</p>"}, "text/html");
  reply.repeatChunks = megabytes;
  g_server->on("GET", path, reply);
  return g_server->baseUrl() + path;
}

void BM_ReadUrl(benchmark::State& state) {
  const auto megabytes = static_cast<std::size_t>(state.range(0));
  const std::string args = nlohmann::json({{"url", servePage(megabytes)}, {"max_bytes", 100}}).dump();
  deze::ToolExecutor executor("/tmp", deze::Mode::Question, nullptr);
  resetPeakMemory();
  std::size_t answerBytes = 0;
  for (auto _ : state) answerBytes = executor.execute("read_url", args).size();
  state.counters["peak_rss_mb"] = peakMemoryMegabytes();
  state.counters["page_mb"] = static_cast<double>(megabytes);
  state.counters["answer_bytes"] = static_cast<double>(answerBytes);
}

// The same page collected by the plain GET helper, up to its bound for JSON answers.
void BM_WholeBodyGet(benchmark::State& state) {
  const auto megabytes = static_cast<std::size_t>(state.range(0));
  const std::string url = servePage(megabytes);
  resetPeakMemory();
  for (auto _ : state) benchmark::DoNotOptimize(deze::httpGet(url, "").body.size());
  state.counters["peak_rss_mb"] = peakMemoryMegabytes();
  state.counters["page_mb"] = static_cast<double>(megabytes);
}

// A page of `megabytes` MiB of `fill` bytes in paragraphs.
std::string servePageOf(char fill, std::size_t megabytes) {
  const std::string path = "/fill-" + std::to_string(static_cast<int>(fill)) + "-" + std::to_string(megabytes);
  deze::test::FakeReply reply =
      deze::test::FakeReply::stream({"<p>" + std::string(kChunkBytes - 7, fill) + "</p>"}, "text/html");
  reply.repeatChunks = megabytes;
  g_server->on("GET", path, reply);
  return g_server->baseUrl() + path;
}

constexpr std::size_t kTenGibibytes = 10 * 1024;  // in MiB

// Arguments: the page's byte (0 for NUL, 'w' for text), the budget in MiB, the number
// of reads at once.
void BM_ReadUrlBudget(benchmark::State& state) {
  const char fill = static_cast<char>(state.range(0));
  const auto budgetMb = static_cast<std::size_t>(state.range(1));
  const auto atOnce = static_cast<std::size_t>(state.range(2));
  const std::string args =
      nlohmann::json({{"url", servePageOf(fill, kTenGibibytes)}, {"max_bytes", budgetMb << 20}}).dump();
  std::vector<std::unique_ptr<deze::ToolExecutor>> executors;
  for (std::size_t i = 0; i < atOnce; ++i)
    executors.push_back(std::make_unique<deze::ToolExecutor>("/tmp", deze::Mode::Question, nullptr));
  resetPeakMemory();
  const double base = deze::bench::residentMemoryMegabytes();
  std::vector<std::size_t> answerBytes(atOnce);
  for (auto _ : state) {
    std::vector<std::thread> reads;
    for (std::size_t i = 0; i < atOnce; ++i)
      reads.emplace_back([&, i] { answerBytes[i] = executors[i]->execute("read_url", args).size(); });
    for (auto& read : reads) read.join();
  }
  const double peak = peakMemoryMegabytes();
  state.counters["peak_rss_mb"] = peak;
  state.counters["base_rss_mb"] = base;
  state.counters["page_mb"] = static_cast<double>(kTenGibibytes);
  state.counters["max_bytes_mb"] = static_cast<double>(budgetMb);
  state.counters["cost_per_budget"] = (peak - base) / static_cast<double>(budgetMb * atOnce);
  state.counters["answer_mb"] = static_cast<double>(answerBytes[0]) / (1 << 20);
}

// The 1 MiB page is the baseline of each pair.
BENCHMARK(BM_ReadUrl)->Arg(1)->Arg(400)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeBodyGet)->Arg(1)->Arg(400)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadUrlBudget)
    ->ArgNames({"byte", "max_bytes_mib", "at_once"})
    ->Args({'w', 1, 1})
    ->Args({'w', 10, 1})
    ->Args({0, 1, 1})
    ->Args({0, 10, 1})
    ->Args({'w', 10, 8})
    ->Args({0, 10, 8})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  deze::ToolRegistry::registerAll();
  deze::test::FakeHttpServer server;
  g_server = &server;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_server = nullptr;
  return 0;
}
