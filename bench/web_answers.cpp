// What the web client's larger answers cost the server, each beside a baseline of the
// same run (the machines are shared):
//   - the page, GET /api/files/list of a folder of 10,000 files and GET /api/logs with
//     500 entries, asked for as Chromium does (gzip, deflate, br) beside the same
//     answer uncompressed; goal: at most twice the uncompressed time;
//   - GET /api/files/tree and /api/files/list of the 10,000-file workspace beside
//     find(1) walking the same tree; goal: within 3 times find's time.
// Medians of several requests on one keep-alive connection, on loopback.
//
//   build/bench/bench_web_answers

#include <httplib.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/ServeStartup.h"
#include "http/HttpServer.h"
#include "logging/LogBuffer.h"
#include "platform/PlatformCycle.h"
#include "routes/Routes.h"
#include "support/EnvGuard.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 10000;
constexpr int kLogEntries = 500;
constexpr int kRepeats = 15;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

class AnswersBench {
 public:
  AnswersBench() {
    env.set("HOME", tmp.file("home")).unset("XAI_API_KEY");
    fs::create_directories(tmp.file("home"));
    fs::create_directories(tmp.file("ws/flat"));
    for (int i = 0; i < kFiles; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "file-%05d.txt", i);
      std::ofstream(tmp.file("ws/flat/") + name) << "content of " << name << "\n";
    }
    for (int i = 0; i < kLogEntries; ++i)
      deze::LogBuffer::instance().info(
          "chat", "Entry " + std::to_string(i) + " with <some> text & more",
          {{"index", i}, {"note", std::string(static_cast<std::size_t>(i % 250), 'x')}});
    deze::ServeConfig config;
    config.host = "127.0.0.1";
    config.port = 0;
    config.workspace = tmp.file("ws");
    server = std::make_unique<deze::HttpServer>(
        deze::loadServeStartup(config), deze::allRoutes(platform), deze::platformLoop(platform));
    serving = std::thread([this] { server->start(); });
    if (!server->waitUntilListening(std::chrono::seconds(10))) std::abort();
  }
  ~AnswersBench() {
    server->stop();
    serving.join();
  }

  // Median milliseconds of GET `path` with the given Accept-Encoding ("" for none),
  // and the size of the answer as sent.
  std::pair<double, std::size_t> time(const std::string& path, const std::string& acceptEncoding) {
    httplib::Client client("127.0.0.1", server->port());
    client.set_decompress(false);
    client.set_read_timeout(60, 0);
    httplib::Headers headers;
    if (!acceptEncoding.empty()) headers.emplace("Accept-Encoding", acceptEncoding);
    std::vector<double> times;
    std::size_t bytes = 0;
    for (int i = 0; i < kRepeats; ++i) {
      const auto start = Clock::now();
      const auto res = client.Get(path, headers);
      times.push_back(millisecondsSince(start));
      if (!res || res->status != 200) {
        std::fprintf(stderr, "GET %s failed\n", path.c_str());
        std::exit(1);
      }
      bytes = res->body.size();
    }
    return {median(times), bytes};
  }

  double findMilliseconds() {
    const std::string command = "find " + tmp.file("ws") + " > /dev/null";
    std::vector<double> times;
    for (int i = 0; i < kRepeats; ++i) {
      const auto start = Clock::now();
      if (std::system(command.c_str()) != 0) std::exit(1);
      times.push_back(millisecondsSince(start));
    }
    return median(times);
  }

  deze::test::TempDir tmp;
  deze::test::EnvGuard env;
  deze::PlatformState platform;  // first: the server uses it to the end
  std::unique_ptr<deze::HttpServer> server;
  std::thread serving;
};

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
  AnswersBench bench;

  std::printf("compressed as Chromium asks (gzip, deflate, br) beside uncompressed; goal: ratio <= 2\n");
  for (const char* path : {"/", "/api/files/list?dir=flat", "/api/logs?limit=500"}) {
    const auto plain = bench.time(path, "");
    const auto compressed = bench.time(path, "gzip, deflate, br");
    std::printf("  %-26s none %8.2f ms %8zu B   compressed %8.2f ms %8zu B   ratio %.2f\n", path, plain.first,
                plain.second, compressed.first, compressed.second, compressed.first / plain.first);
  }

  const double find = bench.findMilliseconds();
  std::printf("\nthe %d-file workspace beside find(1) of it (%.2f ms); goal: ratio <= 3\n", kFiles, find);
  for (const char* path : {"/api/files/tree", "/api/files/list?dir=flat"}) {
    const auto answer = bench.time(path, "gzip, deflate, br");
    std::printf("  %-26s %8.2f ms %8zu B   ratio %.2f\n", path, answer.first, answer.second,
                answer.first / find);
  }
  return 0;
}
