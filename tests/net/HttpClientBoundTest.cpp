// The bound every request keeps on its answer's body: the default for JSON answers, a
// bound of the caller's own, with and without onData, with decoding, and the start of
// the body that onBodyStart announces.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/HttpClient.h"
#include "support/EndlessAnswers.h"
#include "support/Eventually.h"
#include "support/FakeHttpServer.h"
#include "support/Gzip.h"

namespace deze {
namespace {

using test::EndlessAnswers;
using test::EndlessBody;

TEST(HttpClientBoundTest, AnEndlessAnswerStopsAtTheBoundWithACauseNamingIt) {
  EndlessAnswers endless(EndlessBody::LongString);
  struct Case {
    const char* label;
    std::uint64_t bound;  // 0: the default
    bool streamed;
    std::string words;
  };
  const Case cases[] = {
      {"the default, collected", 0, false, "is larger than 4 MiB; it was not read past that"},
      {"the default, streamed", 0, true, "is larger than 4 MiB"},
      {"a bound of the caller's", 100'000, false, "is larger than 100000 bytes"},
      {"a download's bound", std::uint64_t{24} << 20, true, "is larger than 24 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpRequest request;
    request.url = endless.baseUrl() + "/v1/anything";
    request.timeoutSeconds = 60;
    if (c.bound != 0) request.maxBodyBytes = c.bound;
    std::uint64_t streamed = 0;
    if (c.streamed) {
      request.onData = [&streamed](std::string_view piece) {
        streamed += piece.size();
        return true;
      };
    }
    const std::uint64_t sentBefore = endless.bytesSent();
    HttpResponse response = httpPerform(request);
    const std::uint64_t bound = c.bound != 0 ? c.bound : kDefaultMaxBodyBytes;
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(response.failure, HttpFailure::TooLarge);
    EXPECT_FALSE(response.cancelled);
    EXPECT_EQ(response.headStatus, 200);
    EXPECT_NE(response.error.find("The answer of the server at 127.0.0.1:" + std::to_string(endless.port())),
              std::string::npos)
        << response.error;
    EXPECT_NE(response.error.find(c.words), std::string::npos) << response.error;
    // Exactly the bound reaches the caller, and the transfer ends near it: what the
    // peer sent beyond is what the sockets' buffers held.
    EXPECT_EQ(c.streamed ? streamed : response.body.size(), bound);
    EXPECT_LT(endless.bytesSent() - sentBefore, bound + (std::uint64_t{16} << 20));
    const HttpResult result = std::move(response).result();
    EXPECT_EQ(failureCauseOf(result), result.error);
  }
}

TEST(HttpClientBoundTest, TheBoundCountsDecodedBytesAndRedirectBodies) {
  test::FakeHttpServer server;
  test::FakeReply packed = test::FakeReply::text(200, test::gzipOfZeros(std::size_t{64} << 20),
                                                 "application/octet-stream");
  packed.headers = {{"Content-Encoding", "gzip"}};
  server.on("GET", "/packed", packed);
  test::FakeReply hop = test::FakeReply::redirect("/packed", 302);
  hop.body = std::string(3000, 'r');
  server.on("GET", "/hop", hop);

  HttpRequest request;
  request.url = server.baseUrl() + "/packed";
  request.decodeContent = true;
  request.maxBodyBytes = std::uint64_t{1} << 20;
  const HttpResponse decoded = httpPerform(request);
  EXPECT_EQ(decoded.failure, HttpFailure::TooLarge) << decoded.error;
  EXPECT_EQ(decoded.body.size(), std::size_t{1} << 20);
  EXPECT_NE(decoded.error.find("larger than 1 MiB"), std::string::npos) << decoded.error;

  // A followed redirect's body is dropped, but counted against its own hop's bound.
  request.url = server.baseUrl() + "/hop";
  request.followRedirects = true;
  request.decodeContent = false;
  request.maxBodyBytes = 1000;
  const HttpResponse hopped = httpPerform(request);
  EXPECT_EQ(hopped.failure, HttpFailure::TooLarge) << hopped.error;
  request.maxBodyBytes = 4000;
  request.url = server.baseUrl() + "/hop";
  server.on("GET", "/packed", test::FakeReply::text(200, "landed"));
  const HttpResponse landed = httpPerform(request);
  EXPECT_EQ(landed.status, 200) << landed.error;
  EXPECT_EQ(landed.body, "landed");
}

TEST(HttpClientBoundTest, OnBodyStartTellsTheFinalHeadBeforeTheFirstPiece) {
  test::FakeHttpServer server;
  server.on("GET", "/page", test::FakeReply::text(404, "gone", "text/html; charset=ISO-8859-1"));
  server.on("GET", "/hop", test::FakeReply::redirect("/page", 302));
  server.on("GET", "/empty", test::FakeReply::text(200, ""));
  HttpRequest request;
  request.url = server.baseUrl() + "/hop";
  request.followRedirects = true;
  std::vector<std::string> seen;
  request.onBodyStart = [&seen](std::int64_t status, const std::string& contentType) {
    seen.push_back(std::to_string(status) + " " + contentType);
  };
  request.onData = [&seen](std::string_view piece) {
    seen.emplace_back(piece);
    return true;
  };
  EXPECT_EQ(httpPerform(request).status, 404);
  EXPECT_EQ(seen, (std::vector<std::string>{"404 text/html; charset=ISO-8859-1", "gone"}));

  seen.clear();
  request.url = server.baseUrl() + "/empty";
  EXPECT_EQ(httpPerform(request).status, 200);
  EXPECT_TRUE(seen.empty()) << "an empty body has no start";

  request.url = server.baseUrl() + "/page";
  request.onBodyStart = [](std::int64_t, const std::string&) { throw std::runtime_error("no thanks"); };
  const HttpResponse thrown = httpPerform(request);
  EXPECT_EQ(thrown.failure, HttpFailure::Cancelled);
  EXPECT_EQ(thrown.error, "no thanks");
}

TEST(HttpClientBoundTest, TheStopFlagEndsAnEndlessAnswer) {
  EndlessAnswers endless(EndlessBody::Brackets);
  std::atomic<bool> stop{false};
  HttpRequest request;
  request.url = endless.baseUrl() + "/stream";
  request.timeoutSeconds = 0;
  request.maxBodyBytes = std::uint64_t{1} << 40;
  request.onData = [](std::string_view) { return true; };
  request.cancelFlag = &stop;
  std::thread stopper([&] {
    test::eventually([&] { return endless.bytesSent() > (1u << 20); }, std::chrono::seconds(20));
    stop = true;
  });
  const HttpResponse response = httpPerform(request);
  stopper.join();
  EXPECT_EQ(response.failure, HttpFailure::Cancelled);
  EXPECT_TRUE(response.cancelled);
}

TEST(HttpClientBoundTest, ByteSizesAreWrittenInTheLargestWholeUnit) {
  EXPECT_EQ(byteSizeText(std::uint64_t{4} << 20), "4 MiB");
  EXPECT_EQ(byteSizeText(std::uint64_t{2} << 30), "2 GiB");
  EXPECT_EQ(byteSizeText(3072), "3 KiB");
  EXPECT_EQ(byteSizeText(1000), "1000 bytes");
  EXPECT_EQ(byteSizeText(0), "0 bytes");
}

}  // namespace
}  // namespace deze
