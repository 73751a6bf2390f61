// The sessions list of the web client over 1,000 stored sessions of about 100 KB each:
// GET /api/sessions on a running server (goals: the first listing, first_listing_ms,
// under 100 ms; a repeated one, the benchmark's time, under 10 ms), the summary
// reading behind it, and counting the messages of one session file.
//
// GET /api/status under concurrent load is measured by bench/status_load.sh.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/ServeStartup.h"
#include "http/HttpServer.h"
#include "platform/PlatformCycle.h"
#include "routes/Routes.h"
#include "stores/SessionManager.h"
#include "stores/SessionSummary.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSessions = 1000;
constexpr std::size_t kSessionBytes = 100 * 1024;

// A conversation of about `bytes` bytes: user turns, assistant answers with tool calls
// and tool results that look like source listings (quotes, tabs, non-ASCII text).
deze::SessionData conversation(std::size_t bytes) {
  deze::SessionData record;
  record.mode = deze::Mode::Agent;
  std::size_t size = 0;
  for (int turn = 0; size < bytes; ++turn) {
    deze::Message user{
        "user", "Please look at module " + std::to_string(turn) + " and fix the warning.", {}, {}};
    deze::Message assistant{"assistant", "Reading the file first.", {}, {}};
    assistant.toolCalls.push_back({"call_" + std::to_string(turn), "read_file",
                                   "{\"path\":\"src/module_" + std::to_string(turn) + ".cpp\"}"});
    std::string listing;
    for (int line = 0; line < 40; ++line)
      listing += "  \"value\":\t" + std::to_string(line * 7919 % 1000) + ",  // größe — note " +
                 std::to_string(turn) + "\n";
    deze::Message tool{"tool", listing, "call_" + std::to_string(turn), {}};
    size += user.content.size() + assistant.content.size() + listing.size() + 120;
    record.messages.push_back(std::move(user));
    record.messages.push_back(std::move(assistant));
    record.messages.push_back(std::move(tool));
  }
  return record;
}

std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A home folder holding the sessions, and a server on loopback serving it.
class SessionsFixture {
 public:
  SessionsFixture() {
    std::string pattern = fs::temp_directory_path().string() + "/deze-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    home = pattern;
    ::setenv("HOME", home.c_str(), 1);
    fs::create_directories(home + "/ws");
    sessionsDir = deze::SessionManager::defaultSessionsDir();
    deze::SessionManager store(sessionsDir);
    if (!store.save("session-0000", conversation(kSessionBytes))) std::abort();
    const fs::path first = store.sessionPath("session-0000");
    for (int i = 1; i < kSessions; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "session-%04d", i);
      fs::create_directories(fs::path(sessionsDir) / name);
      fs::copy_file(first, fs::path(sessionsDir) / name / "session.json");
    }
    sampleFile = readWhole(first);

    deze::ServeConfig config;
    config.host = "127.0.0.1";
    config.port = 0;
    config.workspace = home + "/ws";
    server = std::make_unique<deze::HttpServer>(
        deze::loadServeStartup(config), deze::allRoutes(platform), deze::platformLoop(platform));
    serving = std::thread([this] { server->start(); });
    if (!server->waitUntilListening(std::chrono::seconds(10))) std::abort();
    // The first listing reads every file; the benchmark's own runs are the repeated ones.
    httplib::Client client("127.0.0.1", server->port());
    client.set_read_timeout(30, 0);
    const auto start = std::chrono::steady_clock::now();
    const auto firstAnswer = client.Get("/api/sessions");
    firstListingMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!firstAnswer || firstAnswer->status != 200) std::abort();
  }
  ~SessionsFixture() {
    server->stop();
    serving.join();
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  std::string home;
  std::string sessionsDir;
  std::string sampleFile;
  double firstListingMs = 0;
  deze::PlatformState platform;  // first: the server uses it to the end
  std::unique_ptr<deze::HttpServer> server;
  std::thread serving;
};

SessionsFixture& fixture() {
  static SessionsFixture instance;
  return instance;
}

void BM_SessionsRoute(benchmark::State& state) {
  SessionsFixture& f = fixture();
  httplib::Client client("127.0.0.1", f.server->port());
  client.set_read_timeout(30, 0);
  for (auto _ : state) {
    auto result = client.Get("/api/sessions");
    if (!result || result->status != 200) {
      state.SkipWithError("GET /api/sessions failed");
      break;
    }
    benchmark::DoNotOptimize(result->body.data());
  }
  state.counters["sessions"] = kSessions;
  state.counters["first_listing_ms"] = f.firstListingMs;
}
BENCHMARK(BM_SessionsRoute)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListSessionSummaries(benchmark::State& state) {
  SessionsFixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(deze::listSessionSummaries(f.sessionsDir));
}
BENCHMARK(BM_ListSessionSummaries)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CountSessionMessages(benchmark::State& state) {
  const std::string& text = fixture().sampleFile;
  for (auto _ : state) benchmark::DoNotOptimize(deze::countSessionMessages(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CountSessionMessages)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
