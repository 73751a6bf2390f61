// read_url of a huge page: the memory a 400 MiB page costs beside a 1 MiB page, both
// streamed from a local fake server. The tool stops the transfer a bounded number of
// bytes in, so the two figures should stay close; the whole-body GET beside them shows
// what collecting the page whole would cost.
//
// Each benchmark reports "peak_rss_mb", the process's peak resident memory measured from
// the benchmark's own start (the peak is reset first), and "page_mb", the page's size.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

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

// The same page collected whole by the plain GET helper: what an unbounded read costs.
void BM_WholeBodyGet(benchmark::State& state) {
  const auto megabytes = static_cast<std::size_t>(state.range(0));
  const std::string url = servePage(megabytes);
  resetPeakMemory();
  for (auto _ : state) benchmark::DoNotOptimize(deze::httpGet(url, "").body.size());
  state.counters["peak_rss_mb"] = peakMemoryMegabytes();
  state.counters["page_mb"] = static_cast<double>(megabytes);
}

// The 1 MiB page is the baseline of each pair.
BENCHMARK(BM_ReadUrl)->Arg(1)->Arg(400)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeBodyGet)->Arg(1)->Arg(400)->Iterations(1)->Unit(benchmark::kMillisecond);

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
