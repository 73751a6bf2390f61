// POST /api/upload of 50 MiB files, one alone and then eight at once, against the server in
// this process. Uploads are written to their file as they arrive, so the server's memory
// grows by a few MiB per upload in flight whatever the size: rss_added_mb is the
// process's peak resident memory during the uploads less its value before them (the
// baseline, rss_before_mb, measured in the same run). The clients send their bodies from
// one small block, so they add almost nothing themselves.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "PeakMemory.h"
#include "app/ServeStartup.h"
#include "http/HttpServer.h"
#include "platform/PlatformCycle.h"
#include "routes/Routes.h"
#include "support/EnvGuard.h"
#include "support/TempDir.h"

namespace {

constexpr std::size_t kUploadBytes = 50u * 1024u * 1024u;
constexpr const char* kBoundary = "BenchBoundary7f3a";

double peakRssMegabytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// One multipart upload whose file content is generated piece by piece.
int uploadOnce(int port, const std::string& name) {
  const std::string head = std::string("--") + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                           "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
  static const std::string block(1 << 20, 'u');
  const std::size_t total = head.size() + kUploadBytes + tail.size();
  httplib::Client client("127.0.0.1", port);
  client.set_write_timeout(60, 0);
  client.set_read_timeout(60, 0);
  auto result = client.Post(
      "/api/upload", total,
      [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
        const std::size_t bodyOffset = offset - head.size();
        if (bodyOffset < kUploadBytes)
          return sink.write(block.data(), std::min(block.size(), kUploadBytes - bodyOffset));
        const std::size_t tailOffset = bodyOffset - kUploadBytes;
        return sink.write(tail.data() + tailOffset, tail.size() - tailOffset);
      },
      std::string("multipart/form-data; boundary=") + kBoundary);
  return result ? result->status : 0;
}

void runUploads(benchmark::State& state, int clients) {
  spdlog::set_level(spdlog::level::warn);
  deze::test::TempDir home;
  deze::test::EnvGuard env;
  env.set("HOME", home.path());
  std::filesystem::create_directories(home.file("ws"));
  deze::ServeConfig config;
  config.host = "127.0.0.1";
  config.port = 0;
  config.workspace = home.file("ws");
  deze::PlatformState platform;
  deze::HttpServer server(deze::loadServeStartup(config),
                          deze::chatAndLinkRoutes(platform, {deze::addMediaRoutes}),
                          deze::platformLoop(platform));
  std::thread serving([&] { server.start(); });
  server.waitUntilListening(std::chrono::seconds(5));

  const double before = deze::bench::residentMemoryMegabytes();
  int failures = 0;
  for (auto _ : state) {
    std::vector<std::thread> uploads;
    std::vector<int> statuses(static_cast<std::size_t>(clients));
    for (int i = 0; i < clients; ++i)
      uploads.emplace_back(
          [&, i] { statuses[static_cast<std::size_t>(i)] = uploadOnce(server.port(), "b.mp4"); });
    for (auto& upload : uploads) upload.join();
    for (int status : statuses) failures += status != 200;
  }
  state.counters["rss_before_mb"] = before;
  state.counters["rss_added_mb"] = peakRssMegabytes() - before;
  state.counters["rss_added_per_upload_mb"] = (peakRssMegabytes() - before) / clients;
  state.counters["failed_uploads"] = failures;
  server.stop();
  serving.join();
}

void BM_OneUpload(benchmark::State& state) { runUploads(state, 1); }
void BM_EightUploadsAtOnce(benchmark::State& state) { runUploads(state, 8); }

// The peak is the process's own, so the single upload runs first.
BENCHMARK(BM_OneUpload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EightUploadsAtOnce)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
