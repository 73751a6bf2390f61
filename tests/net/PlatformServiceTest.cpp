// The fake platform's own contract, which the link tests and the browser tests rely
// on: a relay between two nodes in both sending forms, and the failure switches.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "net/PlatformClient.h"
#include "support/FakePlatformServer.h"
#include "support/IsolatedHome.h"
#include "support/TempDir.h"

namespace deze {
namespace {

using json = nlohmann::json;
using test::FakePlatformServer;
using test::PlatformFault;
using test::PlatformPaths;

// Each test gets its own temporary home with the environment isolated over it, a fresh fake
// platform and a client aimed at it. Members initialize in declaration order, so home exists
// before env reads its path, and platform listens before client takes its base URL; reordering
// them would break both.
class PlatformServiceTest : public ::testing::Test {
 protected:
  // Posts and expects 200, naming the path and body on failure. Parsing with exceptions off turns
  // a non-JSON body into a discarded value instead of throwing, so one bad answer fails a check
  // rather than aborting the test.
  json post(const std::string& path, const json& body) {
    const HttpResult result = client.post(path, body);
    EXPECT_EQ(result.status, 200) << path << " " << result.body;
    return json::parse(result.body, nullptr, false);
  }

  test::TempDir home;
  test::IsolatedHome env{home.path()};
  FakePlatformServer platform;
  PlatformClient client{platform.baseUrl()};
};

TEST_F(PlatformServiceTest, RelaysAMessageFromOneNodeToAnother) {
  // Only requests carrying this key are accepted; the last check shows that another key gets 401.
  platform.requireAgentKey("agent-key-1");
  for (const char* node : {"node_aaaaaaaaaaaa", "node_bbbbbbbbbbbb"})
    post(PlatformPaths::kRegister, {{"agent_key", "agent-key-1"}, {"node_id", node}, {"port", 1}});
  // The agent's tool names both ends; the node routes only the target.
  const std::string first = post(PlatformPaths::kRelaySend, {{"agent_key", "agent-key-1"},
                                                             {"from_node_id", "node_aaaaaaaaaaaa"},
                                                             {"to_node_id", "node_bbbbbbbbbbbb"},
                                                             {"message", "run the tests"}})["request_id"];
  // The second form names only target_node, so the poll below reports its sender as an empty
  // string.
  const std::string second =
      post(PlatformPaths::kRelaySend, {{"agent_key", "agent-key-1"},
                                       {"target_node", "node_bbbbbbbbbbbb"},
                                       {"message", "__system:list_assets"}})["request_id"];
  EXPECT_NE(first, second);
  // Node a polls nothing, because both messages were addressed to node b.
  EXPECT_EQ(post(PlatformPaths::kRelayPoll, {{"agent_key", "agent-key-1"}, {"node_id", "node_aaaaaaaaaaaa"}}),
            json({{"messages", json::array()}}));
  const json polled =
      post(PlatformPaths::kRelayPoll, {{"agent_key", "agent-key-1"}, {"node_id", "node_bbbbbbbbbbbb"}});
  // Node b gets both messages in send order, each with its own request id.
  EXPECT_EQ(
      polled,
      json({{"messages",
             {{{"from_node_id", "node_aaaaaaaaaaaa"}, {"message", "run the tests"}, {"request_id", first}},
              {{"from_node_id", ""}, {"message", "__system:list_assets"}, {"request_id", second}}}}}));
  // Each message is handed out once.
  EXPECT_TRUE(post(PlatformPaths::kRelayPoll,
                   {{"agent_key", "agent-key-1"}, {"node_id", "node_bbbbbbbbbbbb"}})["messages"]
                  .empty());

  // Polling by request id before any respond yields a null response.
  EXPECT_EQ(
      post(PlatformPaths::kRelayPoll, {{"agent_key", "agent-key-1"}, {"request_id", first}})["response"],
      nullptr);
  post(PlatformPaths::kRelayStreamEvent, {{"agent_key", "agent-key-1"},
                                          {"request_id", first},
                                          {"type", "content_delta"},
                                          {"seq", 0},
                                          {"data", {{"content", "ok"}}}});
  post(PlatformPaths::kRelayRespond,
       {{"agent_key", "agent-key-1"}, {"request_id", first}, {"response", "all green"}});
  // The recorded event carries the request id alongside the posted fields; the agent key is not
  // kept in it.
  EXPECT_EQ(
      platform.relayEvents(first),
      std::vector<json>(
          {{{"data", {{"content", "ok"}}}, {"request_id", first}, {"seq", 0}, {"type", "content_delta"}}}));
  EXPECT_EQ(
      post(PlatformPaths::kRelayPoll, {{"agent_key", "agent-key-1"}, {"request_id", first}})["response"],
      "all green");
  // Status is a GET with the request id in the query string, and it reports the stored response as
  // completed.
  const HttpResult status = client.get(std::string(PlatformPaths::kRelayStatus) + "?request_id=" + first);
  EXPECT_EQ(json::parse(status.body), json({{"response", "all green"}, {"status", "completed"}}));

  // Another key is refused everywhere.
  EXPECT_EQ(client.post(PlatformPaths::kRelayPoll, {{"agent_key", "other"}, {"node_id", "node_bbbbbbbbbbbb"}})
                .status,
            401);
}

// Each row sets a fault on the node list route and asks for 503. Both error faults answer with
// that status, as JSON or as HTML, while NotJson answers 200 with a body that does not parse.
// json::accept checks whether the body parses without throwing.
TEST_F(PlatformServiceTest, FailureSwitchesShapeTheAnswer) {
  const struct {
    PlatformFault fault;
    int status;
    const char* contentType;
    bool json;
  } rows[] = {
      {PlatformFault::JsonError, 503, "application/json", true},
      {PlatformFault::HtmlError, 503, "text/html", false},
      {PlatformFault::NotJson, 200, "text/html", false},
  };
  for (const auto& row : rows) {
    platform.setFault(PlatformPaths::kNodesList, row.fault, 503);
    const HttpResult result = client.post(PlatformPaths::kNodesList, {{"agent_key", "k"}});
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(json::accept(result.body), row.json) << result.body;
  }
  // The Slow fault delays the answer by the configured 150 ms but still answers normally, with a
  // nodes list.
  platform.setSlowDelay(std::chrono::milliseconds(150));
  platform.setFault(PlatformPaths::kNodesList, PlatformFault::Slow);
  const auto began = std::chrono::steady_clock::now();
  const HttpResult slow = client.post(PlatformPaths::kNodesList, {{"agent_key", "k"}});
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(150));
  EXPECT_EQ(slow.status, 200);
  EXPECT_TRUE(json::parse(slow.body).contains("nodes"));
  // Clearing the faults restores a plain 200.
  platform.clearFaults();
  EXPECT_EQ(client.post(PlatformPaths::kNodesList, {{"agent_key", "k"}}).status, 200);
  // A client aimed at an address with nothing listening reports status 0, the value this test
  // expects for a failed connection.
  EXPECT_EQ(PlatformClient(FakePlatformServer::closedBaseUrl()).post(PlatformPaths::kNodesList, {}).status,
            0);
}

}  // namespace
}  // namespace deze
