#pragma once
// One local HTTP server started on its own thread for a test, stopped when the scope
// ends. Header-only: the server and web test suites link the server, the shared test
// library does not.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/ServeStartup.h"
#include "http/HttpServer.h"
#include "platform/PlatformCycle.h"
#include "platform/PlatformState.h"
#include "routes/Routes.h"
#include "support/RouteDispatch.h"

namespace deze::test {

// What the program itself printed: the test logger may write to standard output too.
inline std::string withoutLogLines(const std::string& captured) {
  std::string kept;
  std::size_t pos = 0;
  while (pos < captured.size()) {
    auto end = captured.find('\n', pos);
    end = end == std::string::npos ? captured.size() : end + 1;
    if (captured.compare(pos, 3, "[20") != 0) kept += captured.substr(pos, end - pos);
    pos = end;
  }
  return kept;
}

// The constructor returns once the server listens (or gave up), with what start
// printed on standard output in `banner`. It loads what a serving run loads first
// (the saved settings over `config`, the tools), and owns the platform link's state
// beside the server, as a serving run does. A server for route tests that need no
// socket is built without listening (RouteDispatch.h answers its requests) and may
// still be started later for a test that is about the wire.
class RunningServer {
 public:
  // Adjusts the server and the platform link's state before the server listens.
  using Prepare = std::function<void(HttpServer&, PlatformState&)>;
  enum class Serving { Listening, RoutesOnly };

  explicit RunningServer(ServeConfig config, const Prepare& prepare = {},
                         std::vector<RouteFileInstaller> extraRoutes = {}, Serving serving = Serving::Listening)
      : server(loadServeStartup(std::move(config)), chatAndLinkRoutes(platform, extraRoutes),
               platformLoop(platform)) {
    if (prepare) prepare(server, platform);
    if (serving == Serving::Listening) {
      listen();
    } else {
      RouteDispatchSeam::setUp(server);  // the routes are built now, as a start builds them
      ready = true;
    }
  }

  // Starts listening unless it has already; whether the server listens.
  bool listen() {
    if (thread.joinable() || listened) return ready;
    listened = true;
    ::testing::internal::CaptureStdout();
    thread = std::thread([this] { result = server.start(); });
    ready = server.waitUntilListening(std::chrono::seconds(5));
    if (!ready) thread.join();
    banner = withoutLogLines(::testing::internal::GetCapturedStdout());
    return ready;
  }
  ~RunningServer() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  httplib::Client client() const { return httplib::Client("127.0.0.1", server.port()); }

  PlatformState platform;  // first: the server and its platform thread use it to the end
  HttpServer server;
  std::thread thread;
  std::atomic<bool> result{false};
  bool ready = false;
  bool listened = false;
  std::string banner;
};

}  // namespace deze::test
