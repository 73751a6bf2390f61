// The real program stopped while a tool works in the program itself (a search reading
// a huge file, a walk of the whole system): SIGTERM ends a headless run, and the chat's
// stop ends a served chat, soon after, as they do during a shell command.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "files/UniqueFd.h"
#include "net/HttpClient.h"
#include "support/ChatStreamClient.h"
#include "support/Eventually.h"
#include "support/FakeServiceScript.h"
#include "support/FakeXaiChat.h"
#include "support/ProgramHarness.h"
#include "support/TempDir.h"

namespace deze {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ChatStreamScript;
using test::FakeService;

// How long a stopped run may take to end here: the stop itself takes well under a
// second; the rest is room for a loaded machine. Reading the sparse file to its end
// takes far longer.
constexpr int kEndSeconds = 8;

using test::chatScript;
using test::streamReply;

json toolCall(const std::string& name, const json& args) {
  return streamReply(ChatStreamScript().toolCall(0, "call_1", name, args.dump()).done());
}

class ToolStopEndToEndTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(workspace());
    const UniqueFd sparse(::open((workspace() + "/disk.img").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(sparse);
    if (::ftruncate(sparse.get(), off_t{100} << 30) != 0) GTEST_SKIP() << "this file system takes no sparse file";
  }

  std::string home() const { return tmp.file("home"); }
  std::string workspace() const { return tmp.file("ws"); }
  std::map<std::string, std::string> env(const FakeService& fake) const {
    return {{"HOME", home()}, {"XAI_BASE_URL", fake.baseUrl()}, {"XAI_API_KEY", "test-key"}};
  }
};

TEST_F(ToolStopEndToEndTest, SigtermEndsAHeadlessRunWhileAToolWorksInTheProgram) {
  const std::pair<const char*, json> calls[] = {
      {"search_files", {{"query", "zzqq"}, {"recursive", false}}},
      {"glob_files", {{"pattern", "*.none-such"}, {"directory", "/"}}},
  };
  for (const auto& [tool, args] : calls) {
    SCOPED_TRACE(tool);
    test::TempDir caseDir;
    FakeService fake(caseDir.path(),
                     chatScript({toolCall(tool, args), streamReply(ChatStreamScript().content("late").done())}));
    const std::string out = caseDir.file("out");
    test::BackgroundProgram program({"--format", "stream-json", "-t", "look"}, env(fake), workspace(), out);
    ASSERT_TRUE(test::eventually([&] { return caseDir.read("out").find("\"tool_start\"") != std::string::npos; }))
        << "the tool never started: " << caseDir.read("out");
    // A moment inside the work, as a user's stop comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.waitForExit(kEndSeconds), 143) << "not ended " << kEndSeconds << " s after SIGTERM";
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(kEndSeconds));
    EXPECT_EQ(caseDir.read("out").find("late"), std::string::npos);
  }
}

TEST_F(ToolStopEndToEndTest, TheChatsStopEndsAServedChatWhileAToolWorksInTheProgram) {
  FakeService fake(tmp.path(), chatScript({toolCall("search_files", {{"query", "zzqq"}, {"recursive", false}}),
                                           streamReply(ChatStreamScript().content("never").done()),
                                           streamReply(ChatStreamScript().content("next answer").done())}));
  const int port = test::FakeHttpServer::unusedPort();
  test::BackgroundProgram server({"serve", "--host", "127.0.0.1", "--port", std::to_string(port)}, env(fake),
                                 workspace(), tmp.file("serve.out"));
  const auto post = [&](const std::string& path, const std::string& body) {
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    request.method = "POST";
    request.body = body;
    request.headers = {"Content-Type: application/json"};
    request.timeoutSeconds = 5;
    return httpPerform(request);
  };
  ASSERT_TRUE(test::eventually([&] {
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/status";
    request.timeoutSeconds = 2;
    return httpPerform(request).status == 200;
  })) << tmp.read("serve.out");

  test::ChatStreamClient chat(port, json{{"message", "look"}, {"session", "served"}}.dump());
  ASSERT_TRUE(chat.readHeaders());
  ASSERT_EQ(chat.status, 200);
  bool started = false;
  while (auto frame = chat.nextChunk()) {
    const json event = test::frameEvent(*frame);
    if (event["type"] == "tool_start") {
      started = true;
      break;
    }
  }
  ASSERT_TRUE(started);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(post("/api/chat/stop", "{}").status, 200);
  const auto events = test::frameEvents(chat.readAllChunks(std::chrono::seconds(kEndSeconds)));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "done");
  EXPECT_EQ(events.back()["cancelled"], true);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(kEndSeconds));
  bool stoppedAnswer = false;
  for (const json& event : events)
    if (event["type"] == "tool_done") stoppedAnswer = event.dump().find("stopped") != std::string::npos;
  EXPECT_TRUE(stoppedAnswer) << json(events).dump();

  // The session is free again at once (the tool held it, answering 409, for as long
  // as it worked): the next message of it is taken.
  EXPECT_TRUE(test::eventually(
      [&] { return post("/api/chat", json{{"message", "again"}, {"session", "served"}}.dump()).status == 200; },
      std::chrono::seconds(3)));
  ::kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.waitForExit(15), 0);
}

}  // namespace
}  // namespace deze
