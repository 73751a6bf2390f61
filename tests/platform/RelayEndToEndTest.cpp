// Two serving programs linked to one fake platform: an agent task of the first node
// asks the second through relay_to_node; the second runs it with its own tools and
// answers; the first run's tool result holds that answer.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "net/HttpClient.h"
#include "support/FakeHttpServer.h"
#include "support/FakeXaiChat.h"
#include "support/ProgramHarness.h"
#include "support/TempDir.h"

namespace deze {
namespace {

using json = nlohmann::json;
using test::ChatStreamScript;

constexpr const char* kAgentKey = "agent-e2e";
constexpr const char* kSecondNode = "node_bbbbbbbbbbbb";

json streamReply(const ChatStreamScript& script) { return {{"chunks", script.pieces()}}; }

// One node: its own home (login), workspace and serving program.
struct Node {
  Node(const test::TempDir& tmp, const std::string& name, const std::string& platformUrl)
      : home(tmp.file(name + "/home")),
        workspace(tmp.file(name + "/ws")),
        port(test::FakeHttpServer::unusedPort()) {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(workspace);
    env = {{"HOME", home}, {"XAI_BASE_URL", platformUrl}};
    args = {"--platform-url", platformUrl, "-d", workspace};
    output = tmp.file(name + "/serve.out");
  }
  void serve() {
    std::vector<std::string> serveArgs = args;
    for (const char* extra : {"serve", "--host", "127.0.0.1"}) serveArgs.push_back(extra);
    serveArgs.push_back("--port");
    serveArgs.push_back(std::to_string(port));
    program = std::make_unique<test::BackgroundProgram>(serveArgs, env, workspace, output);
  }
  HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "") const {
    HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    request.timeoutSeconds = 10;
    if (method == "POST") {
      request.headers = {"Content-Type: application/json"};
      request.body = body;
    }
    return httpPerform(request);
  }
  bool waitUntilServing() const {
    for (int i = 0; i < 200; ++i) {
      if (call("GET", "/api/node-settings").status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string home;
  std::string workspace;
  int port;
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  std::string output;
  std::unique_ptr<test::BackgroundProgram> program;
};

TEST(RelayEndToEndTest, OneNodesAgentRelaysATaskThatTheOtherRunsWithItsTools) {
  test::TempDir tmp;
  // The chat of both nodes goes through the platform, in this order: the first node's
  // first turn, the second node's two turns, the first node's last turn.
  const json chatReplies = json::array(
      {streamReply(
           ChatStreamScript()
               .toolCall(0, "call_a1", "relay_to_node",
                         json({{"node_id", kSecondNode}, {"message", "What is the secret?"}, {"timeout", 30}})
                             .dump())
               .done()),
       streamReply(ChatStreamScript().toolCall(0, "call_b1", "read_file", R"({"path":"secret.txt"})").done()),
       streamReply(ChatStreamScript().content("The secret is 42.").done()),
       streamReply(ChatStreamScript().content("The other node says 42.").done())});
  test::FakeService platform(
      tmp.path(),
      {{"platform", {{"agent_key", kAgentKey}}},
       {"routes", {{{"method", "POST"}, {"path", test::kPlatformChatPath}, {"replies", chatReplies}}}}});

  Node first(tmp, "a", platform.baseUrl());
  Node second(tmp, "b", platform.baseUrl());
  tmp.write("b/ws/secret.txt", "the secret number is 42\n");
  // The second node keeps the id it already had when it links.
  tmp.write("b/home/.reveruroz/auth.json", json({{"node_id", kSecondNode}}).dump());
  first.serve();
  second.serve();
  ASSERT_TRUE(first.waitUntilServing()) << tmp.read("a/serve.out");
  ASSERT_TRUE(second.waitUntilServing()) << tmp.read("b/serve.out");
  for (Node* node : {&first, &second}) {
    const HttpResponse linked =
        node->call("POST", "/api/auth/connect", json({{"api_key", kAgentKey}}).dump());
    ASSERT_EQ(linked.status, 200) << linked.body;
  }
  const std::string firstNode = json::parse(tmp.read("a/home/.reveruroz/auth.json"))["node_id"];
  EXPECT_EQ(json::parse(second.call("GET", "/api/node-settings").body)["node_id"], kSecondNode);

  // The first node's agent runs the task with the first node's login.
  std::vector<std::string> task = first.args;
  for (const char* extra : {"--mode", "agent", "--task", "Ask the other node for the secret"})
    task.push_back(extra);
  const test::ProgramResult run = test::runProgram(task, first.env, first.workspace, "", 60);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("The other node says 42."), std::string::npos) << run.out << run.err;

  std::vector<json> chats;
  std::vector<json> events;
  json answer;
  for (const json& request : platform.requests()) {
    if (request["path"] == test::kPlatformChatPath)
      chats.push_back(json::parse(request["body"].get<std::string>()));
    if (request["path"] == "/platform/api/relay/stream-event")
      events.push_back(json::parse(request["body"].get<std::string>()));
    if (request["path"] == "/platform/api/relay/respond")
      answer = json::parse(request["body"].get<std::string>());
  }
  ASSERT_EQ(chats.size(), 4u);
  // The second node got the task with the sender named and read its own file.
  EXPECT_EQ(chats[1]["messages"].back()["content"], "[Relay from " + firstNode + "]\nWhat is the secret?");
  EXPECT_NE(chats[2]["messages"].back()["content"].get<std::string>().find("the secret number is 42"),
            std::string::npos);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["type"], "tool_start");
  EXPECT_EQ(events.back()["type"], "done");
  EXPECT_EQ(answer["response"], "The secret is 42.");
  // The first node's tool result, the last message before its final turn, holds the answer.
  const json toolResult = chats[3]["messages"].back();
  EXPECT_EQ(toolResult["role"], "tool");
  const json result = json::parse(toolResult["content"].get<std::string>());
  EXPECT_EQ(result["response"], "The secret is 42.");
}

}  // namespace
}  // namespace deze
