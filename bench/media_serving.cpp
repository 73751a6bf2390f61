// GET /uploads/(.+) of a 200 MB video with 8 clients at once, beside `cat` of the same
// file to /dev/null. The file is sent from disk in pieces, so the server's memory does
// not grow with the file: rss_added_mb is the process's peak resident memory during the
// downloads less its value before them (the clients discard what they receive).

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Elapsed.h"
#include "app/ServeStartup.h"
#include "http/HttpServer.h"
#include "platform/PlatformCycle.h"
#include "routes/Routes.h"
#include "support/EnvGuard.h"
#include "support/TempDir.h"

namespace {

constexpr std::size_t kFileBytes = 200u * 1024u * 1024u;
constexpr int kClients = 8;

// Reads ru_maxrss, the highest resident size since the process began (in kilobytes on Linux, hence
// / 1024); it is never reset, so rss_added_mb counts only growth past any earlier peak, the
// writing of the file included.
double peakRssMegabytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

using deze::bench::secondsSince;

void BM_ServeVideoToEightClients(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  deze::test::TempDir home;
  deze::test::EnvGuard env;
  env.set("HOME", home.path());
  const std::string media = home.file("ws/uploads/reveruroz-media");
  std::filesystem::create_directories(media);
  const std::string file = media + "/vid_bench.mp4";
  {
    std::ofstream out(file, std::ios::binary);
    // Two hundred 1 MiB blocks make the file exactly kFileBytes long.
    const std::string block(1 << 20, 'v');
    for (std::size_t written = 0; written < kFileBytes; written += block.size()) out << block;
  }
  deze::ServeConfig config;
  config.host = "127.0.0.1";
  // Port 0 lets the system choose a free port; the clients read it back through server.port().
  config.port = 0;
  config.workspace = home.file("ws");
  deze::PlatformState platform;
  deze::HttpServer server(deze::loadServeStartup(config),
                          deze::chatAndLinkRoutes(platform, {deze::addMediaRoutes}),
                          deze::platformLoop(platform));
  // start runs on its own thread, and no client connects before waitUntilListening returns.
  std::thread serving([&] { server.start(); });
  server.waitUntilListening(std::chrono::seconds(5));

  for (auto _ : state) {
    const auto catStart = std::chrono::steady_clock::now();
    // A failed cat leaves cat_mb_per_s at 0 rather than a false rate.
    const int catStatus = std::system(("cat '" + file + "' > /dev/null").c_str());
    const double catSeconds = secondsSince(catStart);

    const double rssBefore = peakRssMegabytes();
    std::vector<std::size_t> received(kClients, 0);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      // Each client adds only to its own slot of received, so the threads share no counter; i is
      // captured by value for that reason.
      clients.emplace_back([&, i] {
        httplib::Client client("127.0.0.1", server.port());
        // The receiver drops each piece and returns true so the download goes on to the end.
        client.Get("/uploads/reveruroz-media/vid_bench.mp4", [&](const char*, std::size_t n) {
          received[static_cast<std::size_t>(i)] += n;
          return true;
        });
      });
    }
    for (auto& client : clients) client.join();
    const double seconds = secondsSince(start);
    std::size_t total = 0;
    for (const std::size_t bytes : received) total += bytes;

    state.counters["serve_mb_per_s"] = static_cast<double>(total) / (1024.0 * 1024.0) / seconds;
    state.counters["cat_mb_per_s"] =
        catStatus == 0 ? static_cast<double>(kFileBytes) / (1024.0 * 1024.0) / catSeconds : 0;
    // Integer division: 7.5 files' worth of bytes counts as 7 complete downloads.
    state.counters["complete_downloads"] = static_cast<double>(total / kFileBytes);
    state.counters["rss_added_mb"] = peakRssMegabytes() - rssBefore;
  }
  // stop ends start on the serving thread, which must be joined before the server and temp folder
  // go away.
  server.stop();
  serving.join();
}
BENCHMARK(BM_ServeVideoToEightClients)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
