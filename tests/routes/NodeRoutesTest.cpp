// The node and server routes against the fake platform.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "net/HttpClient.h"
#include "routes/PlatformTestFixture.h"
#include "support/EndlessAnswers.h"
#include "support/EnvGuard.h"
#include "support/FakeConnectProxy.h"
#include "support/Eventually.h"

namespace deze {
namespace {

using json = nlohmann::json;
using test::FakePlatformServer;
using test::FakeReply;
using test::kLinkedNodeId;
using test::PlatformFault;
using test::PlatformPaths;
using test::PlatformTest;

class NodeRoutesTest : public PlatformTest {};

// The linked node's own assets are sent to the local gallery with a 302 and no platform call.
TEST_F(NodeRoutesTest, OwnNodesAssetsRedirectWithoutAPlatformCall) {
  link();
  start();
  auto res = get(std::string("/api/nodes/") + kLinkedNodeId + "/assets");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"), "/api/assets");
  EXPECT_EQ(platform.requestCount(), 0u);
}

TEST_F(NodeRoutesTest, AssetsOfAnotherNodeComeFromItsRelayedAnswer) {
  link();
  start();
  // The first two polls carry no usable response, so the route keeps polling. The third carries
  // the list as JSON text, which is parsed and passed on compactly re-serialized.
  platform.enqueue("POST", PlatformPaths::kRelayPoll, FakeReply::json(200, {{"response", nullptr}}));
  platform.enqueue("POST", PlatformPaths::kRelayPoll, FakeReply::json(200, {{"status", "pending"}}));
  platform.enqueue("POST", PlatformPaths::kRelayPoll,
                   FakeReply::json(200, {{"response", R"([ {"id": "a.png", "size": 3} ])"}}));
  auto res = get("/api/nodes/node_ffffffffffff/assets");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body, R"([{"id":"a.png","size":3}])");

  // The list is asked for with a system message relayed to the target node, and each poll names
  // the request id the send returned.
  const json send = platform.lastRequestTo(PlatformPaths::kRelaySend).json();
  EXPECT_EQ(send, json({{"agent_key", "agent-key-1"},
                        {"message", "__system:list_assets"},
                        {"target_node", "node_ffffffffffff"}}));
  const auto polls = platform.requestsTo(PlatformPaths::kRelayPoll);
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0].json(), json({{"agent_key", "agent-key-1"}, {"request_id", "req_1"}}));
}

TEST_F(NodeRoutesTest, ShutdownEndsAnAssetWaitPromptly) {
  link();
  // At 1000 attempts 20 ms apart the wait could last about 20 seconds. Stopping the server must
  // cut it short within 3 seconds and still answer an empty list.
  start({}, [](HttpServer&, PlatformState& platform) {
    platform.link().assetPollAttempts = 1000;
    platform.link().assetPollInterval = std::chrono::milliseconds(20);
  });
  int status = 0;
  std::string body;
  std::thread asking([&] {
    if (auto res = get("/api/nodes/node_ffffffffffff/assets")) {
      status = res->status;
      body = res->body;
    }
  });
  // The server is stopped only once the first poll has been seen, so the stop falls inside the
  // wait and not before it.
  const bool polling = test::eventually([&] { return !platform.requestsTo(PlatformPaths::kRelayPoll).empty(); });
  EXPECT_TRUE(polling) << "the asset wait never polled the platform";
  const auto began = std::chrono::steady_clock::now();
  server->server.stop();
  asking.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "[]");
}

TEST_F(NodeRoutesTest, AssetsWithoutAUsableAnswerAreAnEmptyList) {
  link();
  start();  // 5 attempts, 1 ms apart
  const struct {
    const char* name;
    std::optional<FakeReply> send;
    std::optional<FakeReply> poll;  // the standing answer of every poll
    std::size_t polls;
  } rows[] = {
      {"never answered", {}, {}, 5},
      {"send refused", FakeReply::json(403, {{"error", "no"}}), {}, 0},
      {"send not JSON", FakeReply::text(200, "<html></html>", "text/html"), {}, 0},
      {"send not an object", FakeReply::json(200, json::array()), {}, 0},
      {"no request id", FakeReply::json(200, {{"success", true}}), {}, 0},
      {"request id not text", FakeReply::json(200, {{"request_id", 5}}), {}, 0},
      {"poll refused every time", {}, FakeReply::json(500, {{"error", "x"}}), 5},
      {"poll not an object every time", {}, FakeReply::json(200, json::array({1})), 5},
      {"poll not JSON", {}, FakeReply::text(200, "<html></html>", "text/html"), 1},
      {"response not text", {}, FakeReply::json(200, {{"response", 5}}), 1},
      {"response not JSON", {}, FakeReply::json(200, {{"response", "sorry"}}), 1},
  };
  for (const auto& row : rows) {
    // Requests are cleared for every row, so the poll count checks that row alone.
    platform.clearRequests();
    if (row.send) platform.enqueue("POST", PlatformPaths::kRelaySend, *row.send);
    // Exactly as many one-shot answers as the route is expected to ask for.
    for (std::size_t i = 0; row.poll && i < row.polls; ++i)
      platform.enqueue("POST", PlatformPaths::kRelayPoll, *row.poll);
    auto res = get("/api/nodes/node_ffffffffffff/assets");
    ASSERT_TRUE(res) << row.name;
    EXPECT_EQ(res->status, 200) << row.name;
    EXPECT_EQ(res->body, "[]") << row.name;
    EXPECT_EQ(platform.requestsTo(PlatformPaths::kRelayPoll).size(), row.polls) << row.name;
  }
}

// Without a login, each route answers on its own terms: some with 401 and their own message, the
// lists with 200 and connected false. The settings reply ends with the workspace path, so that row
// is compared by concatenation.
TEST_F(NodeRoutesTest, NotLinkedAnswersOfEveryRoute) {
  start();
  const struct {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* reply;
  } rows[] = {
      // Not linked is told before the body is looked at.
      {"POST", "/api/nodes/relay-request", "{broken", 401, R"({"error":"not connected to platform"})"},
      {"GET", "/api/nodes/node_ffffffffffff/assets", "", 401, R"({"error":"not connected"})"},
      {"GET", "/api/servers", "", 200, R"({"connected":false,"servers":[]})"},
      {"GET", "/api/nodes", "", 200, R"({"connected":false,"nodes":[]})"},
      {"POST", "/api/servers/subscribe", R"({"plan":"small"})", 401, R"({"error":"not authenticated"})"},
      {"POST", "/api/nodes/rename", R"({"label":"x"})", 401, R"({"error":"not connected to platform"})"},
      {"GET", "/api/node-settings", "", 200,
       R"({"chat_billing":"platform","has_xai_key":false,"model":"deze-4.20-beta-0309-reasoning","workspace":")"},
  };
  for (const auto& row : rows) {
    auto res = std::string(row.method) == "GET" ? get(row.path) : post(row.path, row.body);
    ASSERT_TRUE(res) << row.path;
    EXPECT_EQ(res->status, row.status) << row.path;
    if (std::string(row.path) == "/api/node-settings") {
      EXPECT_EQ(res->body, row.reply + workspace.path() + "\"}");
    } else {
      EXPECT_EQ(res->body, row.reply) << row.path;
    }
  }
  // A login without an agent key counts as not linked too.
  storeLogin({{"agent_key", ""}, {"node_id", kLinkedNodeId}});
  auto res = get("/api/nodes");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"connected":false,"nodes":[]})");
  EXPECT_EQ(platform.requestCount(), 0u);
}

// Checks run in order: JSON, then a present, non-empty node_id and message, then the node_id type.
// A number for node_id fails with 500 and an empty body. Only the last two rows reach the
// platform, and the platform's status and body are passed on verbatim, always labelled as JSON.
TEST_F(NodeRoutesTest, RelayRequestChecksInOrderAndPassesThePlatformAnswerOn) {
  link();
  start();
  const struct {
    const char* name;
    const char* body;
    std::optional<FakeReply> platformReply;
    int status;
    std::string reply;
  } rows[] = {
      {"not JSON", "{broken", {}, 400, R"({"error":"invalid JSON"})"},
      {"no message",
       R"({"node_id":"node_ffffffffffff"})",
       {},
       400,
       R"({"error":"node_id and message required"})"},
      {"empty node",
       R"({"node_id":"","message":"hi"})",
       {},
       400,
       R"({"error":"node_id and message required"})"},
      {"node id not text", R"({"node_id":5,"message":"hi"})", {}, 500, ""},
      {"refused", R"({"node_id":"node_ffffffffffff","message":"hi"})",
       FakeReply::json(403, {{"error", "not your node"}}), 403, R"({"error":"not your node"})"},
      {"verbatim", R"({"node_id":"node_ffffffffffff","message":"hi"})",
       FakeReply::text(202, "{ \"request_id\" : \"r-9\" }", "text/plain"), 202,
       R"({ "request_id" : "r-9" })"},
  };
  for (const auto& row : rows) {
    if (row.platformReply) platform.enqueue("POST", PlatformPaths::kRelaySend, *row.platformReply);
    auto res = post("/api/nodes/relay-request", row.body);
    ASSERT_TRUE(res) << row.name;
    EXPECT_EQ(res->status, row.status) << row.name;
    EXPECT_EQ(res->body, row.reply) << row.name;
    if (row.status != 500) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << row.name;
    }
  }
  // The four rows refused before the platform sent nothing, so only two sends were made.
  EXPECT_EQ(platform.requestsTo(PlatformPaths::kRelaySend).size(), 2u);
  EXPECT_EQ(platform.lastRequestTo(PlatformPaths::kRelaySend).json(),
            json({{"agent_key", "agent-key-1"}, {"message", "hi"}, {"target_node", "node_ffffffffffff"}}));

  // The fake's own relay queues the message for the target node.
  auto res = post("/api/nodes/relay-request", R"({"node_id":"node_ffffffffffff","message":"build it"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const std::string requestId = json::parse(res->body)["request_id"];
  EXPECT_EQ(platform.relayRequestIds().back(), requestId);
}

// A platform that cannot be reached, or whose answer never ends, is answered 500 with
// the cause, never with whatever part of a body arrived before the transfer failed.
TEST_F(NodeRoutesTest, RelayRequestAndSubscribeAnswerTheCauseOfAFailedTransfer) {
  link();
  test::EndlessAnswers endless(test::EndlessBody::LongString);
  struct Case {
    const char* label;
    std::string platformUrl;
    std::string cause;
  };
  const Case cases[] = {
      {"closed", FakePlatformServer::closedBaseUrl(), "Could not connect to the server at 127.0.0.1:"},
      {"endless", endless.baseUrl(), "The answer of the server at 127.0.0.1:" + std::to_string(endless.port()) +
                                         " is larger than 4 MiB; it was not read past that"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    start(baseConfig(c.platformUrl));
    for (const auto& [path, body] : {std::pair{"/api/nodes/relay-request", R"({"node_id":"node_ffffffffffff","message":"hi"})"},
                                     {"/api/servers/subscribe", R"({"plan":"small"})"}}) {
      auto res = post(path, body);
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 500) << path;
      EXPECT_LT(res->body.size(), 1000u) << path;
      const json answer = json::parse(res->body, nullptr, false);
      ASSERT_TRUE(answer.is_object()) << path << ": " << res->body.substr(0, 200);
      // rfind with position 0 works as a starts-with check, since the closed port's number varies.
      EXPECT_EQ(answer.value("error", "").rfind(c.cause, 0), 0u) << path << ": " << answer.dump();
    }
  }

  // A proxy's own answer in the platform's place is a 502 naming the proxy, never the
  // proxy's 407, which a browser would take for a request of its own.
  test::FakeConnectProxy proxy;
  proxy.setOwnAnswer("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
                     "Content-Length: 0\r\nConnection: close\r\n\r\n");
  test::EnvGuard env;
  // Every other proxy variable is unset, so only http_proxy routes the platform call through the
  // fake proxy.
  env.unsetProxyVariables().set("http_proxy", proxy.url());
  // Idle connections are closed before and after, so no pooled connection bypasses the proxy and
  // none made through it is reused by a later test.
  closeIdleHttpConnections();
  start();
  const auto res = post("/api/nodes/relay-request", R"({"node_id":"node_ffffffffffff","message":"hi"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(json::parse(res->body), json({{"error", answeredStatusText(407, "127.0.0.1:" + std::to_string(proxy.port()))}}));
  closeIdleHttpConnections();
}

// Either a bare array or an object's "nodes" array is taken. A missing or non-array field, a
// refusal, or HTML all become an empty list with connected true. Every row has a reply, so
// dereferencing it without a check holds.
TEST_F(NodeRoutesTest, NodesListTakesTheArrayInEitherShape) {
  link();
  start();
  const struct {
    const char* name;
    std::optional<FakeReply> reply;
    json nodes;
  } rows[] = {
      {"bare array", FakeReply::json(200, json::array({{{"node_id", "node_1"}}})),
       json::array({{{"node_id", "node_1"}}})},
      {"object without nodes", FakeReply::json(200, {{"count", 0}}), json::array()},
      {"nodes not an array", FakeReply::json(200, {{"nodes", "none"}}), json::array()},
      {"refused", FakeReply::json(500, json::array({1})), json::array()},
      {"HTML", FakeReply::text(200, "<html></html>", "text/html"), json::array()},
  };
  for (const auto& row : rows) {
    platform.enqueue("POST", PlatformPaths::kNodesList, *row.reply);
    auto res = get("/api/nodes");
    ASSERT_TRUE(res) << row.name;
    EXPECT_EQ(res->status, 200) << row.name;
    EXPECT_EQ(json::parse(res->body), json({{"connected", true}, {"nodes", row.nodes}})) << row.name;
  }
  EXPECT_EQ(platform.lastRequestTo(PlatformPaths::kNodesList).json(), json({{"agent_key", "agent-key-1"}}));
  // The fake's own list holds the nodes that registered.
  ASSERT_TRUE(post("/api/auth/connect", R"({"api_key":"agent-key-1","label":"desk"})"));
  auto res = get("/api/nodes");
  ASSERT_TRUE(res);
  const json nodes = json::parse(res->body)["nodes"];
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]["label"], "desk");
  EXPECT_EQ(nodes[0]["port"], server->server.port());
}

TEST_F(NodeRoutesTest, ServersListAddsConnectedOrFallsBackToEmpty) {
  link();
  start();
  auto res = get("/api/servers");
  ASSERT_TRUE(res);
  json reply = json::parse(res->body);
  EXPECT_EQ(reply["connected"], true);
  ASSERT_EQ(reply["servers"].size(), 1u);
  // With no queued reply, the fake platform's default list holds one server.
  EXPECT_EQ(reply["servers"][0]["main_ip"], "192.0.2.10");

  // Whether the fault is an HTML page, non-JSON text with 200, or a JSON error, each arrives with
  // status 502 and still yields 200 with an empty server list.
  const struct {
    const char* name;
    PlatformFault fault;
    int status;
    std::string body;
  } rows[] = {
      {"HTML error page", PlatformFault::HtmlError, 200, R"({"connected":true,"servers":[]})"},
      {"HTML with 200", PlatformFault::NotJson, 200, R"({"connected":true,"servers":[]})"},
      {"JSON error", PlatformFault::JsonError, 200, R"({"connected":true,"servers":[]})"},
  };
  for (const auto& row : rows) {
    platform.setFault(PlatformPaths::kServersList, row.fault, 502);
    res = get("/api/servers");
    ASSERT_TRUE(res) << row.name;
    EXPECT_EQ(res->status, row.status) << row.name;
    EXPECT_EQ(res->body, row.body) << row.name;
  }
  platform.clearFaults();
  // A JSON null answer yields connected true with no servers key, while a JSON array fails with
  // 500.
  platform.enqueue("POST", PlatformPaths::kServersList, FakeReply::json(200, nullptr));
  res = get("/api/servers");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"connected":true})");
  platform.enqueue("POST", PlatformPaths::kServersList, FakeReply::json(200, json::array()));
  res = get("/api/servers");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
}

TEST_F(NodeRoutesTest, SubscribeAndPlansUseTheAccessTokenAsBearer) {
  link();
  start();
  auto res = post("/api/servers/subscribe", R"({ "plan" : "small", "region": "fra" })");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body), json({{"plan", "small"}, {"success", true}}));
  auto sent = platform.lastRequestTo(PlatformPaths::kSubscribe);
  EXPECT_EQ(sent.header("Authorization"), "Bearer access-tok");
  // The forwarded body is the client's JSON re-serialized compactly with its keys sorted.
  EXPECT_EQ(sent.body, R"({"plan":"small","region":"fra"})");

  // A refusal from the platform passes through with its status and text unchanged.
  platform.enqueue("POST", PlatformPaths::kSubscribe, FakeReply::text(402, "payment required", "text/plain"));
  res = post("/api/servers/subscribe", R"({"plan":"big"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 402);
  EXPECT_EQ(res->body, "payment required");
  res = post("/api/servers/subscribe", "nope");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"({"error":"invalid JSON"})");

  res = get("/api/plans");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body), json({{"plans", {{{"id", "small"}, {"price", 5.0}}}}}));
  EXPECT_EQ(platform.lastRequestTo(PlatformPaths::kPlans).header("Authorization"), "Bearer access-tok");
  // A failed plans fetch still answers 200, with an error and an empty list.
  platform.setFault(PlatformPaths::kPlans, PlatformFault::HtmlError, 503);
  res = get("/api/plans");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"error":"failed to fetch plans","plans":[]})");

  // Without an access token no bearer header is sent.
  platform.clearFaults();
  // This login has no access token, so the plans request carries no Authorization header.
  storeLogin({{"agent_key", "agent-key-1"}, {"node_id", kLinkedNodeId}});
  ASSERT_TRUE(get("/api/plans"));
  EXPECT_FALSE(platform.lastRequestTo(PlatformPaths::kPlans).hasHeader("Authorization"));
}

TEST_F(NodeRoutesTest, LocalModeKeepsServersAndPlansAway) {
  link();
  ServeConfig config = baseConfig(platform.baseUrl());
  config.localMode = true;
  start(config);
  // In local mode the refusal comes before the body is parsed, and neither route reaches the
  // platform.
  auto res = post("/api/servers/subscribe", "not even JSON");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"({"error":"not available in local mode"})");
  res = get("/api/plans");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"plans":[]})");
  EXPECT_EQ(platform.requestCount(), 0u);
}

TEST_F(NodeRoutesTest, RenameChecksItsInputThenTheLink) {
  start();
  const struct {
    const char* name;
    const char* body;
    bool linked;
    std::optional<FakeReply> platformReply;
    int status;
    std::string reply;
  } rows[] = {
      {"not JSON", "{", true, {}, 400, R"({"error":"invalid JSON"})"},
      {"empty label before the link", R"({"label":""})", false, {}, 400, R"({"error":"label required"})"},
      {"no label", R"({})", true, {}, 400, R"({"error":"label required"})"},
      {"label not text", R"({"label":1})", true, {}, 500, ""},
      {"not linked", R"({"label":"desk"})", false, {}, 401, R"({"error":"not connected to platform"})"},
      {"refused with JSON", R"({"label":"desk"})", true, FakeReply::json(404, {{"error", "unknown node"}}),
       404, R"({"error":"unknown node"})"},
      {"refused with HTML", R"({"label":"desk"})", true, FakeReply::text(502, "<html></html>", "text/html"),
       502, R"({"error":"rename failed"})"},
      {"blanks sent as they are", R"({"label":"   "})", true, FakeReply::json(200, {{"success", true}}), 200,
       R"({"label":"   ","success":true})"},
  };
  for (const auto& row : rows) {
    // The login is stored again in every row, because an unlinked row replaces it with one that
    // has an empty node id.
    if (row.linked) {
      link();
    } else {
      storeLogin({{"agent_key", "agent-key-1"}, {"node_id", ""}});
    }
    if (row.platformReply) platform.enqueue("POST", PlatformPaths::kRename, *row.platformReply);
    auto res = post("/api/nodes/rename", row.body);
    ASSERT_TRUE(res) << row.name;
    EXPECT_EQ(res->status, row.status) << row.name;
    EXPECT_EQ(res->body, row.reply) << row.name;
  }
  // Only the three rows that reached the platform sent a rename, and the last one carried the
  // blank label.
  EXPECT_EQ(platform.requestsTo(PlatformPaths::kRename).size(), 3u);
  EXPECT_EQ(platform.lastRequestTo(PlatformPaths::kRename).json(),
            json({{"agent_key", "agent-key-1"}, {"label", "   "}, {"node_id", kLinkedNodeId}}));
}

TEST_F(NodeRoutesTest, NodeSettingsShowTheLinkWhenThereIsALogin) {
  env.set("XAI_API_KEY", "xai-own");
  ServeConfig config = baseConfig(platform.baseUrl());
  config.model = "m-1";
  config.chatBilling = "xai_direct";
  start(config);
  // A stored login, even with empty fields, adds connected and node_id to the settings. Without
  // any login they are left out. The xAI key from the environment shows only as a flag.
  storeLogin({{"agent_key", ""}, {"node_id", ""}});
  auto res = get("/api/node-settings");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), json({{"chat_billing", "xai_direct"},
                                          {"connected", false},
                                          {"has_xai_key", true},
                                          {"model", "m-1"},
                                          {"node_id", ""},
                                          {"workspace", workspace.path()}}));
  link();
  res = get("/api/node-settings");
  ASSERT_TRUE(res);
  const json reply = json::parse(res->body);
  EXPECT_EQ(reply["connected"], true);
  EXPECT_EQ(reply["node_id"], kLinkedNodeId);
  // The agent key is never echoed in the settings, and building them calls the platform zero
  // times.
  EXPECT_EQ(res->body.find("agent-key-1"), std::string::npos);
  EXPECT_EQ(platform.requestCount(), 0u);
}

}  // namespace
}  // namespace deze
