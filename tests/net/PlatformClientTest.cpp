#include "net/PlatformClient.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/FakePlatformServer.h"
#include "support/IsolatedHome.h"
#include "support/LoopbackListener.h"
#include "support/TempDir.h"
#include "support/TestScopes.h"

namespace deze {
namespace {

using test::CwdGuard;
using test::fileMode;
using test::LogCapture;

using nlohmann::json;
using test::FakePlatformServer;
using test::FakeReply;
using test::PlatformPaths;
using test::RecordedRequest;

// Every test talks to a fake on 127.0.0.1 only: no proxy may stand in between.
class PlatformClientTest : public ::testing::Test {
 protected:
  test::TempDir home;
  test::IsolatedHome env{home.path()};
  FakePlatformServer fake;
  PlatformClient client{fake.baseUrl()};
};

enum class Auth { None, Bearer, AgentKey };

struct RequestCase {
  std::string name;
  std::function<void(const PlatformClient&)> call;
  std::string method;
  std::string path;
  Auth auth;
  std::string body;  // exact bytes; "" for none
};

TEST_F(PlatformClientTest, EveryOperationSendsItsMethodPathHeadersAndExactBody) {
  const json nested = {{"z", 1}, {"a", {{"y", "ü"}, {"b", nullptr}}}};
  const std::vector<RequestCase> cases = {
      {"post with bearer",
       [&](const PlatformClient& c) { c.post("/platform/api/relay/send", nested, "tok"); }, "POST",
       "/platform/api/relay/send", Auth::Bearer, R"({"a":{"b":null,"y":"ü"},"z":1})"},
      {"post without bearer",
       [](const PlatformClient& c) {
         c.post("/x", json::array({1, "two"}));
       },
       "POST", "/x", Auth::None, R"([1,"two"])"},
      {"get with bearer", [](const PlatformClient& c) { c.get("/platform/api/nodes?x=1", "tok"); }, "GET",
       "/platform/api/nodes", Auth::Bearer, ""},
      {"get without bearer", [](const PlatformClient& c) { c.get("/y"); }, "GET", "/y", Auth::None, ""},
      {"syncChatSession", [](const PlatformClient& c) { c.syncChatSession("ak", "sess-1", "node-9"); },
       "POST", PlatformPaths::kChatSessions, Auth::AgentKey, R"({"node_id":"node-9","session_id":"sess-1"})"},
      {"syncChatMessage",
       [](const PlatformClient& c) {
         c.syncChatMessage("ak", "sess-1", "node-9", "assistant", "Hi \"there\"\n",
                           {{"model", "m"}, {"completion_tokens", 3}});
       },
       "POST", PlatformPaths::kChatMessages, Auth::AgentKey,
       R"({"content":"Hi \"there\"\n","metadata":{"completion_tokens":3,"model":"m"},"node_id":"node-9","role":"assistant","session_id":"sess-1"})"},
      {"pushXaiKey", [](const PlatformClient& c) { c.pushXaiKey("ak", "xai-1", "cluster"); }, "POST",
       PlatformPaths::kSettings, Auth::AgentKey, R"({"xai_api_key":"xai-1","xai_key_sharing":"cluster"})"},
      {"fetchUserSettings", [](const PlatformClient& c) { c.fetchUserSettings("ak"); }, "GET",
       PlatformPaths::kSettings, Auth::AgentKey, ""},
      {"getBalanceViaAgentKey", [](const PlatformClient& c) { c.getBalanceViaAgentKey("ak"); }, "GET",
       PlatformPaths::kBalance, Auth::AgentKey, ""},
      {"getBalance", [](const PlatformClient& c) { c.getBalance("tok"); }, "GET", PlatformPaths::kBalance,
       Auth::Bearer, ""},
      {"getModels", [](const PlatformClient& c) { c.getModels("tok"); }, "GET", PlatformPaths::kModels,
       Auth::Bearer, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clearRequests();
    c.call(client);
    const std::vector<RecordedRequest> recorded = fake.requests();
    ASSERT_EQ(recorded.size(), 1u);
    const RecordedRequest& request = recorded[0];
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.header("Content-Type"), "application/json");  // also on a GET
    EXPECT_EQ(request.hasHeader("Authorization"), c.auth == Auth::Bearer);
    if (c.auth == Auth::Bearer) {
      EXPECT_EQ(request.header("Authorization"), "Bearer tok");
    }
    EXPECT_EQ(request.hasHeader("X-Agent-Key"), c.auth == Auth::AgentKey);
    if (c.auth == Auth::AgentKey) {
      EXPECT_EQ(request.header("X-Agent-Key"), "ak");
    }
  }
}

TEST_F(PlatformClientTest, MessageMetadataIsSentOnlyWhenItHoldsSomething) {
  const std::pair<json, std::optional<std::string>> cases[] = {
      {json(nullptr), std::nullopt},
      {json::object(), std::nullopt},
      {json::array(), std::nullopt},
      {json(""), R"("")"},
      {json(0), "0"},
      {json::array({1}), "[1]"},
  };
  for (const auto& [metadata, expected] : cases) {
    fake.clearRequests();
    EXPECT_TRUE(client.syncChatMessage("ak", "s", "n", "user", "hello", metadata));
    const json body = fake.lastRequestTo(PlatformPaths::kChatMessages).json();
    ASSERT_TRUE(body.is_object()) << metadata.dump();
    EXPECT_EQ(body.contains("metadata"), expected.has_value()) << metadata.dump();
    if (expected) {
      EXPECT_EQ(body["metadata"].dump(), *expected);
    }
  }
}

TEST_F(PlatformClientTest, GenericCallsHandBackAnyStatusAndBodyUnjudged) {
  fake.on("POST", "/r", FakeReply::text(418, "not json at all"));
  fake.on("GET", "/moved", FakeReply::redirect("/target"));
  fake.on("GET", "/target", FakeReply::text(200, "followed"));
  fake.on("GET", "/empty", FakeReply::text(204, ""));

  const HttpResult teapot = client.post("/r", json::object());
  EXPECT_EQ(teapot.status, 418);
  EXPECT_EQ(teapot.body, "not json at all");

  const HttpResult moved = client.get("/moved");
  EXPECT_EQ(moved.status, 302);
  EXPECT_TRUE(fake.requestsTo("/target").empty());  // the redirect is not followed

  const HttpResult empty = client.get("/empty");
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");
}

TEST_F(PlatformClientTest, DedicatedOperationsCountOnlyTwoHundredsAsSuccess) {
  struct Case {
    FakeReply reply;
    bool success;
  };
  const Case cases[] = {
      {FakeReply::json(200, {{"ok", true}}), true},
      {FakeReply::text(204, ""), true},
      {FakeReply::text(299, "odd"), true},
      {FakeReply::redirect(fake.baseUrl() + PlatformPaths::kHealth), false},
      {FakeReply::json(401, {{"error", "invalid agent key"}}), false},
      {FakeReply::json(500, {{"error", "down"}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    for (const char* path :
         {PlatformPaths::kChatSessions, PlatformPaths::kChatMessages, PlatformPaths::kSettings}) {
      fake.enqueue("POST", path, c.reply);
    }
    EXPECT_EQ(client.syncChatSession("ak", "s", "n"), c.success);
    EXPECT_EQ(client.syncChatMessage("ak", "s", "n", "user", "x", nullptr), c.success);
    EXPECT_EQ(client.pushXaiKey("ak", "xai", "cluster"), c.success);
    if (c.success) continue;
    fake.enqueue("GET", PlatformPaths::kSettings, c.reply);
    fake.enqueue("GET", PlatformPaths::kBalance, c.reply);
    EXPECT_EQ(client.fetchUserSettings("ak"), std::nullopt);
    EXPECT_FALSE(client.getBalanceViaAgentKey("ak").has_value());
  }
  EXPECT_TRUE(fake.requestsTo(PlatformPaths::kHealth).empty());
}

TEST_F(PlatformClientTest, UserSettingsAreReadWithDefaultsAndStrictTypes) {
  struct Case {
    std::string body;
    std::optional<UserSettings> expected;
  };
  const Case cases[] = {
      {R"({"xai_api_key":"xk","xai_key_sharing":"private","xai_key_set":true})",
       UserSettings{"xk", "private", true}},
      {"{}", UserSettings{"", "cluster", false}},
      {R"({"xai_api_key":42,"xai_key_set":true})", UserSettings{"", "cluster", true}},
      {R"({"xai_api_key":null})", UserSettings{"", "cluster", false}},
      {R"({"xai_key_set":"yes"})", std::nullopt},
      {R"({"xai_key_sharing":7})", std::nullopt},
      {"[]", std::nullopt},
      {"<html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    fake.enqueue("GET", PlatformPaths::kSettings, FakeReply::text(200, c.body, "application/json"));
    LogCapture logs;
    EXPECT_EQ(client.fetchUserSettings("ak"), c.expected) << c.body;
    EXPECT_EQ(logs.contains("error PlatformClient: fetchUserSettings parse failed: "), !c.expected) << c.body;
  }
}

TEST_F(PlatformClientTest, BalancesAreReadAsNumbersWithZeroForMissingOnes) {
  struct Case {
    std::string body;
    std::optional<std::pair<double, double>> expected;
  };
  const Case cases[] = {
      {R"({"balance_usd":12.5,"total_consumed_usd":3})", std::pair(12.5, 3.0)},
      {R"({"balance_usd":-1})", std::pair(-1.0, 0.0)},
      {"{}", std::pair(0.0, 0.0)},
      {R"({"balance_usd":"12.5"})", std::nullopt},
      {R"({"total_consumed_usd":null})", std::nullopt},
      {"[1,2]", std::nullopt},
      {"not json", std::nullopt},
  };
  struct Reader {
    const char* name;
    std::function<std::optional<BalanceInfo>(const PlatformClient&)> read;
  };
  const Reader readers[] = {
      {"getBalanceViaAgentKey", [](const PlatformClient& c) { return c.getBalanceViaAgentKey("ak"); }},
      {"getBalance", [](const PlatformClient& c) { return c.getBalance("tok"); }},
  };
  for (const auto& reader : readers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(reader.name) + " " + c.body);
      fake.enqueue("GET", PlatformPaths::kBalance, FakeReply::text(200, c.body, "application/json"));
      LogCapture logs;
      const std::optional<BalanceInfo> info = reader.read(client);
      ASSERT_EQ(info.has_value(), c.expected.has_value());
      if (info) {
        EXPECT_EQ(info->balanceUsd, c.expected->first);
        EXPECT_EQ(info->totalConsumedUsd, c.expected->second);
      } else {
        EXPECT_TRUE(logs.contains(std::string("error PlatformClient: ") + reader.name + " parse failed: "));
      }
    }
    fake.enqueue("GET", PlatformPaths::kBalance, FakeReply::json(402, {{"error", "no"}}));
    LogCapture logs;
    EXPECT_FALSE(reader.read(client).has_value());
    EXPECT_TRUE(logs.contains(std::string("error PlatformClient: ") + reader.name + " failed with HTTP 402"))
        << logs.all();
  }
}

TEST_F(PlatformClientTest, ModelsComeBackAsParsedOrAsAnEmptyArray) {
  const std::pair<FakeReply, json> cases[] = {
      {FakeReply::json(200, {{"models", {"a", "b"}}, {"default", "a"}}),
       {{"models", {"a", "b"}}, {"default", "a"}}},
      {FakeReply::json(200, json::array({{{"id", "m"}}})), json::array({{{"id", "m"}}})},
      {FakeReply::json(200, "just text"), json("just text")},
      {FakeReply::text(200, "<html>"), json::array()},
      {FakeReply::json(500, {{"models", {"x"}}}), json::array()},
  };
  for (const auto& [reply, expected] : cases) {
    fake.enqueue("GET", PlatformPaths::kModels, reply);
    EXPECT_EQ(client.getModels("tok"), expected) << reply.body;
  }
}

TEST_F(PlatformClientTest, NoAnswerGivesStatusZeroEverywhere) {
  const PlatformClient closed(FakePlatformServer::closedBaseUrl());
  LogCapture logs;
  EXPECT_EQ(closed.post("/platform/api/relay/poll", json::object(), "bearer-secret").status, 0);
  EXPECT_TRUE(logs.contains("error PlatformClient POST /platform/api/relay/poll: ")) << logs.all();
  EXPECT_EQ(closed.get("/platform/api/nodes", "bearer-secret").status, 0);
  EXPECT_TRUE(logs.contains("error PlatformClient GET /platform/api/nodes: ")) << logs.all();
  EXPECT_FALSE(closed.syncChatSession("ak", "s", "n"));
  EXPECT_TRUE(logs.contains("debug PlatformClient: syncChatSession HTTP 0"));
  EXPECT_FALSE(closed.syncChatMessage("ak", "s", "n", "user", "x", nullptr));
  EXPECT_TRUE(logs.contains("debug PlatformClient: syncChatMessage HTTP 0 - "));
  EXPECT_FALSE(closed.pushXaiKey("agent-secret", "xai-secret", "cluster"));
  EXPECT_TRUE(logs.contains("error PlatformClient pushXaiKey: "));
  EXPECT_TRUE(logs.contains("error PlatformClient: pushXaiKey failed with HTTP 0"));
  EXPECT_EQ(closed.fetchUserSettings("ak"), std::nullopt);
  EXPECT_TRUE(logs.contains("error PlatformClient fetchUserSettings: "));
  EXPECT_TRUE(logs.contains("debug PlatformClient: fetchUserSettings HTTP 0"));
  EXPECT_FALSE(closed.getBalanceViaAgentKey("ak").has_value());
  EXPECT_TRUE(logs.contains("error PlatformClient getBalanceViaAgentKey: "));
  EXPECT_FALSE(closed.getBalance("tok").has_value());
  EXPECT_EQ(closed.getModels("tok"), json::array());
  // Credentials never reach the log.
  EXPECT_FALSE(logs.contains("xai-secret"));
  EXPECT_FALSE(logs.contains("agent-secret"));
  EXPECT_FALSE(logs.contains("bearer-secret"));
}

// The generic calls hand their callers the cause of a missing answer, naming what failed.
TEST_F(PlatformClientTest, NoAnswerKeepsItsCause) {
  const std::string closedUrl = FakePlatformServer::closedBaseUrl();
  const PlatformClient closed(closedUrl);
  const std::string closedAddress = closedUrl.substr(std::string("http://").size());
  EXPECT_EQ(closed.post("/p", json::object()).error,
            "Could not connect to the server at " + closedAddress + " (name not found or connection refused)");
  // A platform that takes the request and never answers, with a short time-out.
  const test::LoopbackListener stalled(
      [](UniqueFd connection, const std::atomic<bool>& stopping) { test::drainUntilStopped(connection.get(), stopping); });
  PlatformClient slow("http://127.0.0.1:" + std::to_string(stalled.port()));
  slow.setTimeoutSeconds(1);
  const HttpResult posted = slow.post("/p", json::object());
  EXPECT_EQ(posted.status, 0);
  const std::string timedOut = "No complete answer from the server at 127.0.0.1:" + std::to_string(stalled.port()) +
                               " within the time-out of 1 seconds";
  EXPECT_EQ(posted.error, timedOut);
  EXPECT_EQ(slow.get("/p").error, timedOut);
  EXPECT_EQ(client.get("/platform/api/health").error, "") << "an answer has no cause to give";
}

TEST_F(PlatformClientTest, BodyCutShortGivesStatusZeroWithTheBytesThatArrived) {
  FakeReply cut = FakeReply::text(200, R"({"requests":[{"id":"r1"}]})", "application/json");
  cut.cutAfter = 9;
  fake.on("POST", "/platform/api/relay/poll", cut);
  fake.on("GET", "/cut", cut);
  const HttpResult posted = client.post("/platform/api/relay/poll", {{"agent_key", "ak"}});
  EXPECT_EQ(posted.status, 0);
  EXPECT_EQ(posted.body, R"({"request)");
  const HttpResult got = client.get("/cut");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.body, R"({"request)");
}

TEST_F(PlatformClientTest, BaseUrlIsJoinedVerbatim) {
  const PlatformClient slashed(fake.baseUrl() + "/");
  fake.onMatch("GET", "//platform/api/health", [](const RecordedRequest&) {
    return FakeReply::json(200, {{"status", "double slash"}});
  });
  EXPECT_EQ(slashed.get("/platform/api/health").body, R"({"status":"double slash"})");
  slashed.syncChatSession("ak", "s", "n");
  const std::vector<RecordedRequest> recorded = fake.requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].path, "//platform/api/health");
  EXPECT_EQ(recorded[1].path, "//platform/api/node-chat/sessions.php");
  EXPECT_EQ(slashed.baseUrl(), fake.baseUrl() + "/");
}

TEST_F(PlatformClientTest, UnserialisableBodiesAreNeverSent) {
  LogCapture logs;
  EXPECT_EQ(client.post("/x", {{"text", "bad\xff"}}).status, 0);
  EXPECT_FALSE(client.syncChatSession("ak", "s\xc3", "n"));
  EXPECT_FALSE(client.syncChatMessage("ak", "s", "n", "user", "cut \xe2\x82", nullptr));
  EXPECT_FALSE(client.syncChatMessage("ak", "s", "n", "user", "fine", {{"note", "\xff"}}));
  EXPECT_FALSE(client.pushXaiKey("ak", "xai\x80", "cluster"));
  EXPECT_EQ(fake.requestCount(), 0u);
  EXPECT_TRUE(logs.contains("error PlatformClient POST /x: "));
  EXPECT_TRUE(logs.contains("error PlatformClient pushXaiKey: "));
}

TEST_F(PlatformClientTest, KeysWithLineBreaksNeverBecomeHeaderLines) {
  const std::string injected = "ak\r\nX-Injected: 1";
  EXPECT_FALSE(client.syncChatSession(injected, "s", "n"));
  EXPECT_FALSE(client.pushXaiKey(injected, "xai", "cluster"));
  EXPECT_EQ(client.fetchUserSettings(std::string("ak\0x", 4)), std::nullopt);
  EXPECT_FALSE(client.getBalanceViaAgentKey("ak\n").has_value());
  EXPECT_EQ(client.get("/y", "tok\nX-Injected: 1").status, 0);
  EXPECT_EQ(client.post("/y", json::object(), "tok\r").status, 0);
  EXPECT_EQ(fake.requestCount(), 0u);
}

TEST_F(PlatformClientTest, UrlEncodeKeepsOnlyUnreservedBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a b/c", "a%20b%2Fc"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"r?i=1&j=2#x+y", "r%3Fi%3D1%26j%3D2%23x%2By"},
      {"ü", "%C3%BC"},
      {std::string("\0\xff", 2), "%00%FF"},
      {"", ""},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(PlatformClient::urlEncode(text), encoded) << text;

  // The relay tool's status path reaches the platform with the id intact.
  client.get("/platform/api/relay/status?request_id=" + PlatformClient::urlEncode("id 1/&x"));
  EXPECT_EQ(fake.lastRequestTo("/platform/api/relay/status").query, "request_id=id%201%2F%26x");
}

TEST_F(PlatformClientTest, FakePlatformKeepsThePushedKeyAndChecksTheAgentKey) {
  EXPECT_EQ(client.fetchUserSettings("ak"), (UserSettings{"", "cluster", false}));
  ASSERT_TRUE(client.pushXaiKey("ak", "xai-pushed", "cluster"));
  EXPECT_EQ(client.fetchUserSettings("ak"), (UserSettings{"xai-pushed", "cluster", true}));
  fake.setBalance(1.5, 2.5);
  const std::optional<BalanceInfo> balance = client.getBalanceViaAgentKey("ak");
  ASSERT_TRUE(balance.has_value());
  EXPECT_EQ(balance->balanceUsd, 1.5);
  EXPECT_EQ(balance->totalConsumedUsd, 2.5);

  fake.requireAgentKey("right");
  EXPECT_FALSE(client.syncChatSession("wrong", "s", "n"));
  EXPECT_TRUE(client.syncChatSession("right", "s", "n"));
  EXPECT_FALSE(client.getBalanceViaAgentKey("wrong").has_value());
  EXPECT_TRUE(client.getBalance("bearer-only").has_value());
}

}  // namespace
}  // namespace deze
