/*
 * Tests the five media tools end to end through ToolExecutor in agent mode, against a fake service
 * that scripts image answers, video jobs and the files they point to. SetUp registers the tools,
 * points the base URL and key at the fake, creates the workspace, and replaces the process-wide
 * poll settings and download limits with fast, small ones; TearDown puts the saved values back,
 * since they outlive the test. Each call passes JSON arguments through execute and reads back the
 * tool's JSON answer as text or parsed. The tests pin the checks done before any request, the
 * exact request bodies, where and how produced files are saved, the refusal of files from the
 * program's own folder, the error texts, the download bounds, stops and job polling.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "executor/MediaSupport.h"
#include "executor/ToolExecutor.h"
#include "executor/ToolStop.h"
#include "guard/StateFolderGuard.h"
#include "support/FakeXaiMedia.h"
#include "support/IsolatedHome.h"
#include "support/LoopbackListener.h"
#include "support/StopAfter.h"
#include "support/TempDir.h"
#include "tools/ToolRegistry.h"

namespace deze {
namespace {

using nlohmann::json;
using test::FakeReply;
using test::FakeXaiMedia;

// Sent as the bearer token; tests compare it in the Authorization header.
constexpr const char* kKey = "xai-test-key";

class MediaToolsTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    // Tools must be registered before execute can find them.
    ToolRegistry::registerAll();
    env.set("XAI_BASE_URL", server.baseUrl()).set("XAI_API_KEY", kKey);
    std::filesystem::create_directories(workspace());
    // Saved before they are replaced, so TearDown can restore them.
    savedPolling = mediaPollSettings();
    // No wait between state questions, and up to 60 of them.
    setMediaPollSettings({std::chrono::milliseconds(0), 60});
    savedLimits = mediaDownloadLimits();
    setMediaDownloadLimits({kImageBound, kVideoBound});
  }
  void TearDown() override {
    setMediaPollSettings(savedPolling);
    setMediaDownloadLimits(savedLimits);
  }

  // Small bounds, so that a file past them is cheap to send.
  static constexpr std::uint64_t kImageBound = 64 * 1024;
  // Larger than the image bound, so an 80 KiB file (81920 bytes) lies above 65536 and below 98304.
  static constexpr std::uint64_t kVideoBound = 96 * 1024;

  std::string workspace() const { return tmp.file("ws"); }
  std::string mediaFolder() const { return workspace() + "/uploads/reveruroz-media"; }

  // Returns the tool's answer unparsed, for tests that compare the exact text.
  std::string runText(const std::string& tool, const json& args) {
    return executor.execute(tool, args.dump());
  }
  json run(const std::string& tool, const json& args) { return json::parse(runText(tool, args)); }

  std::vector<std::string> mediaFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code form yields an empty list when the media folder does not exist yet, instead
    // of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(mediaFolder(), ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The answer names a fresh file `prefix` + 16 hex + `extension` in the media folder,
  // served under its URL, holding `bytes`.
  void expectSaved(const json& answer, const std::string& prefix, const std::string& extension,
                   const std::string& bytes) {
    const std::string path = answer.value("path", "");
    const std::string name = std::filesystem::path(path).filename().string();
    // The backslash makes the extension's dot match only a literal dot.
    EXPECT_TRUE(std::regex_match(name, std::regex(prefix + "[0-9a-f]{16}\\" + extension))) << name;
    EXPECT_EQ(path, mediaFolder() + "/" + name);
    EXPECT_EQ(answer.value("url", ""), "/uploads/reveruroz-media/" + name);
    EXPECT_EQ(tmp.read("ws/uploads/reveruroz-media/" + name), bytes);
  }

  json lastBodyTo(const std::string& path) const {
    const auto requests = server.requestsTo(path);
    // A null JSON value when no request reached that path.
    return requests.empty() ? json() : requests.back().json();
  }

  test::IsolatedHome env{tmp.file("home")};
  test::FakeXaiServer server;
  FakeXaiMedia media{server};
  // The workspace is the temporary "ws" folder; agent mode is needed, since other modes know no
  // media tool.
  ToolExecutor executor{tmp.file("ws"), Mode::Agent, {}};
  MediaPollSettings savedPolling;
  MediaDownloadLimits savedLimits;
};

// ---- checks before any request ----

TEST_F(MediaToolsTest, PromptComesFirstThenTheKeyAndNeitherSendsARequest) {
  env.unset("XAI_API_KEY");
  tmp.write("ws/photo.png", "png");
  struct Case {
    const char* tool;
    json withPrompt;  // everything the tool needs but the key
  };
  const std::vector<Case> cases = {
      {"generate_image", {{"prompt", "p"}}},
      {"edit_image", {{"prompt", "p"}, {"image_path", "photo.png"}}},
      {"generate_video", {{"prompt", "p"}}},
      {"edit_video", {{"prompt", "p"}, {"video", "missing.mp4"}}},
      {"extend_video", {{"prompt", "p"}, {"video", "https://cdn.example/v.mp4"}}},
  };
  for (const auto& c : cases) {
    // An empty prompt is rejected first for every tool, even with its source also empty.
    EXPECT_EQ(runText(c.tool, {{"prompt", ""}, {"video", ""}}), R"({"error": "prompt required"})") << c.tool;
    // Even a missing workspace video or a remote one gives the key error, so the key is checked
    // before any source is looked at.
    EXPECT_EQ(runText(c.tool, c.withPrompt), R"({"error": "XAI_API_KEY not set"})") << c.tool;
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(MediaToolsTest, TheMediaToolsRunOnlyInAgentMode) {
  for (Mode mode : {Mode::Question, Mode::Plan}) {
    ToolExecutor restricted(workspace(), mode, {});
    for (const char* tool :
         {"generate_image", "edit_image", "generate_video", "edit_video", "extend_video"}) {
      // Outside agent mode the media tools are unknown names.
      EXPECT_EQ(restricted.execute(tool, R"({"prompt":"p"})"),
                fixedError(std::string("Unknown tool: ") + tool));
    }
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

// ---- generate_image ----

TEST_F(MediaToolsTest, GenerateImageSendsOnlyTheMembersGiven) {
  media.answerImages(test::kImageGenerationsPath, {});
  struct Case {
    json args;
    json body;
  };
  const std::vector<Case> cases = {
      {{{"prompt", "a cat"}},
       {{"model", "deze-imagine-image"}, {"n", 1}, {"prompt", "a cat"}, {"response_format", "url"}}},
      {{{"prompt", "a cat"},
        {"n", 2.9},
        {"aspect_ratio", ""},
        {"resolution", "2k"},
        {"model", "deze-imagine-image-pro"}},
       {{"model", "deze-imagine-image-pro"},
        {"n", 2},
        {"prompt", "a cat"},
        {"resolution", "2k"},
        {"response_format", "url"}}},
      {{{"prompt", "a cat"}, {"n", "3"}, {"aspect_ratio", "16:9"}},
       {{"aspect_ratio", "16:9"},
        {"model", "deze-imagine-image"},
        {"n", 1},
        {"prompt", "a cat"},
        {"response_format", "url"}}},
  };
  for (const auto& c : cases) {
    server.clearRequests();
    run("generate_image", c.args);
    const auto requests = server.requestsTo(test::kImageGenerationsPath);
    ASSERT_EQ(requests.size(), 1u) << c.args;
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // The body is compared as compact text, so both its member order and its spacing count.
    EXPECT_EQ(requests[0].body, c.body.dump());
  }
}

TEST_F(MediaToolsTest, GenerateImageKeepsTheImagesThatDownloaded) {
  const std::string first = media.serveFile("/files/one.png", "first image");
  const std::string missing =
      media.serveFile("/files/two.png", FakeReply::text(404, "<html>gone</html>", "text/html"));
  media.answerImages(test::kImageGenerationsPath, {first, missing});

  const json answer = run("generate_image", {{"prompt", "two cats"}});
  EXPECT_EQ(answer.value("status", ""), "ok");
  EXPECT_EQ(answer.value("model", ""), "deze-imagine-image");
  EXPECT_EQ(answer.value("prompt", ""), "two cats");
  ASSERT_EQ(answer["images"].size(), 1u);
  expectSaved(answer["images"][0], "img_", ".png", "first image");
  EXPECT_EQ(mediaFiles().size(), 1u);  // the error page was not kept
  // The key goes only to the service, never to the host of a produced file.
  EXPECT_FALSE(server.requestsTo("/files/one.png")[0].hasHeader("Authorization"));
}

TEST_F(MediaToolsTest, GenerateImageWithoutImagesIsNoError) {
  // No data, a missing member, and an entry whose URL is empty all mean no image.
  const std::vector<json> answers = {{{"data", json::array()}}, json::object(), {{"data", {{{"url", ""}}}}}};
  for (const auto& xaiAnswer : answers) {
    server.on("POST", test::kImageGenerationsPath, FakeReply::json(200, xaiAnswer));
    EXPECT_EQ(run("generate_image", {{"prompt", "p"}}), json({{"images", json::array()},
                                                              {"model", "deze-imagine-image"},
                                                              {"prompt", "p"},
                                                              {"status", "no_images"}}))
        << xaiAnswer;
  }
  EXPECT_TRUE(std::filesystem::is_directory(mediaFolder()));  // made once "data" was an array
}

// ---- edit_image ----

TEST_F(MediaToolsTest, EditImageSendsTheSourceAsADataUriLabelledByItsExtension) {
  const std::string url = media.serveFile("/files/edited.png", "edited bytes");
  const std::string second = media.serveFile("/files/second.png", "second");
  media.answerImages(test::kImageEditsPath, {url, second});
  struct Case {
    const char* file;
    const char* mime;
  };
  const std::vector<Case> cases = {
      {"photo.jpg", "image/jpeg"}, {"photo.jpeg", "image/jpeg"}, {"PHOTO.JPG", "image/png"},
      {"pic.webp", "image/png"},   {"noextension", "image/png"},
  };
  for (const auto& c : cases) {
    // "abcd" encodes to "YWJjZA==", as in the base64 test.
    tmp.write(std::string("ws/") + c.file, "abcd");
    const json answer = run("edit_image", {{"prompt", "add a hat"}, {"image_path", c.file}});
    const json expectedBody = {
        {"image", {{"type", "image_url"}, {"url", std::string("data:") + c.mime + ";base64,YWJjZA=="}}},
        {"model", "deze-imagine-image"},
        {"n", 1},
        {"prompt", "add a hat"},
        {"response_format", "url"}};
    EXPECT_EQ(server.requestsTo(test::kImageEditsPath).back().body, expectedBody.dump()) << c.file;
    EXPECT_EQ(answer.value("status", ""), "ok");
    // Only status, path and url: one image is returned even though two were offered.
    EXPECT_EQ(answer.size(), 3u);
    expectSaved(answer, "edit_", ".png", "edited bytes");
  }
  EXPECT_TRUE(server.requestsTo("/files/second.png").empty());  // only the first image is taken
}

// The program's own folder holds the keys: no media tool sends a file of it to the service.
TEST_F(MediaToolsTest, NoFileOfTheProgramsOwnFolderIsSent) {
  tmp.write("home/.reveruroz/config.json", R"({"api_key":"stored-secret"})");
  const std::string stored = tmp.file("home/.reveruroz/config.json");
  struct Case {
    const char* tool;
    json args;
    const char* path;  // where the request would have gone
  };
  const Case cases[] = {
      {"edit_image", {{"prompt", "p"}, {"image_path", stored}}, test::kImageEditsPath},
      {"edit_image", {{"prompt", "p"}, {"image_path", "../home/.reveruroz/config.json"}}, test::kImageEditsPath},
      {"generate_video", {{"prompt", "p"}, {"image", stored}}, test::kVideoGenerationsPath},
      {"extend_video", {{"prompt", "p"}, {"video", stored}}, test::kVideoExtensionsPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    server.clearRequests();
    // The refusal reason is only searched for, since the rest of the text holds paths.
    const std::string answer = json::parse(runText(c.tool, c.args)).value("error", "");
    EXPECT_NE(answer.find("Refused:"), std::string::npos) << answer;
    EXPECT_TRUE(server.requestsTo(c.path).empty());
  }
}

// A source image whose folder is swapped for a link into the program's own folder
// between the check and the read (the guard's seam makes the swap): what is sent is
// the workspace's file or nothing, never the folder's.
TEST_F(MediaToolsTest, ASwapOfTheSourcesFolderSendsNothingOfTheProgramsOwn) {
  tmp.write("home/.reveruroz/custom_tools/secret.png", "xai-secret");
  tmp.write("ws/d/secret.png", "workspace image");
  // ws/l is a link into the state folder, ws/d a real folder holding a file of the same name.
  std::filesystem::create_directory_symlink(tmp.file("home/.reveruroz/custom_tools"), tmp.file("ws/l"));
  const auto exchange = [&] {
    // RENAME_EXCHANGE swaps the two names in one step, so the real folder and the link trade
    // places.
    ASSERT_EQ(::renameat2(AT_FDCWD, tmp.file("ws/d").c_str(), AT_FDCWD, tmp.file("ws/l").c_str(), RENAME_EXCHANGE),
              0);
  };
  for (const auto when : {StateFolderGuard::Seam::BeforeWalk, StateFolderGuard::Seam::AfterWalk}) {
    SCOPED_TRACE(when == StateFolderGuard::Seam::BeforeWalk ? "before the walk" : "after the walk");
    server.clearRequests();
    bool swapped = false;
    // The hook swaps once, at the chosen seam, while the guard resolves the source path.
    StateFolderGuard::setResolveHook([&](StateFolderGuard::Seam seam, const std::string&) {
      if (seam != when || swapped) return;
      swapped = true;
      exchange();
    });
    const std::string answer = runText("edit_image", {{"prompt", "p"}, {"image_path", "d/secret.png"}});
    // Cleared before the assertions, so a failed one does not leave the hook in place for later
    // code.
    StateFolderGuard::setResolveHook(nullptr);
    ASSERT_TRUE(swapped);
    // Swaps back, so the next seam starts from the original layout.
    exchange();
    for (const auto& request : server.requestsTo(test::kImageEditsPath)) {
      const std::string sent = request.json()["image"]["url"].get<std::string>();
      // Whatever was sent must be the workspace file's bytes.
      EXPECT_EQ(sent, "data:image/png;base64," + base64Encode("workspace image")) << answer;
    }
    // Swapped before the walk, the path leads into the state folder from the start, so the call is
    // refused and nothing is sent.
    if (when == StateFolderGuard::Seam::BeforeWalk) {
      EXPECT_NE(answer.find("Refused:"), std::string::npos) << answer;
      EXPECT_TRUE(server.requestsTo(test::kImageEditsPath).empty());
    }
  }
}

// Its environment holds the key the program was started with: no media tool sends it.
TEST_F(MediaToolsTest, NoEnvironmentFileIsSent) {
  // A workspace link to the environment must be refused just like the file itself.
  std::filesystem::create_symlink("/proc/self/environ", tmp.file("ws/env.png"));
  for (const char* path : {"/proc/self/environ", "/proc/thread-self/environ", "env.png"}) {
    SCOPED_TRACE(path);
    server.clearRequests();
    const std::string answer = runText("edit_image", {{"prompt", "p"}, {"image_path", path}});
    EXPECT_NE(answer.find("Refused:"), std::string::npos) << answer;
    EXPECT_TRUE(server.requestsTo(test::kImageEditsPath).empty());
    // The same refusal holds for a video source.
    const std::string video = runText("extend_video", {{"prompt", "p"}, {"video", path}});
    EXPECT_NE(video.find("Refused:"), std::string::npos) << video;
    EXPECT_TRUE(server.requestsTo(test::kVideoExtensionsPath).empty());
  }
}

TEST_F(MediaToolsTest, EditImageErrors) {
  tmp.write("ws/empty.png", "");
  tmp.write("ws/photo.png", "png");
  const std::string missing = media.serveFile("/files/missing.png", FakeReply::text(404, "nope"));
  struct Case {
    json args;
    json xaiAnswer;  // null: the request must not be sent
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"prompt", "p"}, {"image_path", "missing.png"}},
       nullptr,
       fixedError("Image not found: " + workspace() + "/missing.png")},
      {{{"prompt", "p"}, {"image_path", "/uploads/../uploads/x.png"}},
       nullptr,
       fixedError("Image not found: /uploads/x.png")},
      {{{"prompt", "p"}, {"image_path", ""}}, nullptr, R"({"error": "Failed to read image"})"},
      {{{"prompt", "p"}, {"image_path", "empty.png"}}, nullptr, R"({"error": "Failed to read image"})"},
      {{{"prompt", "p"}, {"image_path", "photo.png"}},
       {{"data", json::array()}},
       R"({"error": "No image in response"})"},
      {{{"prompt", "p"}, {"image_path", "photo.png"}},
       {{"data", {{{"url", missing}}}}},
       R"({"error": "Image download failed: the server answered 404"})"},
  };
  for (const auto& c : cases) {
    server.clearRequests();
    // A service answer is scripted only for cases that are expected to send the request.
    if (!c.xaiAnswer.is_null()) server.on("POST", test::kImageEditsPath, FakeReply::json(200, c.xaiAnswer));
    EXPECT_EQ(runText("edit_image", c.args), c.expected) << c.args;
    EXPECT_EQ(server.requestsTo(test::kImageEditsPath).size(), c.xaiAnswer.is_null() ? 0u : 1u) << c.args;
  }
  // No case leaves a file, the 404 download included.
  EXPECT_TRUE(mediaFiles().empty());
}

// ---- answers shared by all five tools ----

struct ToolCall {
  const char* tool;
  const char* endpoint;
  json args;
};

std::vector<ToolCall> everyToolCall() {
  return {
      {"generate_image", test::kImageGenerationsPath, {{"prompt", "p"}}},
      {"edit_image", test::kImageEditsPath, {{"prompt", "p"}, {"image_path", "photo.png"}}},
      {"generate_video", test::kVideoGenerationsPath, {{"prompt", "p"}}},
      {"edit_video", test::kVideoGenerationsPath, {{"prompt", "p"}, {"video", "clip.mp4"}}},
      {"extend_video", test::kVideoExtensionsPath, {{"prompt", "p"}, {"video", "clip.mp4"}}},
  };
}

TEST_F(MediaToolsTest, ARefusedRequestAnswersTheStatusAndTheStartOfTheBody) {
  tmp.write("ws/photo.png", "png");
  tmp.write("ws/clip.mp4", "mp4");
  // 2000 bytes, so the error must show only the first 500.
  const std::string longBody(2000, 'x');
  for (const auto& call : everyToolCall()) {
    server.on("POST", call.endpoint, FakeReply::text(401, longBody));
    EXPECT_EQ(run(call.tool, call.args), json({{"error", "API error (401): " + longBody.substr(0, 500)}}))
        << call.tool;
  }
  // The detail ends on a whole character and shows bytes that are not UTF-8 replaced.
  struct Detail {
    std::string body;
    std::string shown;
  };
  const std::string x499(499, 'x');
  // 499 bytes plus a two-byte sequence would cross the 500-byte cut, so the whole sequence is
  // dropped; at 498 it ends exactly at 500 and is kept.
  const std::vector<Detail> details = {
      {x499 + "\xC3\xA9" + "tail", x499},  // a two-byte character across the cut
      {x499 + "\xE2\x82\xAC", x499},       // a three-byte one
      {std::string(498, 'x') + "\xC3\xA9z", std::string(498, 'x') + "\xC3\xA9"},
      {"bad \xFF byte, \xC3 cut", "bad \xEF\xBF\xBD byte, \xEF\xBF\xBD cut"},
      {"quote \" and \\ slash", "quote \\\" and \\\\ slash"},
  };
  for (const auto& detail : details) {
    for (const auto& call : everyToolCall()) {
      server.on("POST", call.endpoint, FakeReply::text(503, detail.body));
      // These answers are written compactly, with no space after the colon.
      EXPECT_EQ(runText(call.tool, call.args), R"({"error":"API error (503): )" + detail.shown + "\"}")
          << call.tool;
    }
  }
  // A refused submit is never followed by state questions.
  EXPECT_TRUE(server.requestsTo("/v1/videos/").empty());
}

// Reads one request whole (its head and the body its Content-Length announces) and
// closes the connection without a word.
void closeUnanswered(UniqueFd connection, const std::atomic<bool>& stopping) {
  // Reads until the head and the announced body are in, then returns; returning destroys the
  // descriptor and closes the connection without a reply.
  std::string received;
  char buffer[4096];
  while (test::waitReadable(connection.get(), stopping)) {
    const ssize_t got = ::read(connection.get(), buffer, sizeof buffer);
    // End of stream or a read error: stop reading.
    if (got <= 0) return;
    received.append(buffer, static_cast<std::size_t>(got));
    const std::size_t headEnd = received.find("\r\n\r\n");
    if (headEnd == std::string::npos) continue;
    // The header is matched with this exact case and spacing; "Content-Length: " is 16 characters,
    // and stoul stops at the line end, so "Content-Length: 42\r\n" gives 42.
    const std::size_t length = received.find("Content-Length: ");
    const std::size_t body = length == std::string::npos ? 0 : std::stoul(received.substr(length + 16));
    if (received.size() >= headEnd + 4 + body) return;
  }
}

TEST_F(MediaToolsTest, ARequestWithoutAnswerSaysWhy) {
  tmp.write("ws/photo.png", "png");
  tmp.write("ws/clip.mp4", "mp4");
  // Accepts connections and hands each to closeUnanswered.
  const test::LoopbackListener silent(closeUnanswered);
  const int unused = test::FakeHttpServer::unusedPort();
  struct Case {
    std::string baseUrl;
    std::string error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(unused),
       "API error (0): Could not connect to the server at 127.0.0.1:" + std::to_string(unused) +
           " (name not found or connection refused)"},
      {"http://127.0.0.1:" + std::to_string(silent.port()),
       "API error (0): The server at 127.0.0.1:" + std::to_string(silent.port()) +
           " closed the connection without answering"},
  };
  for (const Case& c : cases) {
    // Points every tool at this case's address.
    env.set("XAI_BASE_URL", c.baseUrl);
    for (const auto& call : everyToolCall())
      EXPECT_EQ(run(call.tool, call.args), json({{"error", c.error}})) << call.tool << " at " << c.baseUrl;
  }
  EXPECT_TRUE(mediaFiles().empty());
}

// A produced file is kept only within the bound of its kind; one past it (a body that
// never ends included) fails with the bound named and leaves no partial file.
TEST_F(MediaToolsTest, AProducedFileIsKeptOnlyWithinTheBoundOfItsKind) {
  tmp.write("ws/photo.png", "png");
  FakeReply endless = FakeReply::stream({std::string(16384, 'e')}, "application/octet-stream");
  endless.repeatChunks = std::size_t{1} << 40;
  const std::string endlessUrl = media.serveFile("/files/endless", endless);
  // Past the bound of an image, within the bound of a video.
  const std::string between = std::string(80 * 1024, 'b');
  const std::string betweenUrl = media.serveFile("/files/between", between);
  const std::string missingUrl = media.serveFile("/files/missing", FakeReply::text(404, "gone"));
  const std::string imageTooLarge = "Image download failed: the file is larger than the limit of 64 KiB";

  struct Case {
    const char* tool;
    json args;
    std::string fileUrl;
    std::string error;  // "" when the file is kept
  };
  const std::vector<Case> cases = {
      {"generate_image", {{"prompt", "p"}}, endlessUrl, imageTooLarge},
      {"generate_image", {{"prompt", "p"}}, betweenUrl, imageTooLarge},
      {"generate_image", {{"prompt", "p"}}, missingUrl, "Image download failed: the server answered 404"},
      {"edit_image", {{"prompt", "p"}, {"image_path", "photo.png"}}, endlessUrl, imageTooLarge},
      {"generate_video", {{"prompt", "p"}}, endlessUrl,
       "Video download failed: the file is larger than the limit of 96 KiB"},
      {"generate_video", {{"prompt", "p"}}, betweenUrl, ""},
  };
  // Accepted once; the job's states are scripted again for each case.
  media.acceptVideoJob(test::kVideoGenerationsPath, "job-b");
  for (const Case& c : cases) {
    // Both image endpoints and the job get this case's URL, whichever tool runs.
    media.answerImages(test::kImageGenerationsPath, {c.fileUrl});
    media.answerImages(test::kImageEditsPath, {c.fileUrl});
    media.jobStates("job-b", {FakeXaiMedia::done(c.fileUrl)});
    const json answer = run(c.tool, c.args);
    if (c.error.empty()) {
      EXPECT_EQ(answer.value("status", ""), "ok") << c.tool << ": " << answer;
      expectSaved(answer, "vid_", ".mp4", between);
      // Removed so the no-file check below holds for the following cases.
      std::filesystem::remove(answer.value("path", ""));
    } else {
      EXPECT_EQ(answer, json({{"error", c.error}})) << c.tool << " " << c.fileUrl;
    }
    EXPECT_TRUE(mediaFiles().empty()) << c.tool << " " << c.fileUrl << ": no partial file stays";
  }
}

TEST_F(MediaToolsTest, AMalformedAnswerIsReportedAsSuch) {
  struct Case {
    const char* tool;
    const char* endpoint;
    FakeReply submit;
  };
  const std::vector<Case> cases = {
      {"generate_image", test::kImageGenerationsPath, FakeReply::text(200, "not json")},
      {"generate_image", test::kImageGenerationsPath, FakeReply::json(200, {{"data", {5}}})},
      {"generate_image", test::kImageGenerationsPath, FakeReply::json(200, {{"data", {{{"url", 7}}}}})},
      {"generate_video", test::kVideoGenerationsPath, FakeReply::json(200, json::array({1}))},
      {"generate_video", test::kVideoGenerationsPath, FakeReply::json(200, {{"request_id", 5}})},
  };
  for (const auto& c : cases) {
    server.on("POST", c.endpoint, c.submit);
    const std::string answer = runText(c.tool, {{"prompt", "p"}});
    // Only the prefix is fixed; the parser's own message follows it.
    EXPECT_EQ(answer.rfind(R"({"error": "Failed to parse response: )", 0), 0u)
        << c.submit.body << " -> " << answer;
  }
  // A state answer that is not JSON, or whose status is not text, ends the polling the same way.
  media.acceptVideoJob(test::kVideoGenerationsPath, "job-bad");
  // An HTML state answer, and a status that is a number.
  for (const FakeReply& state : {FakeReply::text(200, "<html>"), FakeReply::json(200, {{"status", 3}})}) {
    media.jobStates("job-bad", {FakeXaiMedia::pending(), state});
    const std::string answer = runText("generate_video", {{"prompt", "p"}});
    EXPECT_EQ(answer.rfind(R"({"error": "Failed to parse response: )", 0), 0u)
        << state.body << " -> " << answer;
  }
}

TEST_F(MediaToolsTest, AMediaFolderThatCannotBeMadeIsReportedNotThrown) {
  // A file at the folder's place, so the media folder cannot be created.
  tmp.write("ws/uploads", "a file where the folder should be");
  const std::string url = media.serveFile("/files/v.mp4", "v");
  media.answerImages(test::kImageGenerationsPath, {url});
  media.acceptVideoJob(test::kVideoGenerationsPath, "job-f");
  media.jobStates("job-f", {FakeXaiMedia::done(url)});
  for (const char* tool : {"generate_image", "generate_video"}) {
    const std::string answer = runText(tool, {{"prompt", "p"}});
    // Reported with the same prefix as a malformed answer, as an error answer rather than an
    // exception.
    EXPECT_EQ(answer.rfind(R"({"error": "Failed to parse response: )", 0), 0u) << tool << " -> " << answer;
  }
  // The produced file is never fetched: the folder fails first.
  EXPECT_TRUE(server.requestsTo("/files/v.mp4").empty());
}

// A link at "uploads" or at the media folder itself into the program's folder (another
// session's folder, the custom tools) is refused: nothing is fetched or written there.
TEST_F(MediaToolsTest, AMediaFolderLeadingIntoTheProgramsFolderIsRefused) {
  const std::string stateFolder = tmp.file("home/.reveruroz");
  std::filesystem::create_directories(stateFolder + "/sessions/other");
  std::filesystem::create_directories(stateFolder + "/custom_tools");
  tmp.write("ws/source.png", "source image");
  const std::string url = media.serveFile("/files/m.bin", "media bytes");
  media.answerImages(test::kImageGenerationsPath, {url});
  media.answerImages(test::kImageEditsPath, {url});
  media.acceptVideoJob(test::kVideoGenerationsPath, "job-l");
  media.jobStates("job-l", {FakeXaiMedia::done(url)});
  struct Link {
    const char* at;      // below the workspace
    std::string target;  // inside the program's folder
  };
  const Link links[] = {{"uploads", stateFolder},
                        {"uploads/reveruroz-media", stateFolder + "/sessions/other"},
                        {"uploads/reveruroz-media", stateFolder + "/custom_tools"}};
  const std::pair<const char*, json> calls[] = {
      {"generate_image", {{"prompt", "p"}}},
      {"edit_image", {{"prompt", "p"}, {"image_path", "source.png"}}},
      {"generate_video", {{"prompt", "p"}}}};
  for (const Link& link : links) {
    // remove_all removes a link without following it, so the state folder behind it is left
    // intact.
    std::filesystem::remove_all(workspace() + "/uploads");
    // Makes the link's parent: the workspace for "uploads", "uploads" for the media folder.
    std::filesystem::create_directories(std::filesystem::path(workspace() + "/" + link.at).parent_path());
    std::filesystem::create_directory_symlink(link.target, workspace() + "/" + link.at);
    for (const auto& [tool, args] : calls) {
      SCOPED_TRACE(std::string(tool) + " with " + link.at + " -> " + link.target);
      const json answer = run(tool, args);
      EXPECT_EQ(answer.value("error", "").rfind("Refused: ", 0), 0u) << answer;
      // A refused answer names no saved path.
      EXPECT_EQ(answer.dump().find("\"path\""), std::string::npos) << answer;
    }
  }
  EXPECT_TRUE(server.requestsTo("/files/m.bin").empty());
  // Only folders may exist inside the state folder, so nothing was written there.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(stateFolder))
    EXPECT_TRUE(entry.is_directory()) << "written into the program's folder: " << entry.path();
}

// ---- video jobs ----

TEST_F(MediaToolsTest, GenerateVideoPollsThePendingJobAndSavesTheFinishedFile) {
  const std::string url = media.serveFile("/files/out.mp4", "mp4 bytes");
  media.acceptVideoJob(test::kVideoGenerationsPath, "req-42");
  // "queued" keeps the polling going like pending; the third state is done.
  media.jobStates("req-42", {FakeXaiMedia::pending(), FakeReply::json(200, {{"status", "queued"}}),
                             FakeXaiMedia::done(url)});

  const json answer = run("generate_video", {{"prompt", "waves"}});
  // Defaults: 16:9, 5 seconds, 720p.
  const json expectedBody = {{"aspect_ratio", "16:9"},
                             {"duration", 5},
                             {"model", "deze-imagine-video"},
                             {"prompt", "waves"},
                             {"resolution", "720p"}};
  EXPECT_EQ(server.requestsTo(test::kVideoGenerationsPath).at(0).body, expectedBody.dump());
  EXPECT_EQ(answer.value("status", ""), "ok");
  EXPECT_EQ(answer.value("request_id", ""), "req-42");
  // status, request_id, path and url.
  EXPECT_EQ(answer.size(), 4u);
  expectSaved(answer, "vid_", ".mp4", "mp4 bytes");

  const auto questions = media.stateQuestions();
  ASSERT_EQ(questions.size(), 3u);
  for (const auto& question : questions) {
    EXPECT_EQ(question.path, "/v1/videos/req-42");
    EXPECT_EQ(question.header("Authorization"), std::string("Bearer ") + kKey);
  }
}

// A stop ends a video tool within about a second wherever it waits: between state
// questions (at their real five-second pace), in a state question the service does not
// answer, in the submit, or in the download of the finished file.
TEST_F(MediaToolsTest, AStopEndsAVideoToolWhereverItWaits) {
  // Default settings, so the real wait between questions applies.
  setMediaPollSettings(MediaPollSettings{});
  FakeReply stalled = FakeXaiMedia::pending();
  // Held for 25 s, far past the 1.5 s allowed after the stop.
  stalled.delay = std::chrono::seconds(25);
  FakeReply stalledFile = FakeReply::text(200, "mp4");
  stalledFile.delay = std::chrono::seconds(25);
  const std::string slowFile = media.serveFile("/files/slow.mp4", stalledFile);
  struct Case {
    const char* name;
    std::function<void()> script;
    std::chrono::milliseconds stopAfter;
  };
  const Case cases[] = {
      {"between polls", [&] { media.jobStates("job", {FakeXaiMedia::pending()}); }, std::chrono::milliseconds(300)},
      {"in a poll", [&] { media.jobStates("job", {stalled}); }, std::chrono::milliseconds(5300)},
      {"in the download", [&] { media.jobStates("job", {FakeXaiMedia::done(slowFile)}); },
       std::chrono::milliseconds(5300)},
      {"in the submit", [&] { server.on("POST", test::kVideoGenerationsPath, stalled); },
       std::chrono::milliseconds(300)},
  };
  media.acceptVideoJob(test::kVideoGenerationsPath, "job");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    test::StopAfter stop(c.stopAfter);
    // Each case gets a new stop flag that is raised after its delay.
    executor.stopFlag = &stop.flag;
    EXPECT_EQ(runText("generate_video", {{"prompt", "waves"}}), stoppedAnswer());
    // Time from raising the flag to the tool's return.
    EXPECT_LT(stop.sinceRaised(), std::chrono::milliseconds(1500));
  }
  // The last StopAfter is gone, so the executor must not keep its flag.
  executor.stopFlag = nullptr;
  EXPECT_TRUE(mediaFiles().empty()) << "a stopped download leaves no file";
}

TEST_F(MediaToolsTest, EveryWayAJobCanEndWithoutAFile) {
  tmp.write("ws/clip.mp4", "mp4");
  const std::string notFound = media.serveFile("/files/404.mp4", FakeReply::text(404, "missing"));
  FakeReply cut = FakeReply::text(200, std::string(5000, 'v'), "video/mp4");
  cut.cutAfter = 100;
  const std::string cutShort = media.serveFile("/files/cut.mp4", cut);
  // The reason of an expired job comes from its "error" member.
  const FakeReply expired = FakeReply::json(200, {{"status", "expired"}, {"error", "too old"}});

  struct Case {
    const char* tool;
    std::vector<FakeReply> states;
    json expected;
  };
  const std::vector<Case> cases = {
      {"generate_video",
       {FakeXaiMedia::failed("")},
       {{"error", "Video generation failed: unknown"}, {"request_id", "job-1"}}},
      {"edit_video",
       {FakeXaiMedia::pending(), FakeXaiMedia::failed("policy")},
       {{"error", "Video edit failed: policy"}, {"request_id", "job-1"}}},
      {"extend_video", {expired}, {{"error", "Video extension failed: too old"}, {"request_id", "job-1"}}},
      {"generate_video",
       {FakeReply::json(200, {{"status", "done"}})},
       {{"error", "Video completed but no download URL found"}}},
      {"edit_video", {FakeXaiMedia::done("")}, {{"error", "Video edit completed but no download URL"}}},
      {"edit_video", {FakeXaiMedia::done(notFound)}, {{"error", "Video download failed: the server answered 404"}}},
      {"extend_video",
       {FakeXaiMedia::done(cutShort)},
       {{"error", "Video download failed: The connection to the server at 127.0.0.1:" + std::to_string(server.port()) +
                      " was closed before the whole answer arrived"}}},
      {"generate_video",
       {FakeXaiMedia::pending()},
       {{"error", "Video generation timed out after 5 minutes"}}},
      {"edit_video", {FakeReply::text(500, "busy")}, {{"error", "Video edit timed out after 5 minutes"}}},
      {"extend_video",
       {FakeReply::json(200, json::object())},
       {{"error", "Video extension timed out after 5 minutes"}}},
  };
  // At most 3 questions, with no wait.
  setMediaPollSettings({std::chrono::milliseconds(0), 3});
  media.acceptVideoJob(test::kVideoGenerationsPath, "job-1");
  // Accepted at both endpoints, since edit_video submits to the generation path.
  media.acceptVideoJob(test::kVideoExtensionsPath, "job-1");
  for (const auto& c : cases) {
    server.clearRequests();
    media.jobStates("job-1", c.states);
    // Byte for byte: a lone error is written as a fixed error, the failure with its
    // request id compactly.
    const std::string expected = c.expected.size() == 1
                                     ? R"({"error": ")" + c.expected["error"].get<std::string>() + "\"}"
                                     : c.expected.dump();
    EXPECT_EQ(runText(c.tool, {{"prompt", "p"}, {"video", "clip.mp4"}}), expected) << c.tool;
    // Only a timeout from a single repeated state must use exactly the 3 questions.
    if (c.states.size() == 1 &&
        c.expected["error"].get<std::string>().find("timed out") != std::string::npos) {
      EXPECT_EQ(media.stateQuestions().size(), 3u) << c.tool;
    }
  }
  EXPECT_TRUE(mediaFiles().empty());
}

TEST_F(MediaToolsTest, ASubmitAnswerWithoutRequestId) {
  tmp.write("ws/clip.mp4", "mp4");
  const std::string ready = media.serveFile("/files/ready.mp4", "ready video");
  const std::string gone = media.serveFile("/files/gone.mp4", FakeReply::text(404, "gone"));
  struct Case {
    const char* tool;
    const char* endpoint;
    json submitAnswer;
    std::string expected;  // empty: a saved "vid_" file
  };
  const std::vector<Case> cases = {
      {"generate_video", test::kVideoGenerationsPath, {{"video", {{"url", ready}}}}, ""},
      {"generate_video",
       test::kVideoGenerationsPath,
       {{"request_id", ""}, {"video", {{"url", gone}}}},
       R"({"error": "Video download failed: the server answered 404"})"},
      {"generate_video", test::kVideoGenerationsPath, json::object(),
       R"({"error": "No request_id or video_url in response"})"},
      {"edit_video",
       test::kVideoGenerationsPath,
       {{"video", {{"url", ready}}}},
       R"({"error": "No request_id in response"})"},
      {"extend_video", test::kVideoExtensionsPath, json::object(),
       R"({"error": "No request_id in response"})"},
  };
  for (const auto& c : cases) {
    server.on("POST", c.endpoint, FakeReply::json(200, c.submitAnswer));
    const std::string answer = runText(c.tool, {{"prompt", "p"}, {"video", "clip.mp4"}});
    if (c.expected.empty()) {
      const json parsed = json::parse(answer);
      EXPECT_EQ(parsed.value("status", ""), "ok");
      EXPECT_FALSE(parsed.contains("request_id"));
      expectSaved(parsed, "vid_", ".mp4", "ready video");
    } else {
      EXPECT_EQ(answer, c.expected) << c.tool << " " << c.submitAnswer;
    }
  }
  EXPECT_TRUE(media.stateQuestions().empty());
  // Only the first case saves a file.
  EXPECT_EQ(mediaFiles().size(), 1u);
}

TEST_F(MediaToolsTest, GenerateVideoSourceImage) {
  tmp.write("ws/pic.jpeg", "abc");
  tmp.write("ws/empty.png", "");
  media.acceptVideoJob(test::kVideoGenerationsPath, "job-img");
  media.jobStates("job-img", {FakeXaiMedia::done(media.serveFile("/files/v.mp4", "v"))});
  struct Case {
    const char* image;
    json sent;  // null: no "image" member
  };
  const std::vector<Case> cases = {
      {"missing.png", nullptr},
      {"http://images.example/a.png", {{"type", "image_url"}, {"url", "http://images.example/a.png"}}},
      {"data:image/png;base64,AAAA", {{"type", "image_url"}, {"url", "data:image/png;base64,AAAA"}}},
      {"pic.jpeg", {{"type", "image_url"}, {"url", "data:image/jpeg;base64,YWJj"}}},
      {"empty.png", {{"type", "image_url"}, {"url", "data:image/png;base64,"}}},
  };
  for (const auto& c : cases) {
    const json answer = run("generate_video", {{"prompt", "p"}, {"image", c.image}});
    EXPECT_EQ(answer.value("status", ""), "ok") << c.image;
    const json body = lastBodyTo(test::kVideoGenerationsPath);
    EXPECT_EQ(body.contains("image") ? body["image"] : json(), c.sent) << c.image;
  }
}

TEST_F(MediaToolsTest, GenerateVideoReferenceImages) {
  media.acceptVideoJob(test::kVideoGenerationsPath, "job-ref");
  media.jobStates("job-ref", {FakeXaiMedia::done(media.serveFile("/files/v.mp4", "v"))});
  struct Case {
    json references;
    json sent;  // null: no "reference_images" member
  };
  const std::vector<Case> cases = {
      {json::array({"https://a/1.png", {{"url", "https://a/2.png"}}, json::object()}),
       json::array({{{"url", "https://a/1.png"}}, {{"url", "https://a/2.png"}}})},
      {json::array({"", {{"url", ""}}}), nullptr},
      {"https://a/not-a-list.png", nullptr},
  };
  for (const auto& c : cases) {
    run("generate_video", {{"prompt", "p"}, {"reference_images", c.references}});
    const json body = lastBodyTo(test::kVideoGenerationsPath);
    EXPECT_EQ(body.contains("reference_images") ? body["reference_images"] : json(), c.sent) << c.references;
  }
  // An element that is neither text nor an object ends the call before anything is sent.
  server.clearRequests();
  // A number as an element ends the call before the submit.
  const json answer = run("generate_video", {{"prompt", "p"}, {"reference_images", {1}}});
  EXPECT_TRUE(answer.contains("error"));
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(MediaToolsTest, EditAndExtendVideoSendTheSourceVideo) {
  tmp.write("ws/clip.webm", "abcd");
  media.acceptVideoJob(test::kVideoGenerationsPath, "job-e");
  media.acceptVideoJob(test::kVideoExtensionsPath, "job-e");
  const std::string url = media.serveFile("/files/v.mp4", "changed video");
  media.jobStates("job-e", {FakeXaiMedia::done(url)});

  const json edited = run("edit_video", {{"prompt", "make it red"}, {"video", "clip.webm"}});
  EXPECT_EQ(lastBodyTo(test::kVideoGenerationsPath),
            json({{"model", "deze-imagine-video"},
                  {"prompt", "make it red"},
                  {"video", {{"type", "video_url"}, {"url", "data:video/mp4;base64,YWJjZA=="}}}}));
  expectSaved(edited, "edited_", ".mp4", "changed video");
  EXPECT_EQ(edited.value("request_id", ""), "job-e");

  const json extended =
      run("extend_video",
          {{"prompt", "then it rains"}, {"video", "https://cdn.example/v.mp4"}, {"duration", 7.8}});
  EXPECT_EQ(lastBodyTo(test::kVideoExtensionsPath),
            json({{"duration", 7},
                  {"model", "deze-imagine-video"},
                  {"prompt", "then it rains"},
                  {"video", {{"url", "https://cdn.example/v.mp4"}}}}));
  expectSaved(extended, "ext_", ".mp4", "changed video");
}

TEST_F(MediaToolsTest, EditAndExtendVideoSourceErrors) {
  tmp.write("ws/empty.mp4", "");
  for (const char* tool : {"edit_video", "extend_video"}) {
    EXPECT_EQ(runText(tool, {{"prompt", "p"}, {"video", ""}}), R"({"error": "video URL or path required"})");
    // A data URI is no web address: it names a (missing) workspace file.
    EXPECT_EQ(runText(tool, {{"prompt", "p"}, {"video", "data:video/mp4;base64,AAAA"}}),
              fixedError("Video not found: " + workspace() + "/data:video/mp4;base64,AAAA"));
    // "sub" does not exist, yet this reaches empty.mp4, so the ".." step is resolved before the
    // file is opened; the empty file then fails to read.
    EXPECT_EQ(runText(tool, {{"prompt", "p"}, {"video", "sub/../empty.mp4"}}),
              R"({"error": "Failed to read video file"})");
  }
  // None of these calls reaches the service.
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace deze
