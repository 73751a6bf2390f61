#include "core/HttpClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/EnvGuard.h"
#include "support/FakeHttpServer.h"

namespace deze {
namespace {

using test::FakeHttpServer;
using test::FakeReply;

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

TEST(HttpClientTest, RedirectsFollowedOnlyWhenAsked) {
  FakeHttpServer fake;
  fake.on("GET", "/old", FakeReply::redirect("/new"));
  fake.on("GET", "/new", FakeReply::text(200, "moved here"));
  HttpRequest request;
  request.url = fake.baseUrl() + "/old";
  EXPECT_EQ(httpPerform(request).status, 302);
  request.followRedirects = true;
  const HttpResponse followed = httpPerform(request);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "moved here");
  EXPECT_EQ(followed.effectiveUrl, fake.baseUrl() + "/new");
}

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
  request.url = "http://127.0.0.1:" + std::to_string(FakeHttpServer::unusedPort()) + "/";
  const HttpResponse refused = httpPerform(request);
  EXPECT_EQ(refused.status, 0);
  EXPECT_FALSE(refused.error.empty());

  FakeHttpServer fake;
  FakeReply cut = FakeReply::text(200, "0123456789");
  cut.cutAfter = 4;
  fake.on("GET", "/cut", cut);
  request.url = fake.baseUrl() + "/cut";
  const HttpResponse partial = httpPerform(request);
  EXPECT_EQ(partial.status, 0);
  EXPECT_EQ(partial.body, "0123");
  // A dropped connection is told in plain words, not in libcurl's terms.
  EXPECT_EQ(partial.error, "The connection was closed before the whole answer arrived");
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
  EXPECT_EQ(fake.requestCount(), 0u);
}

TEST(HttpClientTest, StreamsChunksAndStopsWhenAsked) {
  FakeHttpServer fake;
  FakeReply slow = FakeReply::stream({"a", "b", "c", "d"});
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
    return seen.size() < 2;
  };
  const HttpResponse stopped = httpPerform(request);
  EXPECT_TRUE(stopped.cancelled);
  EXPECT_EQ(seen, "ab");

  request.onData = [&](std::string_view) -> bool { throw std::runtime_error("handler broke"); };
  const HttpResponse thrown = httpPerform(request);
  EXPECT_EQ(thrown.status, 0);
  EXPECT_EQ(thrown.error, "handler broke");
}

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
  canceller.join();
  EXPECT_TRUE(response.cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(HttpClientTest, RequestsToOneServerShareAConnection) {
  closeIdleHttpConnections();
  test::FakeHttpServer fake(test::FakeServerOptions{.keepAlive = true});
  fake.on("POST", "/turn", FakeReply::json(200, {{"ok", true}}));
  fake.on("GET", "/page", FakeReply::text(200, "page"));
  for (int i = 0; i < 10; ++i) {
    HttpRequest request;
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

TEST(HttpClientTest, PercentEncoding) {
  EXPECT_EQ(percentEncode("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(percentEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percentEncode("\xC3\xA9"), "%C3%A9");
}

TEST(HttpClientTest, XaiBaseUrlSetting) {
  test::EnvGuard env;
  env.unset("XAI_BASE_URL");
  EXPECT_EQ(xaiBaseUrl(), "https://api.x.ai");
  env.set("XAI_BASE_URL", "");
  EXPECT_EQ(xaiBaseUrl(), "https://api.x.ai");
  env.set("XAI_BASE_URL", "http://127.0.0.1:9");
  EXPECT_EQ(xaiBaseUrl(), "http://127.0.0.1:9");
}

}  // namespace
}  // namespace deze
