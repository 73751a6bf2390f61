/*
 * Runs the HTTP server against real sockets on loopback, mostly through RunningServer, with test
 * routes added through HttpServerTestAccess. Requests go in three ways: through a regular HTTP
 * client, as raw bytes over test::RawConnection, or as a built request dispatched without a
 * socket. The tests cover start-up, port fallback, rate-limited refusal logs, CORS answers, strict
 * framing of heads and bodies, body limits, time-outs for slow senders and readers, and how many
 * handlers run at once. pushBody measures how much of an unwanted body the server takes before it
 * answers. answersIn counts the answers that came back on one connection.
 */
#include "http/HttpServer.h"
#include "HttpServerTestAccess.h"
#include "platform/PlatformCycle.h"
#include "routes/Routes.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "logging/LogBuffer.h"
#include "support/Eventually.h"
#include "support/Gzip.h"
#include "support/IsolatedHome.h"
#include "support/RawConnection.h"
#include "support/RouteDispatch.h"
#include "support/RunningServer.h"
#include "support/TempDir.h"
#include "support/TestScopes.h"

namespace deze {

namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::RunningServer;

// Sends `head`, then up to `bodyBytes` of filler (in chunked coding when asked) until
// the server stops taking them. Returns how many body bytes it took, and the start of
// its answer in `answer`.
std::size_t pushBody(int port, const std::string& head, std::size_t bodyBytes, bool chunked,
                     std::string& answer) {
  // If the connection fails, pushBody returns 0 and leaves answer as it was.
  test::RawConnection connection(port);
  if (!connection.connected()) return 0;
  // With a 2 s send time-out, a server that stops reading makes send fail, and that ends the push
  // loop.
  connection.setSendTimeout(2s);
  std::size_t taken = 0;
  if (connection.send(head)) {
    // The filler goes out in 64 KiB pieces.
    const std::string piece(64 * 1024, 'z');
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    // In chunked coding each piece is framed as hex size, CRLF, data, CRLF: "10000\r\n", 65536
    // bytes, "\r\n", which is 65545 bytes. taken counts these framed bytes and can pass bodyBytes
    // by up to one piece.
    const std::string framed = chunked ? std::string(size) + piece + "\r\n" : piece;
    while (taken < bodyBytes && connection.send(framed)) taken += framed.size();
  }
  // Takes up to 512 bytes within 2 s, enough for the status line. It comes back empty if the
  // server closed without answering.
  answer = connection.receive(2s, 512);
  return taken;
}

// How many answers `received` holds: its status lines (the bodies here hold none),
// interim 100 answers left out. An answer follows the body before it directly.
int answersIn(const std::string& received) {
  int answers = 0;
  // Each search starts one past the last hit, so every status line is counted once.
  for (std::size_t pos = received.find("HTTP/1.1 "); pos != std::string::npos;
       pos = received.find("HTTP/1.1 ", pos + 1)) {
    // pos + 9 is just past "HTTP/1.1 ", so the three characters compared are the status code. For
    // example, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK" counts as one answer.
    if (received.compare(pos + 9, 3, "100") != 0) ++answers;
  }
  return answers;
}

// The server runs inside the test process, so this peak covers its memory as well. On Linux,
// ru_maxrss is in kilobytes.
long peakResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Port 0 lets the system pick a free port, which the tests then read from server.port().
ServeConfig loopbackConfig(int port = 0) {
  ServeConfig config;
  config.host = "127.0.0.1";
  config.port = port;
  return config;
}

// Each test gets a fresh temporary directory, and env ties the home to it. Settings a test writes
// into tmp are then the ones the server reads at start.
class HttpServerTest : public test::TempDirTest {
 protected:
  test::IsolatedHome env{tmp.path()};
};

TEST_F(HttpServerTest, StartsAnnouncesAndStops) {
  // The log buffer is one instance shared across tests. It is cleared so that exactly one start
  // entry can be expected.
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
    // The details carry the port actually bound, not the 0 that was configured.
    EXPECT_EQ(entries[0]["details"], (nlohmann::json{{"port", port}, {"workspace", "/some/ws"}}));

    // stop() comes from the test thread while start() runs on running.thread. start() must return
    // success, and the join must end, within 5 s.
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

  // Captures log output so the fallback message can be searched for.
  LogCapture log;
  RunningServer second(loopbackConfig(taken));
  ASSERT_TRUE(second.ready);
  const int moved = second.server.port();
  // Fallback lands above the taken port and at most kExtraPortsTried ports beyond it.
  EXPECT_GT(moved, taken);
  EXPECT_LE(moved, taken + kExtraPortsTried);
  EXPECT_NE(log.all().find("Port " + std::to_string(taken) + " in use — binding to port " +
                           std::to_string(moved) + " instead"),
            std::string::npos)
      << log.all();
  EXPECT_NE(second.banner.find("http://localhost:" + std::to_string(moved) + " "), std::string::npos);
  // The kept configuration still holds the port asked for; only server.port() tells the one bound.
  EXPECT_EQ(second.server.serverContext().configCopy().port, taken);
  // Both answer, each on its own port.
  EXPECT_TRUE(first.client().Get("/x"));
  // The first server still answers on its port after the second one moved.
  EXPECT_TRUE(second.client().Get("/x"));
}

// A browser opening the banner's localhost tries ::1 first: a port another program holds
// there is taken, whatever address the server itself listens on.
TEST_F(HttpServerTest, PortTakenOnIpv6LoopbackMovesToANextOne) {
  // Holds a port on ::1 only (IPV6_V6ONLY), with the port chosen by the system. Without IPv6
  // loopback the test is skipped.
  UniqueFd other(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int yes = 1;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  if (!other || ::setsockopt(other.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes) != 0 ||
      ::bind(other.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(other.get(), 4) != 0)
    GTEST_SKIP() << "this machine has no IPv6 loopback";
  // That port is then asked of a server on 127.0.0.1. The IPv4 address is free there, so only the
  // ::1 holder makes it taken.
  const int taken = localEndpointOf(other.get()).port;
  RunningServer running(loopbackConfig(taken));
  ASSERT_TRUE(running.ready);
  // The server must move off a port held on ::1 even though its own address is free.
  EXPECT_NE(running.server.port(), taken);
  EXPECT_NE(running.banner.find("http://localhost:" + std::to_string(running.server.port()) + " "),
            std::string::npos);
}

// Refusals come a line a second for each kind, however many a client provokes.
TEST_F(HttpServerTest, RefusalsAreLoggedALineASecondForEachKind) {
  LogCapture log;
  RunningServer running(loopbackConfig());
  ASSERT_TRUE(running.ready);
  constexpr int kRefused = 40;
  // Each round sends two bad requests, and both are answered 400. One lacks Host; the other has a
  // header line made of a control byte. That makes 40 refusals of each kind.
  for (int i = 0; i < kRefused; ++i) {
    EXPECT_TRUE(test::rawExchange(running.server.port(), "GET /x HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 400"));
    EXPECT_TRUE(test::rawExchange(running.server.port(), "GET /x HTTP/1.1\r\nHost: localhost\r\n\x01\r\n\r\n")
                    .starts_with("HTTP/1.1 400"));
  }
  // Two lines at most of each (the burst may straddle a second), not one per refusal.
  EXPECT_GE(log.count(": no Host"), 1u);
  // 40 refusals of a kind must log at most two lines, one for each second the burst may touch.
  EXPECT_LE(log.count(": no Host"), 2u) << log.all();
  EXPECT_GE(log.count("Refused a request head"), 1u);
  EXPECT_LE(log.count("Refused a request head"), 2u) << log.all();
}

TEST_F(HttpServerTest, BindFailureIsReportedWithoutBanner) {
  LogBuffer::instance().clear();
  LogCapture log;
  ServeConfig config;
  // An address this machine does not own makes listening fail.
  config.host = "203.0.113.77";  // not an address of this machine
  config.port = 8080;
  RunningServer running(config);
  EXPECT_FALSE(running.ready);
  EXPECT_FALSE(running.result);
  EXPECT_EQ(running.banner, "");
  EXPECT_EQ(running.server.port(), 0);
  // A start that fails writes nothing to the log buffer. The failure shows only in the logger
  // output.
  EXPECT_EQ(LogBuffer::instance().size(), 0u);
  EXPECT_NE(log.all().find("Could not listen"), std::string::npos);
}

TEST_F(HttpServerTest, StopRightAfterStartIsNotLost) {
  PlatformState platform;
  // The waits before stop() are 0, 200, 400, 600 and 800 µs, so stop() lands at different points
  // of start-up. If any stop were dropped, the join below would hang.
  for (int i = 0; i < 5; ++i) {
    HttpServer server(loopbackConfig(), chatAndLinkRoutes(platform), platformLoop(platform));
    ::testing::internal::CaptureStdout();
    std::thread thread([&] { server.start(); });
    std::this_thread::sleep_for(std::chrono::microseconds(200 * i));
    server.stop();
    thread.join();  // hangs here if the stop were lost
    ::testing::internal::GetCapturedStdout();
  }
  // A server built without platformLoop, whose start() never ran. stop() on it must return.
  HttpServer neverStarted(loopbackConfig(), chatAndLinkRoutes(platform));
  neverStarted.stop();
}

// A request from the server's own user with an Origin field, answered without a socket.
HttpReply withOrigin(RunningServer& running, const std::string& method, const std::string& path,
                     const std::string& origin, const std::string& body = "") {
  IncomingRequest request = test::localRequest(method, path, body);
  // An empty origin adds no Origin field, so the request looks like a same-origin one.
  if (!origin.empty()) request.headers.add("Origin", origin);
  // Goes straight to the server's routing with no connection, so only handling and the headers it
  // sets are checked.
  return test::dispatch(running.server, std::move(request));
}

TEST_F(HttpServerTest, OptionsAnswers204WithCorsHeadersAndRunsNoRoute) {
  std::atomic<int> hits{0};
  // RoutesOnly serves just the routes added here, so /api/thing is the only route.
  RunningServer running(
      loopbackConfig(),
      [&](HttpServer& server, PlatformState&) {
        HttpServerTestAccess::addRoute(server, RouteMethod::Post, "/api/thing",
                                       [&](const IncomingRequest&, HttpReply& res) {
                                         ++hits;
                                         res.setContent("{}", "application/json");
                                       });
      },
      {}, RunningServer::Serving::RoutesOnly);
  ASSERT_TRUE(running.ready);
  // A path with a route and one without must get the same preflight answer.
  for (const char* path : {"/api/thing", "/nowhere/at/all"}) {
    const HttpReply res = withOrigin(running, "OPTIONS", path, "https://evil.example");
    EXPECT_EQ(res.status, 204) << path;
    EXPECT_EQ(test::bodyOf(res), "");
    EXPECT_EQ(res.headers.value("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_NE(res.headers.value("Access-Control-Allow-Headers").find("Content-Type, Authorization"),
              std::string::npos);
    // This origin is not configured, so no Allow-Origin is sent even on a preflight answered 204.
    EXPECT_FALSE(res.headers.has("Access-Control-Allow-Origin"));
  }
  // Neither OPTIONS request reached the handler.
  EXPECT_EQ(hits, 0);
  const HttpReply res = withOrigin(running, "POST", "/api/thing", "", "{}");
  EXPECT_EQ(res.status, 200);
  // A plain POST carries Allow-Methods too, and exactly once.
  EXPECT_EQ(res.headers.count("Access-Control-Allow-Methods"), 1u);
  EXPECT_EQ(hits, 1);
}

TEST_F(HttpServerTest, ConfiguredAllowedOriginIsSentOnce) {
  // The allowed origin is written to settings before the server starts and reads them.
  tmp.write(".reveruroz/settings.json", R"({"allowed_origin":"https://app.example"})");
  RunningServer running(loopbackConfig(), {}, {}, RunningServer::Serving::RoutesOnly);
  ASSERT_TRUE(running.ready);
  const HttpReply res = withOrigin(running, "GET", "/x", "https://app.example");
  // /x has no route and answers 404, yet the CORS header is still added exactly once.
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.headers.count("Access-Control-Allow-Origin"), 1u);
  EXPECT_EQ(res.headers.value("Access-Control-Allow-Origin"), "https://app.example");
}

TEST_F(HttpServerTest, AllowedOriginIsSentInTheFormBrowsersSend) {
  tmp.write(".reveruroz/settings.json", R"({"allowed_origin":"HTTP://Good.Example:80"})");
  RunningServer running(loopbackConfig(), {}, {}, RunningServer::Serving::RoutesOnly);
  ASSERT_TRUE(running.ready);
  const HttpReply res = withOrigin(running, "GET", "/x", "http://good.example");
  EXPECT_EQ(res.headers.value("Access-Control-Allow-Origin"), "http://good.example");
  EXPECT_NE(res.status, 403);
}

TEST_F(HttpServerTest, RequestLineOverTheHeadLimitIsAnswered431) {
  RunningServer running(loopbackConfig());
  ASSERT_TRUE(running.ready);
  // A target of 70 KiB alone goes past the head limit that HeadOver64KiB below also relies on.
  const std::string request = "GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string answer = test::rawExchange(running.server.port(), request);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer.substr(0, 80);
  // A head whose line fits but whose header lines do not gets one answer only.
  const std::string headers =
      "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70 * 1024, 'b') + "\r\n\r\n";
  const std::string second = test::rawExchange(running.server.port(), headers);
  EXPECT_TRUE(second.starts_with("HTTP/1.1 4")) << second.substr(0, 80);
  // Searching from offset 1 finds no second status line, so the oversized head got exactly one
  // answer.
  EXPECT_EQ(second.find("HTTP/1.1", 1), std::string::npos);
}

TEST_F(HttpServerTest, ThrowingHandlerGives500WithoutExceptionText) {
  const std::string secret = "secret-detail-of-the-failure";
  RunningServer running(loopbackConfig(), [&](HttpServer& server, PlatformState&) {
    HttpServerTestAccess::addRoute(server, RouteMethod::Get, "/boom",
                                   [&](const IncomingRequest&, HttpReply& res) {
                                     // The header set before the throw must not appear in the 500.
                                     res.setHeader("X-Partial", "yes");
                                     throw std::runtime_error(secret);
                                   });
    HttpServerTestAccess::addRoute(server, RouteMethod::Post, "/boom-int",
                                   [](const IncomingRequest&, HttpReply&) { throw 42; });
  });
  ASSERT_TRUE(running.ready);
  auto client = running.client();
  for (int round = 0; round < 2; ++round) {
    auto res = round == 0 ? client.Get("/boom") : client.Post("/boom-int", "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "");
    EXPECT_FALSE(res->has_header("X-Partial"));
    // No header may carry the exception's text or a name marking it.
    for (const auto& [name, value] : res->headers) {
      EXPECT_EQ(name.find("EXCEPTION"), std::string::npos) << name;
      EXPECT_EQ(value.find(secret), std::string::npos) << name;
      EXPECT_EQ(value.find("UNKNOWN"), std::string::npos) << name;
    }
  }
  // The server goes on.
  auto res = client.Get("/other");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST_F(HttpServerTest, RequestBodiesAreBounded) {
  constexpr std::size_t kLimit = 4096;
  std::atomic<std::size_t> lastBody{0};
  std::atomic<int> hits{0};
  std::string lastFile;
  std::mutex fileMutex;
  RunningServer running(loopbackConfig(), [&](HttpServer& server, PlatformState&) {
    // Lowers the body limit to 4096 bytes before the server starts.
    HttpServerTestAccess::state(server).maxRequestBodyBytes = kLimit;
    HttpServerTestAccess::addRoute(
        server, RouteMethod::Post, "/echo", [&](const IncomingRequest& req, HttpReply& res) {
          ++hits;
          lastBody = req.body.size();
          if (req.headerValue("Content-Type").starts_with("multipart/form-data")) {
            std::lock_guard<std::mutex> lock(fileMutex);
            lastFile = req.body;
          }
          res.setContent("{}", "application/json");
        });
  });
  ASSERT_TRUE(running.ready);
  auto client = running.client();

  // Sends a body with no declared length, in pieces of at most 1000 bytes. The limit can then only
  // be noticed while reading. For total 4096 the pieces are 1000, 1000, 1000, 1000 and 96, then
  // done().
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
  // A chunked body of exactly the limit passes, and one of 16384 bytes is refused. A declared 4097
  // bytes is refused, while 100 bytes pass.
  const BodyCase cases[] = {
      {"ChunkedWithinLimit", [&] { return chunked(kLimit); }, 200},
      {"ChunkedPastLimit", [&] { return chunked(kLimit * 4); }, 413},
      {"DeclaredLengthPastLimit",
       [&] { return client.Post("/echo", std::string(kLimit + 1, 'y'), "text/plain"); }, 413},
      {"DeclaredLengthWithinLimit", [&] { return client.Post("/echo", std::string(100, 'y'), "text/plain"); },
       200},
  };
  for (const auto& c : cases) {
    // Handler hits are noted before each case, so a 413 case can prove the handler never ran.
    const int hitsBefore = hits;
    auto res = c.send();
    if (c.status == 413) {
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
        // The 4096-byte chunked body reached the handler whole, at exactly the limit.
        EXPECT_EQ(lastBody, kLimit);
      }
    }
  }

  // A bodiless POST that declares no length (as some command-line clients send it)
  // reaches its handler at once instead of waiting for the connection to close.
  const auto before = std::chrono::steady_clock::now();
  // The request has neither Content-Length nor Transfer-Encoding. It must be taken as having an
  // empty body.
  const std::string raw =
      test::rawExchange(running.server.port(), "POST /echo HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200")) << raw;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);

  httplib::MultipartFormDataItems items = {{"f", "file content", "a.txt", "text/plain"}};
  auto res = client.Post("/echo", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // A form reaches a route that takes its body whole as it was sent.
  std::lock_guard<std::mutex> lock(fileMutex);
  // The handler saw the raw multipart body: part headers, blank line, content and the next
  // boundary.
  EXPECT_NE(lastFile.find("filename=\"a.txt\""), std::string::npos) << lastFile;
  EXPECT_NE(lastFile.find("\r\n\r\nfile content\r\n--"), std::string::npos) << lastFile;
}

TEST_F(HttpServerTest, BodiesNoRouteReadsAreRefusedUnread) {
  RunningServer running(loopbackConfig(), [&](HttpServer& server, PlatformState&) {
    HttpServerTestAccess::addRoute(server, RouteMethod::Post, "/echo",
                                   [&](const IncomingRequest& req, HttpReply& res) {
                                     res.setContent(std::to_string(req.body.size()), "text/plain");
                                   });
  });
  ASSERT_TRUE(running.ready);
  const int port = running.server.port();
  // The peak is noted before the pushes. It can only rise, so the difference at the end bounds
  // what these cases added.
  const long peakBefore = peakResidentKiB();
  // Each case offers 256 MiB. The server may take at most 24 MiB of it, which covers socket
  // buffers and a short drain.
  const std::size_t kPushed = 256u * 1024u * 1024u;
  // The server takes the head and refuses at once; what the client gets to push is
  // what the socket buffers and the short drain hold, never the whole body.
  const std::size_t kMostTaken = 24u * 1024u * 1024u;

  struct Case {
    const char* name;
    std::string head;
    bool chunked;
  };
  // /echo has only a POST route, so the PUT to it and the requests to /nowhere all find no route.
  // A GET's chunked body is never read either.
  const Case cases[] = {
      {"ChunkedPostToNoRoute",
       "POST /nowhere HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"LengthlessPostToNoRoute", "POST /nowhere HTTP/1.1\r\nHost: localhost\r\n\r\n", false},
      {"DeclaredPutToNoRoute",
       "PUT /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(kPushed) + "\r\n\r\n",
       false},
      {"ChunkedGetBodyIsNeverRead",
       "GET /nowhere HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"ChunkedDeleteToNoRoute",
       "DELETE /nowhere HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    std::string answer;
    const std::size_t taken = pushBody(port, c.head, kPushed, c.chunked, answer);
    EXPECT_LT(taken, kMostTaken) << c.name;
    // The server may close before the client reads an answer. Only an answer that did arrive is
    // checked.
    if (!answer.empty()) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << c.name << ": " << answer;
    }
  }

  // A small gzip body that inflates to 256 MiB: refused before anything inflates it (a
  // coded request body is taken by no route).
  const std::string bomb = test::gzipOfZeros(256u * 1024u * 1024u);
  // The gzip body must stay under 1 MiB compressed, so sending it costs little while inflating it
  // would cost 256 MiB.
  ASSERT_LT(bomb.size(), 1024u * 1024u);
  for (const char* path : {"/nowhere", "/echo"}) {
    const std::string head = std::string("POST ") + path +
                             " HTTP/1.1\r\nHost: localhost\r\nContent-Encoding: gzip\r\n"
                             "Content-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(bomb.size()) + "\r\n\r\n";
    const std::string answer = test::rawExchange(port, head + bomb, 20s);
    // /echo has a route, but a coded body is refused with 415. /nowhere has no route and gets 404
    // first.
    EXPECT_TRUE(answer.starts_with(std::string("/echo") == path ? "HTTP/1.1 415" : "HTTP/1.1 404"))
        << path << ": " << answer.substr(0, 80);
  }
  // Memory may grow by at most 200 MiB across all of this, which is less than one inflated bomb.
  EXPECT_LT(peakResidentKiB() - peakBefore, 200 * 1024) << "the server held a body in memory";

  // The server goes on serving.
  auto client = running.client();
  auto res = client.Post("/echo", "hello", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "5");
}

TEST_F(HttpServerTest, BodiesWhoseEndIsInDoubtAreRefusedAndTheConnectionClosed) {
  std::atomic<int> echoes{0};
  std::atomic<int> probes{0};
  RunningServer running(loopbackConfig(), [&](HttpServer& server, PlatformState&) {
    HttpServerTestAccess::addRoute(server, RouteMethod::Post, "/echo",
                                   [&](const IncomingRequest& req, HttpReply& res) {
                                     ++echoes;
                                     res.setContent(req.body, "text/plain");
                                   });
    HttpServerTestAccess::addRoute(server, RouteMethod::Post, "/probe",
                                   [&](const IncomingRequest&, HttpReply& res) {
                                     ++probes;
                                     res.setContent("probe", "text/plain");
                                   });
  });
  ASSERT_TRUE(running.ready);
  // The request each case hides where a reader that takes the body to end too early
  // would run it next.
  const std::string probe = "POST /probe HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n";
  // The probe's byte count is used so that some Content-Length values would swallow exactly the
  // probe.
  const std::string probeLength = std::to_string(probe.size());
  const auto echo = [](const std::string& headers) {
    return "POST /echo HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct Case {
    const char* name;
    std::string bytes;  // then the probe
    const char* status;
  };
  // Codings the server does not take get 501. Framing that is malformed or ambiguous gets 400.
  const Case refused[] = {
      {"IdentityCoding", echo("Transfer-Encoding: identity\r\n"), "501"},
      {"GzipCoding", echo("Transfer-Encoding: gzip\r\n"), "501"},
      {"GzipThenChunked", echo("Transfer-Encoding: gzip, chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n", "501"},
      {"ChunkedTwice", echo(chunked + chunked) + "5\r\nhello\r\n0\r\n\r\n", "400"},
      {"EmptyCoding", echo("Transfer-Encoding:\r\n"), "400"},
      {"ChunkDataEndedByBareLf", echo(chunked) + "5\r\nhello\n0\r\n\r\n", "400"},
      {"ChunkSizeEndedByBareLf", echo(chunked) + "5\nhello\r\n0\r\n\r\n", "400"},
      {"ChunkSizeWithSign", echo(chunked) + "+5\r\nhello\r\n0\r\n\r\n", "400"},
      {"ChunkLongerThanSaid", echo(chunked) + "3\r\nhello\r\n0\r\n\r\n", "400"},
      {"LastChunkEndedByBareLf", echo(chunked) + "5\r\nhello\r\n0\r\n\n", "400"},
      {"DifferingLengths", echo("Content-Length: 0\r\nContent-Length: " + probeLength + "\r\n"), "400"},
      {"LengthWithPlus", echo("Content-Length: +" + probeLength + "\r\n"), "400"},
      {"LengthWithMinus", echo("Content-Length: -1\r\n"), "400"},
      {"LengthInHex", echo("Content-Length: 0x10\r\n"), "400"},
      {"LengthWithInnerBlank", echo("Content-Length: 1 0\r\n"), "400"},
      {"LengthList", echo("Content-Length: 0, " + probeLength + "\r\n"), "400"},
      {"LengthEmpty", echo("Content-Length:\r\n"), "400"},
      {"LengthAndCoding", echo("Content-Length: 0\r\n" + chunked) + "5\r\nhello\r\n0\r\n\r\n", "400"},
      {"CodingLineEndedByBareLf",
       echo("Transfer-Encoding: chunked\nX-Pad: 1\r\n") + "5\r\nhello\r\n0\r\n\r\n", "400"},
      {"BlankBeforeColon", echo("Content-Length : " + probeLength + "\r\n"), "400"},
      {"FoldedCodingLine", echo("X-Pad: 1\r\n Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n",
       "400"},
  };
  for (const Case& c : refused) {
    test::RawConnection connection(running.server.port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(c.bytes + probe)) << c.name;
    std::string received;
    // The server must close the connection itself within 5 s after a refusal. closedWithin gathers
    // what arrived until then.
    EXPECT_TRUE(connection.closedWithin(5s, &received)) << c.name << ": the connection stayed open";
    EXPECT_TRUE(received.starts_with(std::string("HTTP/1.1 ") + c.status)) << c.name << ": " << received;
    // Exactly one answer: the hidden probe was never read as a request.
    EXPECT_EQ(answersIn(received), 1) << c.name << ": " << received;
    EXPECT_NE(received.find("\r\nConnection: close\r\n"), std::string::npos) << c.name << ": " << received;
    EXPECT_EQ(received.find("Keep-Alive"), std::string::npos) << c.name << ": " << received;
  }
  EXPECT_EQ(echoes, 0) << "a refused body reached its route";
  // Zero here means no byte of a refused body was ever run as a request.
  EXPECT_EQ(probes, 0) << "a body was run as a request";

  // Framings with one reading keep the connection: the probe after them is answered.
  const Case accepted[] = {
      {"SameLengthTwice", echo("Content-Length: 5\r\nContent-Length: 5\r\n") + "hello", "200"},
      {"ChunkedAnyCase", echo("Transfer-Encoding: Chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n", "200"},
      {"ChunkExtension", echo(chunked) + "2;x=y\r\nhe\r\n3 ; z\r\nllo\r\n0\r\n\r\n", "200"},
  };
  // Each accepted case must answer the echo and then the probe on the same connection.
  for (const Case& c : accepted) {
    test::RawConnection connection(running.server.port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(c.bytes + probe)) << c.name;
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Reads in 200 ms steps until two answers arrive or 5 s pass.
    while (answersIn(received) < 2 && std::chrono::steady_clock::now() < deadline)
      received += connection.receive(200ms);
    EXPECT_TRUE(received.starts_with("HTTP/1.1 200")) << c.name << ": " << received;
    // The echoed body follows the end of the first answer's head.
    EXPECT_NE(received.find("\r\n\r\nhello"), std::string::npos) << c.name << ": " << received;
    EXPECT_EQ(answersIn(received), 2) << c.name << ": " << received;
  }
  // One probe for each of the three accepted cases.
  EXPECT_EQ(probes, 3);
}

// Requests on one connection: the bytes of each case, then a plain request. Cases the
// server takes must leave the connection usable (the plain request is answered on it);
// cases it refuses get one answer that says the connection closes, and it does.
TEST_F(HttpServerTest, RawConnectionCasesAreAnsweredStrictly) {
  constexpr std::size_t kLimit = 4096;
  RunningServer running(loopbackConfig(), [&](HttpServer& server, PlatformState&) {
    HttpServerTestAccess::state(server).maxRequestBodyBytes = kLimit;
    HttpServerTestAccess::addRoute(server, RouteMethod::Post, "/echo", [](const IncomingRequest& req, HttpReply& res) {
      res.setContent("echo:" + req.body, "text/plain");
    });
    HttpServerTestAccess::addRoute(server, RouteMethod::Get, "/ping", [](const IncomingRequest&, HttpReply& res) {
      res.setContent("pong", "text/plain");
    });
    // Byte i of the file is 'a' + i % 26. So bytes 0-1 are "ab", bytes 4-5 are "ef" and bytes 0-5
    // are "abcdef", which the range cases below expect.
    std::string file(100, '\0');
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i % 26);
    HttpServerTestAccess::addRoute(
        server, RouteMethod::Get, "/file", [file](const IncomingRequest&, HttpReply& res) {
          res.setContent(file, "application/octet-stream");
        },
        BodyUse::ReadWhole, true);
  });
  ASSERT_TRUE(running.ready);
  const std::string host = "Host: localhost\r\n";
  const std::string ping = "GET /ping HTTP/1.1\r\n" + host + "\r\n";
  const auto get = [&](const std::string& target, const std::string& fields) {
    return "GET " + target + " HTTP/1.1\r\n" + host + fields + "\r\n";
  };
  const auto chunkedEcho = [&](const std::string& chunks) {
    return "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" + chunks;
  };
  // Fields beside Host: as many as a head may hold, and one more.
  const auto fields = [](int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += "X-F" + std::to_string(i) + ": v\r\n";
    return lines;
  };
  // Host is one field of the head. mostFields - 1 extra fields fill the head exactly, and
  // mostFields is one too many.
  const int mostFields = static_cast<int>(ConnectionLimits{}.maxHeaderFields);
  // Over 20000 bytes of the same "0-1" range repeated. The expected 206 with a single
  // Content-Range shows they merge into one.
  std::string manyRanges = "Range: bytes=";
  while (manyRanges.size() < 20'000) manyRanges += "0-1,";
  manyRanges += "0-1\r\n";

  struct Case {
    const char* name;
    std::string bytes;
    const char* status;
    bool keepsConnection;
    std::vector<std::string> holds;  // texts the first answer must hold
  };
  const Case cases[] = {
      {"RangeOf20000Bytes", get("/file", manyRanges), "206", true, {"Content-Range: bytes 0-1/100\r\n"}},
      {"TwoRanges", get("/file", "Range: bytes=0-1,4-5\r\n"), "206", true,
       {"multipart/byteranges; boundary=", "Content-Range: bytes 0-1/100\r\n\r\nab\r\n",
        "Content-Range: bytes 4-5/100\r\n\r\nef\r\n"}},
      {"OverlappingRangesMerged", get("/file", "Range: bytes=2-5,0-3\r\n"), "206", true,
       {"Content-Range: bytes 0-5/100\r\n", "\r\n\r\nabcdef"}},
      {"RangePastTheEnd", get("/file", "Range: bytes=200-300\r\n"), "416", true, {"Content-Range: bytes */100\r\n"}},
      {"NineRangesGoWhole", get("/file", "Range: bytes=0-0,2-2,4-4,6-6,8-8,10-10,12-12,14-14,16-16\r\n"), "200", true,
       {"Content-Length: 100\r\n"}},
      {"UnreadableRangeIgnored", get("/file", "Range: bytes=9-1\r\n"), "200", true, {"Content-Length: 100\r\n"}},
      {"PostWithoutLengthOrCoding", "POST /echo HTTP/1.1\r\n" + host + "\r\n", "200", true, {"echo:"}},
      {"HeaderLineOver8KiB", get("/ping", "X-Big: " + std::string(9000, 'b') + "\r\n"), "200", true, {"pong"}},
      {"ChunkedWithTrailers", chunkedEcho("5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n"), "200", true, {"echo:hello"}},
      {"ChunkSizeWithManyLeadingZeros", chunkedEcho("00000000000000000005\r\nhello\r\n0\r\n\r\n"), "200", true,
       {"echo:hello"}},
      {"EmptyLineBeforeRequestLine", "\r\n" + ping, "200", true, {"pong"}},
      {"BadRequestLine", "GET/ping HTTP/1.1\r\n" + host + "\r\n", "400", false, {}},
      {"Http11WithoutHost", "GET /ping HTTP/1.1\r\n\r\n", "400", false, {}},
      {"FoldedTrailerLine", chunkedEcho("5\r\nhello\r\n0\r\nX-Trailer: 1\r\n 2\r\n\r\n"), "400", false, {}},
      {"FoldedFirstTrailerLine", chunkedEcho("5\r\nhello\r\n0\r\n\tX-Trailer: 1\r\n\r\n"), "400", false, {}},
      {"ControlByteInTrailer", chunkedEcho("5\r\nhello\r\n0\r\nX-Trailer: a\x01" "b\r\n\r\n"), "400", false, {}},
      {"BareLfHead", "GET /ping HTTP/1.1\n" + std::string("Host: localhost\n\n"), "400", false, {}},
      {"AsManyFieldsAsAHeadMayHold", get("/ping", fields(mostFields - 1)), "200", true, {"pong"}},
      {"OneFieldTooMany", get("/ping", fields(mostFields)), "431", false, {}},
      {"ThreeThousandShortFields", get("/ping", fields(3000)), "431", false, {}},
      {"HeadOver64KiB", get("/ping", "X-Big: " + std::string(70 * 1024, 'b') + "\r\n"), "431", false, {}},
      {"ChunkSizeThenGarbage", chunkedEcho("5 garbage\r\nhello\r\n0\r\n\r\n"), "400", false, {}},
      {"ChunkSizeThenBlank", chunkedEcho("5 \r\nhello\r\n0\r\n\r\n"), "400", false, {}},
      {"ChunkSizeThenTab", chunkedEcho("5\t\r\nhello\r\n0\r\n\r\n"), "400", false, {}},
      {"NulInChunkExtension", chunkedEcho(std::string("5;a=\0\r\nhello\r\n0\r\n\r\n", 19)), "400", false, {}},
      {"FfInChunkExtension", chunkedEcho("5;a=\xff\r\nhello\r\n0\r\n\r\n"), "400", false, {}},
      {"NulInHeaderValue", get("/ping", std::string("X-A: a\0b\r\n", 10)), "400", false, {}},
      {"DelInHeaderValue", get("/ping", "X-A: a\x7f" "b\r\n"), "400", false, {}},
      {"ControlByteInHeaderValue", get("/ping", "X-A: a\x01" "b\r\n"), "400", false, {}},
      {"AbsoluteFormTarget", "GET http://localhost/ping HTTP/1.1\r\n" + host + "\r\n", "200", true, {"pong"}},
      {"AbsoluteFormTargetWithQuery", "GET HTTP://LOCALHOST:80/ping?x=1 HTTP/1.1\r\n" + host + "\r\n", "200", true,
       {"pong"}},
      // The target's host is the request's: a loopback Host beside it does not let it in.
      {"AbsoluteFormTargetOfAnotherHost", "GET http://evil.example/ping HTTP/1.1\r\n" + host + "\r\n", "403", true,
       {}},
      {"AbsoluteFormTargetWithUser", "GET http://me@localhost/ping HTTP/1.1\r\n" + host + "\r\n", "400", false, {}},
      {"OriginFormWithoutSlash", get("ping", ""), "400", false, {}},
      {"AsteriskFormOfGet", get("*", ""), "400", false, {}},
      {"TabInTarget", get("/pi\tng", ""), "400", false, {}},
      {"FfInTarget", get("/pi\xffng", ""), "400", false, {}},
      {"KeepAliveThenClose", get("/ping", "Connection: keep-alive\r\nConnection: close\r\n"), "200", false, {"pong"}},
      {"DeclaredBodyOverTheLimit",
       "POST /echo HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(kLimit + 1) + "\r\n\r\n", "413",
       false, {}},
  };
  for (const Case& c : cases) {
    test::RawConnection connection(running.server.port());
    ASSERT_TRUE(connection.connected());
    // The body over the limit is never sent: the answer must come from the head alone.
    ASSERT_TRUE(connection.send(c.bytes + ping)) << c.name;
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Reads until two answers arrive, the peer closes, or 5 s pass.
    while (answersIn(received) < 2 && !connection.peerClosed() && std::chrono::steady_clock::now() < deadline)
      received += connection.receive(100ms);
    EXPECT_TRUE(received.starts_with(std::string("HTTP/1.1 ") + c.status)) << c.name << ": " << received.substr(0, 300);
    for (const std::string& text : c.holds)
      EXPECT_NE(received.find(text), std::string::npos) << c.name << ": " << received.substr(0, 300);
    // No answer may carry a Keep-Alive header, whether kept or closed.
    EXPECT_EQ(received.find("Keep-Alive"), std::string::npos) << c.name;
    if (c.keepsConnection) {
      EXPECT_EQ(answersIn(received), 2) << c.name << ": " << received.substr(0, 300);
      // The last thing received is the pong of the trailing ping.
      EXPECT_TRUE(received.ends_with("\r\n\r\npong")) << c.name << ": the plain request after it was not answered";
      EXPECT_EQ(received.find("Connection: close"), std::string::npos) << c.name;
    } else {
      // In refused cases the server must close the connection, having answered only the case.
      EXPECT_TRUE(connection.closedWithin(5s, &received)) << c.name << ": the connection stayed open";
      EXPECT_EQ(answersIn(received), 1) << c.name << ": " << received.substr(0, 300);
      EXPECT_NE(received.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
      // The server goes on, on a new connection.
      EXPECT_TRUE(test::rawExchange(running.server.port(), ping).ends_with("pong")) << c.name;
    }
  }
}

// A head that arrives a byte at a time is judged as the same head sent at once, also where
// the empty line or a folded line is split across two reads.
TEST_F(HttpServerTest, HeadSentByteByByteIsReadAsAWhole) {
  RunningServer running(loopbackConfig(), [&](HttpServer& server, PlatformState&) {
    HttpServerTestAccess::addRoute(server, RouteMethod::Get, "/ping", [](const IncomingRequest&, HttpReply& res) {
      res.setContent("pong", "text/plain");
    });
  });
  ASSERT_TRUE(running.ready);
  struct Case {
    const char* name;
    std::string head;
    const char* status;
  };
  const Case cases[] = {
      {"Plain", "GET /ping HTTP/1.1\r\nHost: localhost\r\nX-Pad: 1\r\n\r\n", "HTTP/1.1 200"},
      {"FoldedWithBlank", "GET /ping HTTP/1.1\r\nHost: localhost\r\nX-Pad: 1\r\n 2\r\n\r\n", "HTTP/1.1 400"},
      {"FoldedWithTab", "GET /ping HTTP/1.1\r\nHost: localhost\r\nX-Pad: 1\r\n\t2\r\n\r\n", "HTTP/1.1 400"},
      {"BareLineFeeds", "GET /ping HTTP/1.1\nHost: localhost\n\n", "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    test::RawConnection connection(running.server.port());
    ASSERT_TRUE(connection.connected());
    // TCP_NODELAY sends each one-byte write at once instead of holding it to join the next.
    const int yes = 1;
    ::setsockopt(connection.fd(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    for (const char byte : c.head) {
      ASSERT_TRUE(connection.send(std::string_view(&byte, 1))) << c.name;
      std::this_thread::sleep_for(1ms);  // pacing, so that the server reads the pieces apart
    }
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Reads until the end of the answer head, a close, or 5 s.
    while (received.find("\r\n\r\n") == std::string::npos && !connection.peerClosed() &&
           std::chrono::steady_clock::now() < deadline)
      received += connection.receive(100ms);
    EXPECT_TRUE(received.starts_with(c.status)) << c.name << ": " << received.substr(0, 200);
  }
}

TEST_F(HttpServerTest, SlowRequestHeadsLeaveWorkersForOthers) {
  RunningServer running(loopbackConfig(), [&](HttpServer& server, PlatformState&) {
    // With the head time-out at 1.5 s, a head still unfinished then is dropped.
    HttpServerTestAccess::state(server).connectionLimits.headTimeout = 1500ms;
    HttpServerTestAccess::addRoute(
        server, RouteMethod::Get, "/ping",
        [](const IncomingRequest&, HttpReply& res) { res.setContent("pong", "text/plain"); });
  });
  ASSERT_TRUE(running.ready);
  const int port = running.server.port();
  // 64 connections each send a partial head and keep it open.
  constexpr int kSlow = 64;
  std::vector<std::unique_ptr<test::RawConnection>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<test::RawConnection>(port));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send("GET /ping HTTP/1.1\r\nHo");
  }
  // The server is reading every one of those heads.
  ASSERT_TRUE(test::eventually([&] { return test::serverHasTakenUp(port, slow); }))
      << "the server did not take up the slow connections";
  // Every slow connection trickles one more byte of its head now and then.
  std::atomic<bool> trickling{true};
  // The trickler sends one byte to every slow connection each 100 ms. That keeps them active, so
  // only an overall head time limit can cut them off.
  std::thread trickler([&] {
    while (trickling) {
      for (auto& connection : slow) connection->send("s");
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  auto client = running.client();
  client.set_read_timeout(5, 0);
  auto res = client.Get("/ping");
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "pong");
  // The ordinary request must be served well before the slow heads time out.
  EXPECT_LT(elapsed, 3s);

  // A head that never ends is cut off at the head time, however steadily it trickles.
  std::string answer;
  EXPECT_TRUE(slow.front()->closedWithin(5s, &answer)) << "the slow connection was not closed";
  // The server may close silently or answer 400 first.
  EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 400")) << answer;
  // The trickler stops before the join; otherwise the join would never return.
  trickling = false;
  trickler.join();
}

TEST_F(HttpServerTest, ClientThatStopsReadingIsGivenUpAtTheWriteTimeout) {
  // One write of a body far larger than both sockets' buffers, as an answer held in
  // memory goes out; the writer reports when the server gave it up.
  constexpr std::size_t kBodyBytes = 16u * 1024u * 1024u;
  // A short write time-out lets the test wait briefly for the server to give up.
  constexpr auto kWriteTimeout = 300ms;
  const std::string body(kBodyBytes, 'b');
  std::mutex mutex;
  std::condition_variable writeEnded;
  std::optional<bool> delivered;
  RunningServer running(loopbackConfig(), [&](HttpServer& server, PlatformState&) {
    HttpServerTestAccess::state(server).connectionLimits.writeTimeout = kWriteTimeout;
    HttpServerTestAccess::addRoute(server, RouteMethod::Get, "/big", [&](const IncomingRequest&, HttpReply& res) {
      // The writer sends the 16 MiB in one write. It records whether the write succeeded and wakes
      // the waiting test.
      res.setBodyWriter(body.size(), "application/octet-stream", [&](std::size_t offset, std::size_t length,
                                                                    ReplySink& sink) {
        const bool written = sink.write(std::string_view(body).substr(offset, length));
        std::lock_guard<std::mutex> lock(mutex);
        delivered = written;
        writeEnded.notify_all();
        return written;
      });
    });
  });
  ASSERT_TRUE(running.ready);
  test::RawConnection reader(running.server.port());
  ASSERT_TRUE(reader.connected());
  // A small receive buffer fills quickly while the client reads nothing.
  const int smallBuffer = 64 * 1024;
  ::setsockopt(reader.fd(), SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof smallBuffer);
  ASSERT_TRUE(reader.send("GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n"));

  // The client reads nothing from here on.
  std::unique_lock<std::mutex> lock(mutex);
  // Waits for the writer to finish, up to the time-out plus 5 s.
  const bool ended = writeEnded.wait_for(lock, kWriteTimeout + 5s, [&] { return delivered.has_value(); });
  ASSERT_TRUE(ended) << "a client that reads nothing still holds its worker past the write time-out";
  // The write failed, so the server gave the unread client up instead of blocking.
  EXPECT_FALSE(*delivered);
  lock.unlock();

  const auto stopping = std::chrono::steady_clock::now();
  // The stop is still prompt with that connection left open.
  running.server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
}

TEST_F(HttpServerTest, MalformedOrRepeatedHostIsRefused) {
  RunningServer running(loopbackConfig(), [&](HttpServer& server, PlatformState&) {
    HttpServerTestAccess::addRoute(
        server, RouteMethod::Get, "/ping",
        [](const IncomingRequest&, HttpReply& res) { res.setContent("pong", "text/plain"); });
  });
  ASSERT_TRUE(running.ready);
  struct Case {
    const char* name;
    std::string hostLines;
    const char* status;
  };
  // Encoded or raw odd bytes in Host are refused. So is a second Host field, whatever the case of
  // its name or value.
  const Case cases[] = {
      {"Plain", "Host: localhost\r\n", "HTTP/1.1 200"},
      {"EncodedNul", "Host: localhost%00.evil.example\r\n", "HTTP/1.1 400"},
      {"EncodedDot", "Host: localhost%2eevil.example\r\n", "HTTP/1.1 400"},
      {"RawControlByte", "Host: local\x01host\r\n", "HTTP/1.1 400"},
      {"TwoHosts", "Host: localhost\r\nHost: evil.example\r\n", "HTTP/1.1 400"},
      {"TwoHostsAnyCase", "Host: localhost\r\nhOST: localhost\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    const std::string answer = test::rawExchange(
        running.server.port(), "GET /ping HTTP/1.1\r\n" + c.hostLines + "Connection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with(c.status)) << c.name << ": " << answer.substr(0, 60);
  }
}

TEST_F(HttpServerTest, WorkerPoolServesManyOpenRequestsAtOnce) {
  // Every request waits until all of them are inside a handler at the same time: with
  // fewer workers than requests the barrier never fills and the requests time out.
  constexpr int kConcurrent = static_cast<int>(kMinWorkerThreads);
  std::mutex mutex;
  std::condition_variable allInside;
  int inside = 0;
  RunningServer running(loopbackConfig(), [&](HttpServer& server, PlatformState&) {
    HttpServerTestAccess::addRoute(
        server, RouteMethod::Get, "/hold", [&](const IncomingRequest&, HttpReply& res) {
          std::unique_lock<std::mutex> lock(mutex);
          ++inside;
          allInside.notify_all();
          // Each handler waits up to 3 s for all of them to be inside. It answers 503 if they
          // never gather.
          const bool full = allInside.wait_for(lock, 3s, [&] { return inside >= kConcurrent; });
          res.status = full ? 200 : 503;
        });
  });
  ASSERT_TRUE(running.ready);
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kConcurrent; ++i) {
    clients.emplace_back([&] {
      auto client = running.client();
      // A 5 s read time-out keeps a client from waiting forever if handlers never gather.
      client.set_read_timeout(5, 0);
      auto res = client.Get("/hold");
      if (res && res->status == 200) ++ok;
    });
  }
  for (auto& t : clients) t.join();
  // All the requests got 200, so all the handlers were inside at the same moment.
  EXPECT_EQ(ok, kConcurrent);
}

}  // namespace
}  // namespace deze
