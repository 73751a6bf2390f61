/*
 * Tests of the HTTP server's life cycle and request handling: starting, announcing and stopping,
 * moving off a taken port, failing to bind, applying saved settings and custom tools, answering
 * CORS preflights, hiding handler exceptions, bounding request bodies and serving requests side by
 * side. RunningServer runs a server on its own thread and exposes its readiness, banner, result
 * and a client. Tests add their own handlers through the callback handed to RunningServer, using
 * HttpServerTestAccess. The fixture points HOME at a temporary folder, so any saved settings and
 * custom tools a test writes under .reveruroz are the ones the server reads.
 */
#include "server/HttpServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/LogBuffer.h"
#include "support/EnvGuard.h"
#include "support/RunningServer.h"
#include "support/TempDir.h"
#include "tools/ToolRegistry.h"

namespace deze {

// Gives tests the server's registerRoute and its shared state, so they can add handlers the server
// does not define and change limits such as the body bound.
struct HttpServerTestAccess {
  static void addRoute(HttpServer& server, HttpServer::Method method, const std::string& pattern,
                       HttpServer::RouteHandler handler) {
    server.registerRoute(method, pattern, std::move(handler));
  }
  // Returns the server's own state by reference, so a change made here (the lowered body bound
  // below) is what the running server uses.
  static ServerState& state(HttpServer& server) { return *server.state; }
};

namespace {

using namespace std::chrono_literals;
using test::RunningServer;

// Collects what the default logger writes while a test runs.
class LogCapture {
 public:
  // The ring buffer keeps only the last 256 formatted lines, so text() sees recent output only.
  LogCapture() : sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    spdlog::default_logger()->sinks().push_back(sink);
  }
  // Removes exactly this sink, matched by pointer, so later tests do not keep writing into a
  // capture that no longer exists.
  ~LogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
  }
  std::string text() const {
    std::string all;
    for (const auto& line : sink->last_formatted()) all += line;
    return all;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
};

// Sends `request` on a fresh connection and returns the first answer's bytes.
std::string rawExchange(int port, const std::string& request) {
  // An empty answer means failure at any step: no socket, no connection, a short send or nothing
  // received.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // Without a receive timeout, recv could block forever if the server never answers; three seconds
  // bounds the wait.
  timeval timeout{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    // A single recv returns only the first bytes that arrive, at most 4096. That is enough for the
    // status line the callers check.
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got > 0) answer.assign(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return answer;
}

// The default port 0 still yields a positive port once the server is running, as the first test
// asserts.
ServeConfig loopbackConfig(int port = 0) {
  ServeConfig config;
  config.host = "127.0.0.1";
  config.port = port;
  return config;
}

class HttpServerTest : public test::TempDirTest {
 protected:
  // Unsetting XAI_API_KEY keeps a key from the outer environment out of the configuration the
  // tests compare.
  void SetUp() override { env.set("HOME", tmp.path()).unset("XAI_API_KEY"); }
  test::EnvGuard env;
};

TEST_F(HttpServerTest, StartsAnnouncesAndStops) {
  // Cleared first so the start message is the only entry counted below.
  LogBuffer::instance().clear();
  ServeConfig config = loopbackConfig();
  config.workspace = "/some/ws";
  {
    RunningServer running(config);
    ASSERT_TRUE(running.ready);
    const int port = running.server.port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(running.banner,
              "\nReverurOZ running at http://localhost:" + std::to_string(port) + "  (Ctrl+C to stop)\n\n");
    const auto entries = LogBuffer::instance().getEntries(10, 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["category"], "system");
    EXPECT_EQ(entries[0]["message"], "ReverurOZ server started");
    EXPECT_EQ(entries[0]["details"], (nlohmann::json{{"port", port}, {"workspace", "/some/ws"}}));

    // stop() must make start() return on its thread, with success, well within five seconds.
    const auto started = std::chrono::steady_clock::now();
    running.server.stop();
    running.thread.join();
    EXPECT_TRUE(running.result);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

TEST_F(HttpServerTest, TakenPortMovesToANextOne) {
  RunningServer first(loopbackConfig());
  ASSERT_TRUE(first.ready);
  const int taken = first.server.port();

  // Captured before the second server starts, so its message about moving to another port is
  // caught.
  LogCapture log;
  RunningServer second(loopbackConfig(taken));
  ASSERT_TRUE(second.ready);
  const int moved = second.server.port();
  EXPECT_GT(moved, taken);
  EXPECT_LE(moved, taken + kExtraPortsTried);
  EXPECT_NE(log.text().find("Port " + std::to_string(taken) + " in use — binding to port " +
                            std::to_string(moved) + " instead"),
            std::string::npos)
      << log.text();
  EXPECT_NE(second.banner.find("http://localhost:" + std::to_string(moved) + " "), std::string::npos);
  // The snapshot keeps the port that was asked for, not the one actually bound.
  EXPECT_EQ(second.server.configSnapshot().port, taken);
  // Both answer, each on its own port.
  EXPECT_TRUE(first.client().Get("/x"));
  EXPECT_TRUE(second.client().Get("/x"));
}

TEST_F(HttpServerTest, BindFailureIsReportedWithoutBanner) {
  LogBuffer::instance().clear();
  LogCapture log;
  ServeConfig config;
  config.host = "203.0.113.77";  // not an address of this machine
  config.port = 8080;
  RunningServer running(config);
  EXPECT_FALSE(running.ready);
  EXPECT_FALSE(running.result);
  EXPECT_EQ(running.banner, "");
  EXPECT_EQ(running.server.port(), 0);
  // A failed bind adds no start entry to LogBuffer; the failure is reported only through the
  // default logger.
  EXPECT_EQ(LogBuffer::instance().size(), 0u);
  EXPECT_NE(log.text().find("Could not listen"), std::string::npos);
}

TEST_F(HttpServerTest, StopRightAfterStartIsNotLost) {
  // The delays are 0, 200, 400, 600 and 800 microseconds, so stop() lands at different points of
  // start-up, including before it has begun listening.
  for (int i = 0; i < 5; ++i) {
    HttpServer server(loopbackConfig());
    ::testing::internal::CaptureStdout();
    std::thread thread([&] { server.start(); });
    std::this_thread::sleep_for(std::chrono::microseconds(200 * i));
    server.stop();
    thread.join();  // hangs here if the stop were lost
    ::testing::internal::GetCapturedStdout();
  }
  HttpServer neverStarted(loopbackConfig());
  // stop() on a server that never started must simply return.
  neverStarted.stop();
}

TEST_F(HttpServerTest, AppliesSavedSettingsAndCustomToolsAtStart) {
  // The saved settings override model, workspace, billing and key. The configured platformUrl
  // survives the saved empty platform_url.
  tmp.write(".reveruroz/settings.json",
            R"({"model":"saved-model","workspace":"/saved/ws","platform_url":"","chat_billing":"xai_direct",
                "xai_api_key":"saved-key"})");
  tmp.write(".reveruroz/custom_tools/custom_started.json", R"({"name":"custom_started"})");
  tmp.write(".reveruroz/custom_tools/custom_started.py", "print(1)\n");
  ServeConfig config = loopbackConfig();
  config.platformUrl = "https://cli.platform";
  RunningServer running(config);
  ASSERT_TRUE(running.ready);
  const ServeConfig applied = running.server.configSnapshot();
  EXPECT_EQ(applied.model, "saved-model");
  EXPECT_EQ(applied.workspace, "/saved/ws");
  EXPECT_EQ(applied.platformUrl, "https://cli.platform");
  EXPECT_EQ(applied.chatBilling, "xai_direct");
  EXPECT_EQ(applied.xaiApiKey, "saved-key");
  EXPECT_TRUE(ToolRegistry::isCustomTool("custom_started"));
}

// A preflight is answered before any route runs: 204 with an empty body, for a registered path and
// an unknown one alike.
TEST_F(HttpServerTest, OptionsAnswers204WithCorsHeadersAndRunsNoRoute) {
  std::atomic<int> hits{0};
  RunningServer running(loopbackConfig(), [&](HttpServer& server) {
    HttpServerTestAccess::addRoute(server, HttpServer::Method::Post, "/api/thing",
                                   [&](const httplib::Request&, httplib::Response& res) {
                                     ++hits;
                                     res.set_content("{}", "application/json");
                                   });
  });
  ASSERT_TRUE(running.ready);
  auto client = running.client();
  for (const char* path : {"/api/thing", "/nowhere/at/all"}) {
    auto res = client.Options(path, {{"Origin", "https://evil.example"}});
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 204) << path;
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_NE(res->get_header_value("Access-Control-Allow-Headers").find("Content-Type, Authorization"),
              std::string::npos);
    // With no allowed_origin configured, a foreign Origin gets no Allow-Origin header at all.
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  }
  EXPECT_EQ(hits, 0);
  auto res = client.Post("/api/thing", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The ordinary answer carries the CORS methods header once, not once per layer that sets it.
  EXPECT_EQ(res->get_header_value_count("Access-Control-Allow-Methods"), 1u);
  EXPECT_EQ(hits, 1);
}

TEST_F(HttpServerTest, ConfiguredAllowedOriginIsSentOnce) {
  tmp.write(".reveruroz/settings.json", R"({"allowed_origin":"https://app.example"})");
  RunningServer running(loopbackConfig());
  ASSERT_TRUE(running.ready);
  auto res = running.client().Get("/x", {{"Origin", "https://app.example"}});
  ASSERT_TRUE(res);
  // Even a 404 from an unknown path carries the configured origin, exactly once.
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->get_header_value_count("Access-Control-Allow-Origin"), 1u);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "https://app.example");
}

// Both a std::exception and a thrown int become a bare 500. Headers the handler set before
// throwing are dropped, and no header names the exception or repeats its text.
TEST_F(HttpServerTest, ThrowingHandlerGives500WithoutExceptionText) {
  const std::string secret = "secret-detail-of-the-failure";
  RunningServer running(loopbackConfig(), [&](HttpServer& server) {
    HttpServerTestAccess::addRoute(server, HttpServer::Method::Get, "/boom",
                                   [&](const httplib::Request&, httplib::Response& res) {
                                     res.set_header("X-Partial", "yes");
                                     throw std::runtime_error(secret);
                                   });
    HttpServerTestAccess::addRoute(server, HttpServer::Method::Post, "/boom-int",
                                   [](const httplib::Request&, httplib::Response&) { throw 42; });
  });
  ASSERT_TRUE(running.ready);
  auto client = running.client();
  for (int round = 0; round < 2; ++round) {
    auto res = round == 0 ? client.Get("/boom") : client.Post("/boom-int", "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "");
    EXPECT_FALSE(res->has_header("X-Partial"));
    for (const auto& [name, value] : res->headers) {
      EXPECT_EQ(name.find("EXCEPTION"), std::string::npos) << name;
      EXPECT_EQ(value.find(secret), std::string::npos) << name;
      EXPECT_EQ(value.find("UNKNOWN"), std::string::npos) << name;
    }
  }
  // The server goes on.
  auto res = client.Get("/other");
  // A throwing handler leaves the server able to answer later requests.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST_F(HttpServerTest, RequestBodiesAreBounded) {
  constexpr std::size_t kLimit = 4096;
  std::atomic<std::size_t> lastBody{0};
  std::atomic<int> hits{0};
  std::string lastFile;
  std::mutex fileMutex;
  RunningServer running(loopbackConfig(), [&](HttpServer& server) {
    // The bound is lowered to 4096 bytes so the cases stay small.
    HttpServerTestAccess::state(server).maxRequestBodyBytes = kLimit;
    HttpServerTestAccess::addRoute(
        server, HttpServer::Method::Post, "/echo", [&](const httplib::Request& req, httplib::Response& res) {
          ++hits;
          lastBody = req.body.size();
          if (req.has_file("f")) {
            std::lock_guard<std::mutex> lock(fileMutex);
            lastFile = req.get_file_value("f").filename + ":" + req.get_file_value("f").content;
          }
          res.set_content("{}", "application/json");
        });
  });
  ASSERT_TRUE(running.ready);
  auto client = running.client();

  // Sends a body of `total` bytes with no declared length, in pieces of at most 1000 bytes. For
  // 4096 the pieces are 1000, 1000, 1000, 1000 and 96, and the next call ends the body.
  auto chunked = [&](std::size_t total) {
    return client.Post(
        "/echo",
        [total, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
          if (sent >= total) {
            sink.done();
            return true;
          }
          const std::string piece(std::min<std::size_t>(1000, total - sent), 'x');
          sent += piece.size();
          return sink.write(piece.data(), piece.size());
        },
        "application/octet-stream");
  };

  struct BodyCase {
    const char* name;
    std::function<httplib::Result()> send;
    int status;
  };
  const BodyCase cases[] = {
      {"ChunkedWithinLimit", [&] { return chunked(kLimit); }, 200},
      {"ChunkedPastLimit", [&] { return chunked(kLimit * 4); }, 413},
      {"DeclaredLengthPastLimit",
       [&] { return client.Post("/echo", std::string(kLimit + 1, 'y'), "text/plain"); }, 413},
      {"DeclaredLengthWithinLimit", [&] { return client.Post("/echo", std::string(100, 'y'), "text/plain"); },
       200},
  };
  for (const auto& c : cases) {
    const int hitsBefore = hits;
    auto res = c.send();
    if (c.status == 413) {
      // A refused body must never reach its handler, whether or not the client got to read the
      // 413.
      EXPECT_EQ(hits, hitsBefore) << c.name << ": the handler ran";
      // The server stops reading a body past the limit; a client still sending may
      // then see the connection reset before it reads the answer.
      if (!res) continue;
      EXPECT_EQ(res->status, 413) << c.name;
      EXPECT_TRUE(nlohmann::json::parse(res->body, nullptr, false).contains("error")) << c.name;
    } else {
      ASSERT_TRUE(res) << c.name << " " << httplib::to_string(res.error());
      EXPECT_EQ(res->status, c.status) << c.name;
      EXPECT_EQ(hits, hitsBefore + 1) << c.name;
      if (std::string(c.name) == "ChunkedWithinLimit") {
        // A chunked body exactly at the bound arrives whole, all 4096 bytes, so the bound itself
        // is allowed.
        EXPECT_EQ(lastBody, kLimit);
      }
    }
  }

  // A bodiless POST that declares no length (as some command-line clients send it)
  // reaches its handler at once instead of waiting for the connection to close.
  const auto before = std::chrono::steady_clock::now();
  // Sent by hand because library clients add a Content-Length; here the request carries none.
  const std::string raw =
      rawExchange(running.server.port(), "POST /echo HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200")) << raw;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);

  // A multipart upload under the bound reaches the handler with its file field parsed into a name
  // and content.
  httplib::MultipartFormDataItems items = {{"f", "file content", "a.txt", "text/plain"}};
  auto res = client.Post("/echo", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The handler writes lastFile on a server thread, so it is read under the same mutex.
  std::lock_guard<std::mutex> lock(fileMutex);
  EXPECT_EQ(lastFile, "a.txt:file content");
}

TEST_F(HttpServerTest, WorkerPoolServesManyOpenRequestsAtOnce) {
  // Every request waits until all of them are inside a handler at the same time: with
  // fewer workers than requests the barrier never fills and the requests time out.
  constexpr int kConcurrent = static_cast<int>(kMinWorkerThreads);
  std::mutex mutex;
  std::condition_variable allInside;
  int inside = 0;
  RunningServer running(loopbackConfig(), [&](HttpServer& server) {
    HttpServerTestAccess::addRoute(
        server, HttpServer::Method::Get, "/hold", [&](const httplib::Request&, httplib::Response& res) {
          std::unique_lock<std::mutex> lock(mutex);
          ++inside;
          allInside.notify_all();
          // Each handler waits at most three seconds for the others. The clients' five-second read
          // timeout is longer, so a short pool shows up as 503 answers rather than client
          // timeouts.
          const bool full = allInside.wait_for(lock, 3s, [&] { return inside >= kConcurrent; });
          res.status = full ? 200 : 503;
        });
  });
  ASSERT_TRUE(running.ready);
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kConcurrent; ++i) {
    clients.emplace_back([&] {
      // Each thread uses its own client, so every request comes on its own connection and needs
      // its own worker.
      auto client = running.client();
      client.set_read_timeout(5, 0);
      auto res = client.Get("/hold");
      if (res && res->status == 200) ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, kConcurrent);
}

}  // namespace
}  // namespace deze
