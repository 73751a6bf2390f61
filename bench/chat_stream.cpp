// Chats through the local server's POST /api/chat against the in-process fake chat
// service, read by a raw-socket client as the frames arrive.
//
// first_frame_us: from the moment the fake starts its answer to the moment the client
// has read the first frame (chat client, worker, queue, content provider, socket).
// cpu_ms_per_chat: the whole process's CPU time per chat, so it also counts the fake
// service and the client; the server's own share is below it.
// rss_mb_after_50 / rss_mb_after_all: resident memory after the first 50 chats and at
// the end; over 1,000 chats the two stay within 2 MB of each other.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/ServeStartup.h"
#include "http/HttpServer.h"
#include "platform/PlatformCycle.h"
#include "routes/Routes.h"
#include "support/ChatStreamClient.h"
#include "support/EnvGuard.h"
#include "support/FakeXaiChat.h"
#include "support/FakeXaiServer.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
using deze::test::ChatStreamScript;

double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double residentMegabytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A started server with the fake behind it; the fake stamps the start of each answer.
class ChatBench {
 public:
  explicit ChatBench(std::chrono::milliseconds pieceDelay) {
    spdlog::set_level(spdlog::level::warn);
    env.set("HOME", home.path()).unset("XAI_API_KEY").unset("XAI_BASE_URL");
    std::filesystem::create_directories(home.file("ws"));
    deze::test::ChatStreamDelivery delivery;
    delivery.pieceDelay = pieceDelay;
    const deze::test::FakeReply reply = deze::test::chatStreamReply(
        ChatStreamScript().content("hello there, ").content("a short answer.").usage(12, 3).done(), delivery);
    xai.on("POST", deze::test::kXaiChatPath, [this, reply](const deze::test::RecordedRequest& request) {
      const auto now = Clock::now().time_since_epoch().count();
      const auto messages = request.json()["messages"];
      const std::string last = messages.empty() ? "" : messages.back().value("content", "");
      const auto index = static_cast<std::size_t>(std::atoi(last.c_str()));
      if (index < answerStarted.size()) answerStarted[index].store(now);
      return reply;
    });
    deze::ServeConfig config;
    config.host = "127.0.0.1";
    config.port = 0;
    config.workspace = home.file("ws");
    config.apiKey = "bench-key";
    config.chatEndpointUrl = xai.baseUrl() + deze::test::kXaiChatPath;
    server = std::make_unique<deze::HttpServer>(
        deze::loadServeStartup(config), deze::chatAndLinkRoutes(platform), deze::platformLoop(platform));
    thread = std::thread([this] { server->start(); });
    server->waitUntilListening(std::chrono::seconds(5));
  }
  ~ChatBench() {
    server->stop();
    thread.join();
  }

  // One chat; the time from the fake's answer start to the first frame read, in µs.
  double chat(int index) {
    deze::test::ChatStreamClient client(
        server->port(),
        nlohmann::json{{"message", std::to_string(index)}, {"session", "bench" + std::to_string(index)}}
            .dump());
    client.readHeaders();
    const auto first = client.nextChunk();
    const auto readAt = Clock::now().time_since_epoch().count();
    client.readAllChunks();
    if (!first) return -1;
    return static_cast<double>(readAt - answerStarted[static_cast<std::size_t>(index)].load()) / 1000.0;
  }

  deze::test::TempDir home;
  deze::test::EnvGuard env;
  deze::test::FakeXaiServer xai;
  deze::PlatformState platform;  // first: the server uses it to the end
  std::unique_ptr<deze::HttpServer> server;
  std::thread thread;
  std::vector<std::atomic<Clock::rep>> answerStarted = std::vector<std::atomic<Clock::rep>>(1000);
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_SequentialShortChats(benchmark::State& state) {
  const int kChats = std::getenv("BENCH_CHATS") ? std::atoi(std::getenv("BENCH_CHATS")) : 1000;
  for (auto _ : state) {
    ChatBench bench(std::chrono::milliseconds(0));
    std::vector<double> latencies;
    double rssAfter50 = 0;
    const double cpuStart = processCpuSeconds();
    for (int i = 0; i < kChats; ++i) {
      latencies.push_back(bench.chat(i));
      bench.xai.clearRequests();  // the fake keeps every request it saw
      if (i == 49) rssAfter50 = residentMegabytes();
    }
    const double cpu = processCpuSeconds() - cpuStart;
    state.counters["first_frame_us_median"] = median(latencies);
    state.counters["first_frame_us_max"] = *std::max_element(latencies.begin(), latencies.end());
    state.counters["cpu_ms_per_chat"] = cpu * 1000.0 / kChats;
    state.counters["rss_mb_after_50"] = rssAfter50;
    state.counters["rss_mb_after_all"] = residentMegabytes();
  }
}
BENCHMARK(BM_SequentialShortChats)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ConcurrentStreamingChats(benchmark::State& state) {
  constexpr int kChats = 24;
  for (auto _ : state) {
    ChatBench bench(std::chrono::milliseconds(50));
    std::vector<double> latencies(kChats);
    const double cpuStart = processCpuSeconds();
    std::vector<std::thread> clients;
    for (int i = 0; i < kChats; ++i) clients.emplace_back([&, i] { latencies[i] = bench.chat(i); });
    for (auto& client : clients) client.join();
    const double cpu = processCpuSeconds() - cpuStart;
    state.counters["first_frame_us_median"] = median(latencies);
    state.counters["first_frame_us_max"] = *std::max_element(latencies.begin(), latencies.end());
    state.counters["cpu_ms_per_chat"] = cpu * 1000.0 / kChats;
    state.counters["chats_streamed"] = static_cast<double>(
        std::count_if(latencies.begin(), latencies.end(), [](double v) { return v != -1; }));
    state.counters["rss_mb"] = residentMegabytes();
  }
}
BENCHMARK(BM_ConcurrentStreamingChats)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
