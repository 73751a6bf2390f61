/*
 * Tests the media helpers: base64 encoding, downloading a URL into a new file with a byte bound
 * and an optional stop flag, the exact error text of each failed download, naming of saved media,
 * and polling of a video job. The fixture points the service base URL at a fake HTTP server in an
 * isolated home inside a temporary folder, and the fake media helper scripts files and job states
 * on that server. Every download goes through the fixture's helper, which opens the target's
 * parent folder and hands it to downloadToFile with the bare file name, plus the full path for
 * messages.
 */
#include "executor/MediaSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "files/UniqueFd.h"
#include "guard/StateFolderGuard.h"
#include "net/HttpClient.h"
#include "support/EnvGuard.h"
#include "support/FakeConnectProxy.h"
#include "support/FakeXaiMedia.h"
#include "support/IsolatedHome.h"
#include "support/RealProxy.h"
#include "support/StopAfter.h"
#include "support/TempDir.h"

namespace deze {
namespace {

using test::FakeReply;
using test::FakeXaiMedia;

// Each input length modulo 3 is covered: a remainder of 0 needs no padding, 1 gives "==", 2 gives
// "=". For example, 5 bytes are one group of 3 and one of 2, so 4 + 4 characters ending in a
// single "=".
TEST(MediaBase64Test, EncodesEveryLastGroupLength) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"abcd", "YWJjZA=="},                                  // 4 bytes: 8 characters ending in "=="
      {"abcde", "YWJjZGU="},                                 // 5 bytes: 8 characters ending in "="
      {"abcdef", "YWJjZGVm"},                                // 6 bytes: no padding
      {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},  // high bytes and both last symbols
  };
  // The input size identifies the failing case, since some inputs hold bytes that do not print.
  for (const auto& c : cases) EXPECT_EQ(base64Encode(c.bytes), c.expected) << "input size " << c.bytes.size();
}

// A small bound, so that a body past it is cheap to send.
constexpr std::size_t kBound = 64 * 1024;

// Members are built in declaration order, so the server exists before the media helper that takes
// it by reference, and SetUp can read its base URL.
class MediaSupportTest : public test::TempDirTest {
 protected:
  // Polling questions go to the service base URL, so this sends them to the fake server.
  void SetUp() override { env.set("XAI_BASE_URL", server.baseUrl()); }

  // Downloads into the file at `path`, its folder opened here.
  static DownloadOutcome download(const std::string& url, const std::string& path, std::uint64_t maxBytes,
                                  const std::atomic<bool>* stopFlag = nullptr) {
    const std::filesystem::path target(path);
    // The folder is opened with O_PATH only as an anchor for creating the file by name; a missing
    // parent ends here with the folder named, and downloadToFile is never called.
    const UniqueFd folder(::open(target.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return {false, "no folder " + target.parent_path().string()};
    return downloadToFile(url, folder.get(), target.filename().string(), path, maxBytes, stopFlag);
  }

  // Opens the media folder below the temporary folder; a later test expects it at
  // uploads/reveruroz-media.
  MediaFolder mediaFolder() { return openMediaFolder(StateFolderGuard(), tmp.path()); }

  // Environment changes made through env stay with the test, and the home is a folder inside the
  // temporary folder.
  test::IsolatedHome env{tmp.file("home")};
  test::FakeXaiServer server;
  FakeXaiMedia media{server};
};

TEST_F(MediaSupportTest, DownloadSavesTheBodyOfASuccessfulAnswer) {
  const std::string bytes("\x89PNG\r\n\x1a\n\x00binary", 14);
  const std::string target = media.serveFile("/files/a.png", bytes);
  // A redirect with a page of its own, as real servers send one: only the file is saved.
  FakeReply moved = FakeReply::redirect(target);
  moved.body = "<html><body><h1>302 Found</h1><a href=\"" + target + "\">here</a></body></html>";
  moved.contentType = "text/html";
  server.on("GET", "/moved", moved);

  ASSERT_TRUE(download(target, tmp.file("direct.png"), kBound));
  EXPECT_EQ(tmp.read("direct.png"), bytes);
  ASSERT_TRUE(download(server.baseUrl() + "/moved", tmp.file("redirected.png"), kBound));
  EXPECT_EQ(tmp.read("redirected.png"), bytes);
  // A file of exactly the bound is kept.
  ASSERT_TRUE(download(target, tmp.file("exact.png"), bytes.size()));
  EXPECT_EQ(tmp.read("exact.png"), bytes);
}

TEST_F(MediaSupportTest, FailedDownloadSaysWhyAndLeavesNoFile) {
  FakeReply cut = FakeReply::text(200, std::string(4096, 'v'), "video/mp4");
  // The connection closes after 1000 of the 4096 announced bytes.
  cut.cutAfter = 1000;
  media.serveFile("/files/cut.mp4", cut);
  media.serveFile("/files/missing.png", FakeReply::text(404, "<html>not found</html>", "text/html"));
  media.serveFile("/files/broken.png", FakeReply::text(500, "oops"));
  // A redirect to a file URL must be refused with the same text as a file URL asked for directly.
  server.on("GET", "/to-file", FakeReply::redirect("file:///etc/hostname"));
  // A body that never ends, and one that announces its whole (too large) length.
  FakeReply endless = FakeReply::stream({std::string(16384, 'e')}, "image/png");
  // 2^40 chunks of 16 KiB never finish in practice, so only the bound can end this download.
  endless.repeatChunks = std::size_t{1} << 40;
  media.serveFile("/files/endless.png", endless);
  // One byte past the 64 KiB bound (65537 bytes), announced whole, so the failure can come before
  // any byte is stored.
  media.serveFile("/files/large.png", FakeReply::text(200, std::string(kBound + 1, 'l'), "image/png"));
  // No listener on this port, so connecting is refused.
  const int unused = test::FakeHttpServer::unusedPort();

  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {server.baseUrl() + "/files/cut.mp4", "The connection to the server at 127.0.0.1:" +
                                                std::to_string(server.port()) +
                                                " was closed before the whole answer arrived"},
      {server.baseUrl() + "/files/missing.png", "the server answered 404"},
      {server.baseUrl() + "/files/broken.png", "the server answered 500"},
      {server.baseUrl() + "/files/endless.png", "the file is larger than the limit of 64 KiB"},
      {server.baseUrl() + "/files/large.png", "the file is larger than the limit of 64 KiB"},
      {server.baseUrl() + "/to-file", "Only http and https URLs are supported, not file"},
      {"http://127.0.0.1:" + std::to_string(unused) + "/x.png",
       "Could not connect to the server at 127.0.0.1:" + std::to_string(unused) +
           " (name not found or connection refused)"},
      {"file:///etc/hostname", "Only http and https URLs are supported, not file"},
      {"ftp://127.0.0.1/x.png", "Only http and https URLs are supported, not ftp"},
  };
  // The same target name is reused for every case; a file left by one failure would make the next
  // case fail with "could not create" instead of its own error.
  for (const auto& c : cases) {
    const std::string target = tmp.file("out.bin");
    const DownloadOutcome outcome = download(c.url, target, kBound);
    EXPECT_FALSE(outcome) << c.url;
    EXPECT_EQ(outcome.error, c.error) << c.url;
    EXPECT_FALSE(std::filesystem::exists(target)) << c.url;
  }
}

// A proxy that answers a download itself (its 407, its refusal) is named with its
// address: the server never answered. A real proxy where the machine has one, the
// test's own otherwise.
TEST_F(MediaSupportTest, AProxysAnswerToADownloadNamesTheProxy) {
  const std::string url = media.serveFile("/files/a.png", "png bytes");
  // Each check sets http_proxy in a scoped guard with the other proxy variables unset, and drops
  // idle connections first so the download opens a new connection through the proxy just set.
  const auto check = [&](const std::string& proxyUrl, const std::string& proxyAddress, int status) {
    test::EnvGuard env;
    env.unsetProxyVariables().set("http_proxy", proxyUrl);
    closeIdleHttpConnections();
    const DownloadOutcome outcome = download(url, tmp.file("out.png"), kBound);
    EXPECT_FALSE(outcome);
    EXPECT_EQ(outcome.error, answeredStatusText(status, proxyAddress));
    // The error must begin with the proxy's address and status, not the server's.
    EXPECT_EQ(outcome.error.rfind("the proxy at " + proxyAddress + " answered " + std::to_string(status), 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(tmp.file("out.png")));
  };
  // Ends a canned answer with an empty body and a closed connection.
  const std::string empty = "Content-Length: 0\r\nConnection: close\r\n\r\n";
  // squid's own pages, as it signs them: its Server line beside X-Squid-Error, and its
  // own name (this machine's) in Via.
  const std::string squid = "Server: squid/5.7\r\nVia: 1.1 " + test::machineName() + " (squid/5.7)\r\n";
  const std::pair<int, std::string> answers[] = {
      {407, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n" + empty},
      {403, "HTTP/1.1 403 Forbidden\r\n" + squid + "X-Squid-Error: ERR_ACCESS_DENIED 0\r\n" + empty},
      {503, "HTTP/1.1 503 Service Unavailable\r\n" + squid + "X-Squid-Error: ERR_CONNECT_FAIL 111\r\n" + empty},
  };
  // A fake proxy that answers CONNECT with the canned text instead of tunnelling.
  for (const auto& [status, answer] : answers) {
    SCOPED_TRACE(status);
    test::FakeConnectProxy proxy;
    proxy.setOwnAnswer(answer);
    check(proxy.url(), "127.0.0.1:" + std::to_string(proxy.port()), status);
  }
  // Real proxies are tried only where installed; a missing one is noted and skipped.
  for (const test::RealProxyKind kind : {test::RealProxyKind::Squid, test::RealProxyKind::Tinyproxy}) {
    if (!test::RealProxy::installed(kind)) {
      std::cout << "[   NOTE   ] " << test::RealProxy::name(kind) << " is not installed: not tried\n";
      continue;
    }
    SCOPED_TRACE(test::RealProxy::name(kind));
    // Each rule set makes the proxy answer with the status paired with it: 407 for the first, 403
    // for the second.
    for (const auto& [status, rules] : {std::pair{407, test::RealProxyRules{true, false}},
                                        std::pair{403, test::RealProxyRules{false, true}}}) {
      const test::RealProxy proxy(kind, tmp.path(), rules);
      ASSERT_TRUE(proxy.running()) << "the proxy did not start";
      check(proxy.url(), proxy.hostPort(), status);
    }
  }
  // Drops connections made through the proxies so later tests start without them.
  closeIdleHttpConnections();
}

TEST(MediaDownloadLimitsTest, TheRealBoundsAreAQuarterGibibyteForAnImageAndTwoForAVideo) {
  const MediaDownloadLimits limits;
  EXPECT_EQ(limits.imageBytes, 256u * 1024 * 1024);
  // 2 × 1024³ = 2147483648 still fits an unsigned 32-bit value, whose maximum is 4294967295.
  EXPECT_EQ(limits.videoBytes, 2u * 1024 * 1024 * 1024);
}

TEST_F(MediaSupportTest, AStoppedDownloadSaysSoAndLeavesNoFile) {
  FakeReply slow = FakeReply::stream({std::string(1024, 's')}, "video/mp4");
  // 1000 chunks of 1 KiB at 20 ms each: reaching the 64 KiB bound would take about 1.3 s, so the
  // stop after 100 ms comes first.
  slow.repeatChunks = 1000;
  slow.chunkDelay = std::chrono::milliseconds(20);
  const std::string url = media.serveFile("/files/slow.mp4", slow);
  test::StopAfter stop(std::chrono::milliseconds(100));
  const std::string target = tmp.file("slow.mp4");
  const DownloadOutcome outcome = download(url, target, kBound, &stop.flag);
  EXPECT_FALSE(outcome);
  // A stop is reported as exactly "stopped", with no prefix.
  EXPECT_EQ(outcome.error, "stopped");
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(MediaSupportTest, ANameAlreadyTakenIsNeitherWrittenNorFetched) {
  const std::string url = media.serveFile("/files/a.png", "png");
  tmp.write("outside.txt", "keep");
  // A link to a file outside and an existing file both occupy the target name; neither may be
  // followed or overwritten.
  ASSERT_EQ(::symlink(tmp.file("outside.txt").c_str(), tmp.file("linked.png").c_str()), 0);
  tmp.write("taken.png", "old");
  for (const char* name : {"linked.png", "taken.png"}) {
    SCOPED_TRACE(name);
    const DownloadOutcome outcome = download(url, tmp.file(name), kBound);
    EXPECT_FALSE(outcome);
    // The error starts with the path and then gives the system's reason.
    EXPECT_EQ(outcome.error.rfind("could not create " + tmp.file(name) + ": ", 0), 0u) << outcome.error;
  }
  EXPECT_EQ(tmp.read("outside.txt"), "keep");
  EXPECT_EQ(tmp.read("taken.png"), "old");
  // No request at all: the name is claimed before anything is fetched.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(MediaSupportTest, SavedMediaIsNamedByPrefixAndFreshIdInsideTheMediaFolder) {
  const std::string url = media.serveFile("/files/a.png", "png bytes");
  const MediaFolder folder = mediaFolder();
  ASSERT_TRUE(folder.dir) << folder.error;
  // The same prefix and extension twice must still give two different files.
  const auto first = saveMediaFromUrl(folder, "img_", ".png", url, kBound).saved;
  const auto second = saveMediaFromUrl(folder, "img_", ".png", url, kBound).saved;
  ASSERT_TRUE(first && second);

  const std::string folderPath = tmp.path() + "/uploads/reveruroz-media/";
  const std::regex name("img_[0-9a-f]{16}\\.png");
  const std::string fileName = first->path.substr(folderPath.size());
  EXPECT_EQ(first->path.substr(0, folderPath.size()), folderPath);
  EXPECT_TRUE(std::regex_match(fileName, name)) << fileName;
  // The URL is the file's path below the workspace root, starting at "/uploads/".
  EXPECT_EQ(first->url, "/uploads/reveruroz-media/" + fileName);
  EXPECT_NE(first->path, second->path);
  EXPECT_EQ(tmp.read("uploads/reveruroz-media/" + fileName), "png bytes");
}

TEST_F(MediaSupportTest, PollingEscapesTheRequestIdAndSendsTheKey) {
  // Unescaped, this id would leave the videos path and add a query.
  const std::string id = "../../evil?x=1#frag";
  server.onMatch("GET", "/v1/videos/.*",
                 [](const test::RecordedRequest&) { return FakeXaiMedia::done("u"); });

  // No delay between questions and at most 3; the first answer is already done.
  const VideoJobResult job = pollVideoJob(id, "k-1", {std::chrono::milliseconds(0), 3});
  EXPECT_EQ(job.outcome, VideoJobOutcome::Done);
  const auto questions = media.stateQuestions();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].path, "/v1/videos/" + id);
  EXPECT_EQ(questions[0].query, "");
  EXPECT_EQ(questions[0].header("Authorization"), "Bearer k-1");
}

TEST_F(MediaSupportTest, PollingCountsFailedQuestionsAndStopsAtTheLimit) {
  // A 500, a pending state and an object without a status all count toward the limit of 4 without
  // ending the polling: three scripted states, four questions asked.
  media.jobStates("job-1", {FakeReply::text(500, "busy"), FakeXaiMedia::pending(),
                            FakeReply::json(200, nlohmann::json::object())});
  const VideoJobResult job = pollVideoJob("job-1", "k", {std::chrono::milliseconds(0), 4});
  EXPECT_EQ(job.outcome, VideoJobOutcome::TimedOut);
  EXPECT_EQ(media.stateQuestions().size(), 4u);
}

TEST_F(MediaSupportTest, PollingEndsOnFailedAndExpired) {
  for (const char* status : {"failed", "expired"}) {
    // Clears the log so the question count covers only this status.
    server.clearRequests();
    media.jobStates("job-2", {FakeXaiMedia::pending(), FakeReply::json(200, {{"status", status}})});
    const VideoJobResult job = pollVideoJob("job-2", "k", {std::chrono::milliseconds(0), 10});
    EXPECT_EQ(job.outcome, VideoJobOutcome::Failed) << status;
    // lastState keeps the final JSON answer, so its status can be read back.
    EXPECT_EQ(job.lastState.value("status", ""), status);
    EXPECT_EQ(media.stateQuestions().size(), 2u) << status;
  }
}

}  // namespace
}  // namespace deze
