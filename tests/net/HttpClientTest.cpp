/*
 * Drives httpPerform end to end against local servers and checks the status, body, error text and
 * failure kind it reports: FakeHttpServer for scripted answers, a raw LoopbackListener for
 * connection-level behaviour, TestTlsServer for certificate checks and FakeConnectProxy for proxy
 * routing. Idle connections are kept between calls, so tests that count connections or depend on a
 * fresh handshake call closeIdleHttpConnections before and after. Proxy and certificate variables
 * are set through an EnvGuard, and each fixture first unsets them so only what a case sets decides
 * the route or the trust. Failures are expected as status 0, and the cancelled flag and the
 * failure field tell the kinds apart.
 */
#include "net/HttpClient.h"

#include <gtest/gtest.h>

#include <httplib.h>
#include <zlib.h>

#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <optional>
#include <chrono>
#include <thread>

#include "support/EnvGuard.h"
#include "support/FakeConnectProxy.h"
#include "support/FakeHttpServer.h"
#include "support/Gzip.h"
#include "support/LoopbackListener.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"
#include "support/TestTlsServer.h"

namespace deze {
namespace {

using test::FakeHttpServer;
using test::FakeReply;

// A request with every field but the URL left at its default; as
// ARedirectNotFollowedKeepsItsOwnAnswer shows, that default does not follow redirects.
HttpResponse get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  return httpPerform(request);
}

using TlsServer = test::TestTlsServer;

// Window bits of 15 + 16 select the gzip wrapper rather than zlib's. The output is sized from
// deflateBound plus slack, so the single Z_FINISH call can finish. It is then cut to total_out.
std::string gzip(const std::string& text) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Method, query string, custom headers and body must reach the server unchanged, and the reply's
// Content-Type must be surfaced on the response.
TEST(HttpClientTest, PostsBodyAndHeaders) {
  FakeHttpServer fake;
  fake.on("POST", "/echo", FakeReply::json(201, {{"ok", true}}));
  HttpRequest request;
  request.method = "POST";
  request.url = fake.baseUrl() + "/echo?x=1";
  request.headers = {"Content-Type: application/json", "X-Agent-Key: k"};
  request.body = R"({"a":1})";
  const HttpResponse response = httpPerform(request);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, R"({"ok":true})");
  EXPECT_EQ(response.contentType, "application/json");
  const auto recorded = fake.requestsTo("/echo");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].body, R"({"a":1})");
  EXPECT_EQ(recorded[0].header("X-Agent-Key"), "k");
  EXPECT_EQ(recorded[0].query, "x=1");
}

// A 204 with no body and a HEAD answer must both succeed with an empty error. The HEAD reply
// declares a body through its route, so the client must not wait for bytes that never come.
TEST(HttpClientTest, AnswersWithoutABodyKeepTheirStatus) {
  FakeHttpServer fake;
  fake.on("POST", "/none", FakeReply::text(204, ""));
  fake.on("HEAD", "/page", FakeReply::text(200, "page", "text/html"));
  HttpRequest request;
  request.method = "POST";
  request.url = fake.baseUrl() + "/none";
  request.body = "{}";
  const HttpResponse empty = httpPerform(request);
  EXPECT_EQ(empty.status, 204) << empty.error;
  EXPECT_TRUE(empty.error.empty());
  request.method = "HEAD";
  request.url = fake.baseUrl() + "/page";
  // The request object is reused, so the optional body must be reset for the HEAD to carry none.
  request.body.reset();
  const HttpResponse head = httpPerform(request);
  EXPECT_EQ(head.status, 200) << head.error;
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.contentType, "text/html");
}

// A redirect carrying a page of its own, as real servers send one.
FakeReply redirectWithBody(const std::string& location, int status) {
  // Keeps the redirect's status and Location but adds an HTML page, so a leak of any hop's page
  // into the final body shows up.
  FakeReply reply = FakeReply::redirect(location, status);
  reply.body = "<html><body>" + std::to_string(status) + " moved: see " + location + "</body></html>";
  reply.contentType = "text/html";
  return reply;
}

TEST(HttpClientTest, OnlyTheFinalAnswersBodyReachesTheCaller) {
  FakeHttpServer fake;
  std::string image(65536, '\0');
  // Byte i is i * 7 modulo 256, so the image holds zero bytes and every other value. A body cut at
  // a NUL, or mixed with a redirect page, cannot match.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  image.replace(0, 8, "\x89PNG\r\n\x1a\n");
  fake.on("GET", "/image", FakeReply::text(200, image, "image/png"));
  for (int status : {301, 302, 303, 307, 308}) {
    // Each redirect status points straight at the image, and each hop carries its own HTML page.
    fake.on("GET", "/hop" + std::to_string(status), redirectWithBody("/image", status));
  }
  // A chain of ten hops, each with a page of its own.
  for (int hop = 1; hop < 10; ++hop) {
    fake.on("GET", "/chain" + std::to_string(hop), redirectWithBody("/chain" + std::to_string(hop + 1), 302));
  }
  // Starting at /chain1, the client follows ten redirects before the image, so this passes only if
  // the redirect limit allows at least ten hops.
  fake.on("GET", "/chain10", redirectWithBody("/image", 302));

  struct Case {
    std::string path;
    bool streamed;  // through onData instead of collected
  };
  std::vector<Case> cases;
  // Each start path runs twice, once collected into response.body and once streamed through
  // onData, because redirect pages must be dropped on both routes.
  for (const char* path : {"/hop301", "/hop302", "/hop303", "/hop307", "/hop308", "/chain1"}) {
    cases.push_back({path, false});
    cases.push_back({path, true});
  }
  for (const Case& c : cases) {
    const std::string label = c.path + (c.streamed ? " streamed" : " collected");
    HttpRequest request;
    request.url = fake.baseUrl() + c.path;
    request.followRedirects = true;
    std::string streamed;
    if (c.streamed) {
      request.onData = [&streamed](std::string_view data) {
        streamed.append(data);
        return true;
      };
    }
    const HttpResponse response = httpPerform(request);
    EXPECT_EQ(response.status, 200) << label << ": " << response.error;
    EXPECT_EQ(response.contentType, "image/png") << label;
    // effectiveUrl must name the URL of the final answer after every hop, not the one requested.
    EXPECT_EQ(response.effectiveUrl, fake.baseUrl() + "/image") << label;
    const std::string& body = c.streamed ? streamed : response.body;
    EXPECT_EQ(body.size(), image.size()) << label;
    // Compared with == rather than EXPECT_EQ, so a failure prints only the first 24 bytes instead
    // of 64 KiB of binary.
    EXPECT_TRUE(body == image) << label << " starts with " << body.substr(0, 24);
  }
}

// With redirects not followed, the 302 and its own page come back as the answer, and the target is
// never requested.
TEST(HttpClientTest, ARedirectNotFollowedKeepsItsOwnAnswer) {
  FakeHttpServer fake;
  fake.on("GET", "/old", redirectWithBody("/new", 302));
  fake.on("GET", "/new", FakeReply::text(200, "moved here"));
  // Without a Location there is nothing to follow: the answer is the final one.
  FakeReply nowhere = FakeReply::text(302, "no target given", "text/plain");
  fake.on("GET", "/nowhere", nowhere);
  HttpRequest request;
  request.url = fake.baseUrl() + "/old";
  const HttpResponse kept = httpPerform(request);
  EXPECT_EQ(kept.status, 302);
  EXPECT_EQ(kept.body, "<html><body>302 moved: see /new</body></html>");
  EXPECT_TRUE(fake.requestsTo("/new").empty());

  // Even with following on, the Location-less 302 is returned as a success with its own body, not
  // as an error.
  request.followRedirects = true;
  request.url = fake.baseUrl() + "/nowhere";
  const HttpResponse unfollowed = httpPerform(request);
  EXPECT_EQ(unfollowed.status, 302) << unfollowed.error;
  EXPECT_EQ(unfollowed.body, "no target given");
}

// A Location with a non-HTTP scheme must fail with an error and status 0, and so must a URL that
// names that scheme directly. The body check makes sure no local file content reaches the caller.
TEST(HttpClientTest, RedirectToAnotherSchemeIsRefused) {
  FakeHttpServer fake;
  fake.on("GET", "/file", FakeReply::redirect("file:///etc/passwd"));
  HttpRequest request;
  request.url = fake.baseUrl() + "/file";
  request.followRedirects = true;
  const HttpResponse response = httpPerform(request);
  EXPECT_EQ(response.status, 0);
  EXPECT_FALSE(response.error.empty());
  EXPECT_EQ(response.body.find("root:"), std::string::npos);

  request.url = "file:///etc/passwd";
  EXPECT_EQ(httpPerform(request).status, 0);
}

TEST(HttpClientTest, FailuresGiveStatusZero) {
  HttpRequest request;
  // unusedPort names a port with no listener, so the connect is refused at once. The exact error
  // wording is checked, host and port included.
  const std::string nobody = "127.0.0.1:" + std::to_string(FakeHttpServer::unusedPort());
  request.url = "http://" + nobody + "/";
  const HttpResponse refused = httpPerform(request);
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.error, "Could not connect to the server at " + nobody + " (name not found or connection refused)");
  // result() is the plain form of the response and must carry the same cause text.
  EXPECT_EQ(refused.result().error, refused.error) << "the cause reaches callers of the plain result";

  FakeHttpServer fake;
  FakeReply cut = FakeReply::text(200, "0123456789");
  // The server announces ten bytes but sends only "0123". The partial bytes stay in body, yet
  // status is 0 because the answer is incomplete.
  cut.cutAfter = 4;
  fake.on("GET", "/cut", cut);
  request.url = fake.baseUrl() + "/cut";
  const HttpResponse partial = httpPerform(request);
  EXPECT_EQ(partial.status, 0);
  EXPECT_EQ(partial.body, "0123");
  // A dropped connection is told in plain words, not in libcurl's terms.
  EXPECT_EQ(partial.error, "The connection to the server at 127.0.0.1:" + std::to_string(fake.port()) +
                               " was closed before the whole answer arrived");
}

TEST(HttpClientTest, HeaderInjectionIsRefusedBeforeSending) {
  FakeHttpServer fake;
  HttpRequest request;
  request.url = fake.baseUrl() + "/x";
  for (std::string bad :
       {std::string("X-Key: a\r\nX-Evil: 1"), std::string("X-Key: a\nb"), std::string("X-Key: a\0b", 11)}) {
    request.headers = {bad};
    EXPECT_EQ(httpPerform(request).status, 0);
  }
  // None of the bad headers may produce a request at the server, so the refusal happens before
  // connecting.
  EXPECT_EQ(fake.requestCount(), 0u);
}

// Three handlers on one request: returning true takes every chunk, returning false stops the
// transfer as cancelled, and a throwing handler ends it with the exception's message as the error.
TEST(HttpClientTest, StreamsChunksAndStopsWhenAsked) {
  FakeHttpServer fake;
  FakeReply slow = FakeReply::stream({"a", "b", "c", "d"});
  // The 50 ms gap makes each chunk arrive in its own onData call, so the stop in the second
  // handler falls between chunks.
  slow.chunkDelay = std::chrono::milliseconds(50);
  fake.on("GET", "/s", slow);

  HttpRequest request;
  request.url = fake.baseUrl() + "/s";
  std::string seen;
  request.onData = [&](std::string_view data) {
    seen.append(data);
    return true;
  };
  EXPECT_EQ(httpPerform(request).status, 200);
  EXPECT_EQ(seen, "abcd");

  seen.clear();
  request.onData = [&](std::string_view data) {
    seen.append(data);
    // After "a" the size is 1 and the handler returns true. After "b" it is 2 and returns false,
    // so "ab" is all that is seen and "c" and "d" are never delivered.
    return seen.size() < 2;
  };
  const HttpResponse stopped = httpPerform(request);
  EXPECT_TRUE(stopped.cancelled);
  EXPECT_EQ(seen, "ab");

  // httpPerform is expected to return normally here, turning the handler's exception into the
  // error text.
  request.onData = [&](std::string_view) -> bool { throw std::runtime_error("handler broke"); };
  const HttpResponse thrown = httpPerform(request);
  EXPECT_EQ(thrown.status, 0);
  EXPECT_EQ(thrown.error, "handler broke");
}

// The server holds the answer for 20 s while another thread raises the flag after 200 ms. The
// request must end well inside 3 s, so the flag is watched while the client waits for the head.
TEST(HttpClientTest, CancelFlagEndsASlowTransferPromptly) {
  FakeHttpServer fake;
  FakeReply slow = FakeReply::text(200, "late");
  slow.delay = std::chrono::seconds(20);
  fake.on("GET", "/slow", slow);
  std::atomic<bool> cancel{false};
  HttpRequest request;
  request.url = fake.baseUrl() + "/slow";
  request.cancelFlag = &cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  const HttpResponse response = httpPerform(request);
  // Joined before the checks, so the thread never outlives the flag it writes.
  canceller.join();
  EXPECT_TRUE(response.cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// With keep-alive on, ten requests alternating GET and POST must all travel over one connection.
// The leading close empties the pool, so the count starts from zero.
TEST(HttpClientTest, RequestsToOneServerShareAConnection) {
  closeIdleHttpConnections();
  test::FakeHttpServer fake(test::FakeServerOptions{.keepAlive = true});
  fake.on("POST", "/turn", FakeReply::json(200, {{"ok", true}}));
  fake.on("GET", "/page", FakeReply::text(200, "page"));
  for (int i = 0; i < 10; ++i) {
    HttpRequest request;
    // Odd i sends a POST with a body to /turn, even i a GET to /page, so reuse is checked across
    // methods.
    request.method = i % 2 ? "POST" : "GET";
    request.url = fake.baseUrl() + (i % 2 ? "/turn" : "/page");
    if (i % 2) request.body = "{}";
    const HttpResponse response = httpPerform(request);
    ASSERT_EQ(response.status, 200) << response.error;
  }
  EXPECT_EQ(fake.requestCount(), 10u);
  EXPECT_EQ(fake.connectionCount(), 1u);
}

TEST(HttpClientTest, AConnectionTheServerClosedIsOpenedAgain) {
  closeIdleHttpConnections();
  test::FakeHttpServer fake(test::FakeServerOptions{.keepAlive = true});
  FakeReply closing = FakeReply::text(200, "bye");
  // Every reply closes its connection, so each of the three requests must notice the closed kept
  // connection and open a new one without reporting an error.
  closing.closeAfterReply = true;
  fake.on("GET", "/closing", closing);
  for (int i = 0; i < 3; ++i) {
    HttpRequest request;
    request.url = fake.baseUrl() + "/closing";
    const HttpResponse response = httpPerform(request);
    EXPECT_EQ(response.status, 200) << response.error;
    EXPECT_EQ(response.body, "bye");
    EXPECT_TRUE(response.error.empty()) << response.error;
  }
  EXPECT_EQ(fake.connectionCount(), 3u);
}

// Reads one request (its head and a Content-Length body) from `pending` and the
// connection; its method, or "" when the peer closed or the test ends first.
std::string readRequest(int fd, std::string& pending, const std::atomic<bool>& stopping) {
  // Loops until pending holds a whole head plus Content-Length bytes of body. Anything past that
  // stays in pending for the next call, so a second request sent right behind the first is not
  // lost.
  for (;;) {
    const std::size_t headEnd = pending.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      std::string head = pending.substr(0, headEnd);
      // The head is lowercased so the header name matches in any case. Searching for
      // "\r\ncontent-length:" skips the request line, and 17 is that string's length, so stoul
      // starts at the value and skips its leading space ("Content-Length: 7" gives 7).
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::size_t at = head.find("\r\ncontent-length:");
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
      if (pending.size() >= headEnd + 4 + length) {
        // The method is everything before the first space of the request line.
        const std::string method = pending.substr(0, pending.find(' '));
        pending.erase(0, headEnd + 4 + length);
        return method;
      }
    }
    // Returns "" when the test is stopping, when the peer closes (recv returns 0) or when recv
    // fails.
    if (!test::waitReadable(fd, stopping)) return "";
    char buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return "";
    pending.append(buffer, static_cast<std::size_t>(got));
  }
}

// For HEAD the Content-Length still states the size of the body that is left out, as HTTP
// requires. Connection: close is added only when asked.
std::string okAnswer(const std::string& method, const std::string& body, bool closing) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         (closing ? "Connection: close\r\n" : "") + "\r\n" + (method == "HEAD" ? "" : body);
}

// A server whose first connection answers one request, reads the next and closes
// without answering it (a kept connection lost at the worst moment); every later
// connection answers one request and closes.
class LosesTheSecondRequest {
 public:
  LosesTheSecondRequest()
      : listener_([this](UniqueFd connection, const std::atomic<bool>& stopping) {
          // The listener calls this lambda for each connection. The atomic post-increment lets
          // exactly one connection see 0 and take the first role.
          const bool first = connections_++ == 0;
          std::string pending;
          const std::string method = readRequest(connection.get(), pending, stopping);
          if (method.empty()) return;
          ++requests_;
          // The first answer has no Connection: close, inviting the client to keep the connection.
          // Later answers close it.
          test::sendAll(connection.get(), okAnswer(method, first ? "first" : "again", !first));
          // On the first connection the next request is read and counted, then the handler returns
          // and the connection closes unanswered. So requests_ counts everything that arrived,
          // answered or not.
          if (first && !readRequest(connection.get(), pending, stopping).empty()) ++requests_;
        }) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/"; }
  int requests() const { return requests_.load(); }
  int connections() const { return connections_.load(); }

 private:
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  // Members are destroyed in reverse order, so the listener goes first and the counters outlive
  // any handler still running.
  test::LoopbackListener listener_;  // last: its threads end before the counters go
};

// The first request succeeds and leaves a kept connection, and the second is lost on it. GET and
// HEAD must be resent on a new connection, giving 3 requests on 2 connections. POST, DELETE and
// PUT must fail as NotResent with 2 requests, even without a body.
TEST(HttpClientTest, OnlyARepeatableRequestIsSentAgainWhenAKeptConnectionCloses) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    bool repeatable;
  };
  const Case cases[] = {
      {"GET", std::nullopt, true},  {"HEAD", std::nullopt, true}, {"POST", R"({"turn":1})", false},
      {"POST", std::nullopt, false}, {"DELETE", std::nullopt, false}, {"PUT", "data", false},
  };
  for (const Case& c : cases) {
    // Each case starts with no kept connection, so its first request opens connection one of its
    // own server.
    closeIdleHttpConnections();
    LosesTheSecondRequest server;
    HttpRequest request;
    request.method = c.method;
    request.url = server.url();
    request.body = c.body;
    // Bounds each case if the client ever waits on the lost answer instead of giving up.
    request.timeoutSeconds = 10;
    const HttpResponse first = httpPerform(request);
    ASSERT_EQ(first.status, 200) << c.method << ": " << first.error;
    const HttpResponse second = httpPerform(request);
    if (c.repeatable) {
      EXPECT_EQ(second.status, 200) << c.method << ": " << second.error;
      EXPECT_EQ(second.body, c.method == "HEAD" ? "" : "again") << c.method;
      EXPECT_EQ(server.requests(), 3) << c.method;
      EXPECT_EQ(server.connections(), 2) << c.method;
    } else {
      EXPECT_EQ(second.status, 0) << c.method;
      EXPECT_EQ(second.failure, HttpFailure::NotResent) << c.method << ": " << second.error;
      EXPECT_FALSE(second.cancelled) << c.method;
      // A new connection may have been opened for it; nothing was sent on it.
      EXPECT_EQ(server.requests(), 2) << c.method << " was sent again";
    }
  }
  closeIdleHttpConnections();
}

// The flag is raised inside onData after the first chunk, while the server sleeps 20 s before the
// next. The request must end within 3 s, with status 0.
TEST(HttpClientTest, CancelFlagEndsAnIdleStream) {
  FakeHttpServer fake;
  FakeReply idle = FakeReply::stream({"first", "never"});
  idle.chunkDelay = std::chrono::seconds(20);
  fake.on("GET", "/idle", idle);
  std::atomic<bool> cancel{false};
  std::string seen;
  HttpRequest request;
  request.url = fake.baseUrl() + "/idle";
  request.cancelFlag = &cancel;
  request.onData = [&](std::string_view data) {
    seen.append(data);
    cancel = true;  // raised while the server then stays silent
    return true;
  };
  const auto start = std::chrono::steady_clock::now();
  const HttpResponse response = httpPerform(request);
  EXPECT_TRUE(response.cancelled);
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(seen, "first");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));  // not the 20 s
}

// /silent holds the head for 20 s, and /trickle sends eight chunks 400 ms apart (3.2 s in all).
// Both must fail after about 1 s with the same message, so the time-out bounds the whole request,
// not only a silence between bytes.
TEST(HttpClientTest, TheTotalTimeOutEndsSilentAndSlowAnswers) {
  FakeHttpServer fake;
  FakeReply silent = FakeReply::text(200, "late");
  silent.delay = std::chrono::seconds(20);
  fake.on("GET", "/silent", silent);
  FakeReply trickle = FakeReply::stream({"a", "b", "c", "d", "e", "f", "g", "h"});
  trickle.chunkDelay = std::chrono::milliseconds(400);
  fake.on("GET", "/trickle", trickle);
  for (const char* path : {"/silent", "/trickle"}) {
    HttpRequest request;
    request.url = fake.baseUrl() + path;
    request.timeoutSeconds = 1;
    const auto start = std::chrono::steady_clock::now();
    const HttpResponse response = httpPerform(request);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(response.status, 0) << path;
    EXPECT_FALSE(response.cancelled) << path;
    EXPECT_EQ(response.error, "No complete answer from the server at 127.0.0.1:" + std::to_string(fake.port()) +
                                  " within the time-out of 1 seconds")
        << path;
    // The 900 ms floor keeps an early, unrelated failure from passing as a time-out.
    EXPECT_GE(took, std::chrono::milliseconds(900)) << path;
    EXPECT_LT(took, std::chrono::seconds(5)) << path;  // not the 20 s or 3.2 s of the answer
  }
}

// Without decodeContent the client sends no Accept-Encoding and passes the gzip bytes through.
// With it, gzip is advertised and the body is inflated back to the 5000 letters.
TEST(HttpClientTest, ContentEncodingIsDecodedOnlyWhenAsked) {
  FakeHttpServer fake;
  const std::string text(5000, 'z');
  const std::string packedText = gzip(text);
  FakeReply packed = FakeReply::text(200, packedText, "text/plain");
  packed.headers = {{"Content-Encoding", "gzip"}};
  fake.on("GET", "/packed", packed);
  HttpRequest request;
  request.url = fake.baseUrl() + "/packed";
  // Unasked (the servers of the model stream plain text): the body arrives as sent.
  const HttpResponse raw = httpPerform(request);
  EXPECT_EQ(raw.status, 200) << raw.error;
  EXPECT_EQ(raw.body, packedText);
  // at(0) and at(1) are the recorded requests in the order they arrived: undecoded first, then
  // decoded.
  EXPECT_FALSE(fake.requestsTo("/packed").at(0).hasHeader("Accept-Encoding"));
  request.decodeContent = true;
  const HttpResponse decoded = httpPerform(request);
  EXPECT_EQ(decoded.status, 200) << decoded.error;
  EXPECT_EQ(decoded.body, text);
  EXPECT_NE(fake.requestsTo("/packed").at(1).header("Accept-Encoding").find("gzip"), std::string::npos);
}

// A little gzip that inflates to 256 MiB: the caller's limit stops the decoding.
TEST(HttpClientTest, DecodingIsBoundedByTheCallersLimit) {
  FakeHttpServer fake;
  // 1 << 28 bytes of zeros is 256 MiB once inflated, while the compressed body stays small.
  const std::string bomb = test::gzipOfZeros(std::size_t{1} << 28);
  FakeReply packed = FakeReply::text(200, bomb, "text/plain");
  packed.headers = {{"Content-Encoding", "gzip"}};
  fake.on("GET", "/bomb", packed);

  // The handler returns false on the first call that brings the total to 256 KiB or more. The
  // check then allows under 1 MiB past the limit, so inflating must stop with the chunk that
  // crossed it.
  constexpr std::size_t kLimit = 256 * 1024;
  std::size_t seen = 0;
  HttpRequest request;
  request.url = fake.baseUrl() + "/bomb";
  request.decodeContent = true;
  request.onData = [&](std::string_view bytes) {
    seen += bytes.size();
    return seen < kLimit;
  };
  const HttpResponse response = httpPerform(request);
  EXPECT_EQ(response.status, 0);
  EXPECT_TRUE(response.cancelled);
  EXPECT_LT(seen, kLimit + 1024 * 1024) << "decoding went on past the limit";
}

TEST(HttpClientTest, RedirectsKeepCredentialsForTheirOwnServer) {
  FakeHttpServer first;
  FakeHttpServer second;
  first.on("GET", "/same", FakeReply::redirect("/here"));
  first.on("GET", "/here", FakeReply::text(200, "same"));
  first.on("GET", "/away", FakeReply::redirect(second.baseUrl() + "/there"));
  second.on("GET", "/there", FakeReply::text(200, "away"));
  first.on("POST", "/form", FakeReply::redirect("/done", 303));
  first.on("GET", "/done", FakeReply::text(200, "done"));
  HttpRequest request;
  request.headers = {"Authorization: Bearer secret", "X-Trace: 1"};
  request.followRedirects = true;
  request.url = first.baseUrl() + "/same";
  EXPECT_EQ(httpPerform(request).body, "same");
  EXPECT_EQ(first.requestsTo("/here").at(0).header("Authorization"), "Bearer secret");
  request.url = first.baseUrl() + "/away";
  EXPECT_EQ(httpPerform(request).body, "away");
  const auto elsewhere = second.requestsTo("/there").at(0);
  EXPECT_FALSE(elsewhere.hasHeader("Authorization"));
  EXPECT_EQ(elsewhere.header("X-Trace"), "1");
  // A 303 answer to a POST is fetched with GET and without the body.
  request.method = "POST";
  request.body = "a=1";
  request.url = first.baseUrl() + "/form";
  EXPECT_EQ(httpPerform(request).body, "done");
  // The 303 target is fetched as a GET, and the recorded empty body shows the POST data was not
  // sent again.
  EXPECT_EQ(first.requestsTo("/done").at(0).body, "");
}

// Clears proxy variables and both certificate store variables, so only what a case sets decides
// which issuer is trusted.
class HttpClientTls : public test::TempDirTest {
 protected:
  void SetUp() override {
    env.unsetProxyVariables();
    env.unset("SSL_CERT_FILE");
    env.unset("SSL_CERT_DIR");
    closeIdleHttpConnections();
  }
  void TearDown() override { closeIdleHttpConnections(); }
  test::EnvGuard env;
};

// Each case runs twice, with the test CA given as a file through SSL_CERT_FILE and as a directory
// through SSL_CERT_DIR. Every rejection must be a Tls failure with the certificate message prefix
// and no body.
TEST_F(HttpClientTls, CertificatesAreCheckedForIssuerAndHostName) {
  struct Case {
    const char* names;  // the server certificate's subject alternative names
    const char* host;   // as the URL names the server
    bool trustCa;       // the test CA is passed to the client
    bool accepted;
    const char* commonName = "test server";
  };
  const Case cases[] = {
      {"IP:127.0.0.1,DNS:localhost", "127.0.0.1", true, true},
      {"IP:127.0.0.1,DNS:localhost", "localhost", true, true},
      {"IP:127.0.0.1,DNS:localhost", "127.0.0.1", false, false},  // unknown issuer
      {"DNS:elsewhere.test", "127.0.0.1", true, false},           // issued for another host
      {"DNS:elsewhere.test", "localhost", true, false},
      // The Common Name is not looked at once subject alternative names are present.
      {"DNS:elsewhere.test", "localhost", true, false, "localhost"},
      {"DNS:elsewhere.test", "127.0.0.1", true, false, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    const TlsServer server(tmp.path(), c.names, c.commonName);
    for (const char* store : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      env.unset("SSL_CERT_FILE");
      env.unset("SSL_CERT_DIR");
      if (c.trustCa) {
        env.set(store, store == std::string("SSL_CERT_FILE") ? server.caFile() : server.certificates().caDir);
      }
      // Emptying the pool before each attempt forces a fresh handshake, so a connection verified
      // under an earlier trust setting is never reused.
      closeIdleHttpConnections();
      const HttpResponse response = get(server.url(c.host));
      const std::string label = std::string(c.names) + " as " + c.host +
                                (c.trustCa ? std::string(" with CA in ") + store : " without CA");
      if (c.accepted) {
        EXPECT_EQ(response.status, 200) << label << ": " << response.error;
        EXPECT_EQ(response.body, "hi") << label;
      } else {
        EXPECT_EQ(response.status, 0) << label;
        EXPECT_EQ(response.failure, HttpFailure::Tls) << label;
        EXPECT_EQ(response.error.rfind("The certificate of the server at ", 0), 0u)
            << label << ": " << response.error;
        EXPECT_EQ(response.body, "") << label;
      }
    }
    closeIdleHttpConnections();
  }
}

// For each variable name, https must go through the proxy as a tunnel. The proxy must see exactly
// one request, a CONNECT naming the server's host and port, and the answer must still arrive.
TEST_F(HttpClientTls, HttpsGoesThroughTheProxyAsATunnel) {
  const TlsServer server(tmp.path(), "IP:127.0.0.1,DNS:localhost");
  env.set("SSL_CERT_FILE", server.caFile());
  for (const char* variable : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY"}) {
    test::FakeConnectProxy proxy;
    env.set(variable, proxy.url());
    const HttpResponse response = get(server.url());
    EXPECT_EQ(response.status, 200) << variable << ": " << response.error;
    EXPECT_EQ(response.body, "hi") << variable;
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u) << variable;
    EXPECT_EQ(seen[0].requestLine, "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1");
    // Unset before the next name, so only one proxy variable is set at a time and its effect is
    // measured alone.
    env.unset(variable);
    closeIdleHttpConnections();
  }
}

// Whether a request was proxied is read from the proxy's request log; the origin answers the same
// either way.
class HttpClientProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unsetProxyVariables();
    closeIdleHttpConnections();
    fake.on("GET", "/x", FakeReply::text(200, "direct or proxied"));
  }
  void TearDown() override { closeIdleHttpConnections(); }
  test::EnvGuard env;
  FakeHttpServer fake;
  test::FakeConnectProxy proxy;
};

TEST_F(HttpClientProxy, TheProxyVariablesChooseTheWay) {
  const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    std::vector<std::pair<const char*, std::string>> variables;
    bool proxied;
  };
  const std::vector<Case> cases = {
      {{{"http_proxy", proxy.url()}}, true},
      {{{"http_proxy", proxyAddress}}, true},  // without a scheme
      {{{"all_proxy", proxy.url()}}, true},
      {{{"https_proxy", proxy.url()}}, false},  // for https only
      // Upper case is not read for http: CGI programs put a request's Proxy header there.
      {{{"HTTP_PROXY", proxy.url()}}, false},
      {{{"http_proxy", proxy.url()}, {"no_proxy", "127.0.0.1"}}, false},
      {{{"http_proxy", proxy.url()}, {"NO_PROXY", "localhost, 127.0.0.1"}}, false},
      {{{"http_proxy", proxy.url()}, {"no_proxy", "*"}}, false},
      {{{"http_proxy", proxy.url()}, {"no_proxy", "example.com,.0.1"}}, true},
      {{{"http_proxy", proxy.url()}, {"no_proxy", "10.0.0.0/8 127.0.0.0/8"}}, false},  // an address range
      {{{"http_proxy", proxy.url()}, {"no_proxy", "127.0.0.2/32,[::1]"}}, true},
  };
  // proxy.requests() grows across cases, so the expected count is the running total plus one for a
  // proxied case.
  std::size_t proxiedSoFar = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (const auto& [name, value] : cases[i].variables) env.set(name, value);
    const HttpResponse response = get(fake.baseUrl() + "/x?q=1");
    EXPECT_EQ(response.status, 200) << "case " << i << ": " << response.error;
    EXPECT_EQ(response.body, "direct or proxied") << "case " << i;
    const auto seen = proxy.requests();
    EXPECT_EQ(seen.size(), proxiedSoFar + (cases[i].proxied ? 1 : 0)) << "case " << i;
    if (cases[i].proxied && seen.size() > proxiedSoFar) {
      // A proxied plain-http request names the absolute URL, query included, in its request line.
      EXPECT_EQ(seen.back().requestLine, "GET " + fake.baseUrl() + "/x?q=1 HTTP/1.1") << "case " << i;
    }
    proxiedSoFar = seen.size();
    env.unsetProxyVariables();
    closeIdleHttpConnections();
  }
}

TEST_F(HttpClientProxy, ProxyCredentialsGoToTheProxy) {
  env.set("http_proxy", "http://user:pw@127.0.0.1:" + std::to_string(proxy.port()));
  EXPECT_EQ(get(fake.baseUrl() + "/x").status, 200);
  ASSERT_EQ(proxy.requests().size(), 1u);
  // The user and password in the proxy URL must reach the proxy as a Basic Proxy-Authorization
  // value.
  EXPECT_EQ(proxy.requests()[0].proxyAuthorization, "Basic dXNlcjpwdw==");
}

// A proxy setting with an unsupported scheme must fail with a message naming the scheme and the
// supported ones. The origin must get no request, so the client does not fall back to connecting
// directly.
TEST_F(HttpClientProxy, AProxyOfAnotherKindIsNotBypassed) {
  env.set("http_proxy", "socks4://127.0.0.1:" + std::to_string(proxy.port()));
  const HttpResponse response = get(fake.baseUrl() + "/x");
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(response.error,
            "The proxy setting names a socks4 proxy, which is not supported (http, https, socks5 and socks5h "
            "proxies are)");
  EXPECT_EQ(fake.requestCount(), 0u);
}

TEST(HttpClientTest, PercentEncoding) {
  // Unreserved characters pass through unchanged. Everything else, '/' included and each byte of a
  // multibyte UTF-8 character, becomes %XX in upper-case hex.
  EXPECT_EQ(percentEncode("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(percentEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percentEncode("\xC3\xA9"), "%C3%A9");
}

TEST(HttpClientTest, XaiBaseUrlSetting) {
  test::EnvGuard env;
  env.unset("XAI_BASE_URL");
  // An unset or empty variable gives the built-in default, and any other value is used exactly as
  // given.
  EXPECT_EQ(xaiBaseUrl(), "https://api.x.ai");
  env.set("XAI_BASE_URL", "");
  EXPECT_EQ(xaiBaseUrl(), "https://api.x.ai");
  env.set("XAI_BASE_URL", "http://127.0.0.1:9");
  EXPECT_EQ(xaiBaseUrl(), "http://127.0.0.1:9");
}

}  // namespace
}  // namespace deze
