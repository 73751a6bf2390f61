/*
 * Tests the relay_to_node tool against a fake platform server and its relay stub. A task is sent
 * once with the stored agent key and node id, then polled by request id until a final status, a
 * deadline or a stop. Each test scripts the send or status replies on the fake relay, calls
 * relayToNodeWith with the fixture's options, and compares the exact JSON answer text and the
 * requests the fake recorded. The fixture saves a login that points at the fake platform before
 * every test, so tests that need a different login relink or clear it. Timeout clamping, URL
 * escaping, argument errors and dispatch through ToolExecutor are covered too.
 */
#include "executor/RelayTools.h"

#include <gtest/gtest.h>

#include <climits>

#include "app/Config.h"
#include "credentials/AuthManager.h"
#include "executor/ToolHandlers.h"
#include "executor/ToolExecutor.h"
#include "executor/ToolStop.h"
#include "net/ToolRequestMark.h"
#include "support/FakePlatformRelay.h"
#include "support/FakePlatformServer.h"
#include "support/IsolatedHome.h"
#include "support/NoAnswerPeers.h"
#include "support/StopAfter.h"
#include "support/TempDir.h"
#include "tools/ToolRegistry.h"

namespace deze {
namespace {

using nlohmann::json;
using test::FakePlatformRelay;
using test::FakeReply;

class RelayToolsTest : public test::TempDirTest {
 protected:
  // The fake relay answers sends with request id "req-1", which is why every successful answer
  // below carries it.
  RelayToolsTest() : relay(platform, "req-1") {
    // A 10 ms poll interval and zero grace keep the polling tests fast: with grace 0, a timeout of
    // 1 waits about one second.
    options.pollInterval = std::chrono::milliseconds(10);
    options.graceSeconds = 0;
    link(platform.baseUrl());
  }
  // Saves the tokens under the isolated home. ASSERT_TRUE in a void helper only returns from the
  // helper, so a failed save does not stop the calling test.
  void link(const std::string& platformUrl, const std::string& agentKey = "agent-key",
            const std::string& nodeId = "node-a") {
    AuthTokens tokens;
    tokens.agentKey = agentKey;
    tokens.nodeId = nodeId;
    tokens.platformUrl = platformUrl;
    ASSERT_TRUE(AuthManager::save(tokens));
  }
  std::string relayTo(const json& arguments) { return relayToNodeWith(arguments, options); }

  // Members are built before the constructor body runs, so HOME is already redirected to the temp
  // folder when link() saves the login.
  test::IsolatedHome env{tmp.path()};
  test::FakePlatformServer platform;
  FakePlatformRelay relay;
  RelayOptions options;
};

// Has no timeout, so the default of 30 seconds is sent.
const json kTask = {{"node_id", "node-b"}, {"message", "run the tests"}};

TEST_F(RelayToolsTest, SendsThenPollsUntilCompleted) {
  // Three replies: "pending" and "running" keep the loop waiting, and "completed" ends it.
  relay.statusReplies({FakePlatformRelay::status("pending"), FakeReply::json(200, {{"status", "running"}}),
                       FakePlatformRelay::completed("all green")});
  EXPECT_EQ(relayTo(kTask), R"({"request_id":"req-1","response":"all green"})");

  const auto sends = relay.sendRequests();
  ASSERT_EQ(sends.size(), 1u);
  // The body is dumped with sorted keys and carries the agent key itself rather than an
  // Authorization header.
  EXPECT_EQ(sends[0].body,
            R"({"agent_key":"agent-key","from_node_id":"node-a","message":"run the tests","timeout":30,)"
            R"("to_node_id":"node-b"})");
  EXPECT_FALSE(sends[0].hasHeader("Authorization"));
  EXPECT_EQ(sends[0].header(kToolRequestMarkHeader), "1") << "made on the model's behalf";

  const auto polls = relay.statusRequests();
  // One poll per scripted reply: polling stops at the first completed status.
  ASSERT_EQ(polls.size(), 3u);
  for (const auto& poll : polls) {
    EXPECT_EQ(poll.header(kToolRequestMarkHeader), "1");
    EXPECT_EQ(poll.query, "request_id=req-1");
    EXPECT_FALSE(poll.hasHeader("Authorization"));
    // Polls carry no credentials at all; the request id alone identifies the relay.
    EXPECT_FALSE(poll.hasHeader("X-Agent-Key"));
    EXPECT_EQ(poll.body.find("agent-key"), std::string::npos);
  }
}

TEST_F(RelayToolsTest, CompletedResponseIsCopiedWhateverItsType) {
  // Any JSON type of response is copied as is; a completed status with no response field gives an
  // empty string.
  const std::pair<FakeReply, const char*> cases[] = {
      {FakePlatformRelay::completed({{"text", "hi"}, {"turns", 2}}),
       R"({"request_id":"req-1","response":{"text":"hi","turns":2}})"},
      {FakePlatformRelay::completed(json::array({1, "two"})),
       R"({"request_id":"req-1","response":[1,"two"]})"},
      {FakePlatformRelay::completed(7), R"({"request_id":"req-1","response":7})"},
      {FakePlatformRelay::completed(nullptr), R"({"request_id":"req-1","response":null})"},
      {FakePlatformRelay::completedWithoutResponse(), R"({"request_id":"req-1","response":""})"},
  };
  for (const auto& [reply, answer] : cases) {
    // statusReplies replaces the scripted queue, so each case starts afresh.
    relay.statusReplies({reply});
    EXPECT_EQ(relayTo(kTask), answer);
  }
}

TEST_F(RelayToolsTest, RelayEndingWithoutAnAnswer) {
  // "failed" and "timeout" end the relay without an answer, and the answer names the status.
  for (const char* state : {"failed", "timeout"}) {
    relay.statusReplies({FakePlatformRelay::status("pending"), FakePlatformRelay::status(state)});
    EXPECT_EQ(
        relayTo(kTask),
        json({{"error", std::string("relay ended with status: ") + state}, {"request_id", "req-1"}}).dump());
  }
}

TEST_F(RelayToolsTest, DeadlinePassesWhilePendingOrFailing) {
  // HTTP errors, text that is not JSON, a non-object, and a status that is not a string all count
  // as unfinished, so polling goes on rather than failing.
  const std::vector<FakeReply> unfinished[] = {
      {FakePlatformRelay::status("pending")},
      {FakeReply::json(404, {{"error", "unknown"}}), FakeReply::text(500, "oops"),
       FakeReply::text(200, "not json"), FakeReply::json(200, json::array()),
       FakeReply::json(200, {{"status", 3}})},
  };
  for (const auto& replies : unfinished) {
    // Clears the recorded requests so the poll count below covers only this round.
    platform.clearRequests();
    relay.statusReplies(replies);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(relayTo({{"node_id", "node-b"}, {"message", "m"}, {"timeout", 1}}),
              R"({"error":"timed out waiting for remote node response","request_id":"req-1"})");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(950));
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    // More polls than scripted replies shows that none of them ended the loop before the deadline.
    EXPECT_GT(relay.statusRequests().size(), replies.size());
  }
}

TEST_F(RelayToolsTest, TimeoutArgumentIsSentAsAnInteger) {
  relay.statusReplies({FakePlatformRelay::completed("ok")});
  // An absent or non-numeric timeout gives 30, a fraction is truncated (2.9 → 2), 0 and negatives
  // pass unchanged, and the value is capped at 600, so 1e12 → 600.
  const std::pair<json, int> cases[] = {
      {nullptr, 30}, {5, 5}, {2.9, 2}, {"5", 30}, {true, 30}, {0, 0}, {-3, -3}, {600, 600}, {601, 600}, {1e12, 600},
  };
  for (const auto& [timeout, sent] : cases) {
    platform.clearRequests();
    json arguments = kTask;
    if (!timeout.is_null()) arguments["timeout"] = timeout;
    relayTo(arguments);
    EXPECT_EQ(relay.sendRequests().at(0).json()["timeout"], sent) << timeout;
  }
}

TEST(RelayWaitDuration, TimeoutPlusGraceWithinTheBound) {
  using std::chrono::seconds;
  // The wait is timeout plus grace, with the timeout kept between 1 and 600: -100 gives 1 + 15 =
  // 16 and INT_MAX gives 600 + 15 = 615. Both at INT64_MAX give 1200, so the sum does not
  // overflow.
  EXPECT_EQ(relayWaitDuration(30, 15), seconds(45));
  EXPECT_EQ(relayWaitDuration(2, 15), seconds(17));
  EXPECT_EQ(relayWaitDuration(0, 15), seconds(16));
  EXPECT_EQ(relayWaitDuration(-100, 15), seconds(16));
  EXPECT_EQ(relayWaitDuration(600, 15), seconds(615));
  EXPECT_EQ(relayWaitDuration(INT_MAX, 15), seconds(615));
  EXPECT_EQ(relayWaitDuration(INT64_MAX, INT64_MAX), seconds(1200));
}

// The platform keeps the relay pending, or does not answer the status question at all:
// a stop ends the wait within about a second either way.
TEST_F(RelayToolsTest, AStopEndsTheWait) {
  FakeReply stalled = FakePlatformRelay::status("pending");
  // A 25-second delay on the reply means the stop must interrupt a status request in flight, not
  // just the gap between polls.
  stalled.delay = std::chrono::seconds(25);
  const std::vector<FakeReply> platformBehaviours[] = {{FakePlatformRelay::status("pending")}, {stalled}};
  for (const auto& replies : platformBehaviours) {
    relay.statusReplies(replies);
    ToolExecutor executor(tmp.path(), Mode::Question, nullptr);
    test::StopAfter stop(std::chrono::milliseconds(700));
    executor.stopFlag = &stop.flag;
    // A 600-second timeout leaves the stop as the only thing that can end the call in time.
    EXPECT_EQ(handlers::relayToNodeTool(executor, {{"node_id", "node-b"}, {"message", "m"}, {"timeout", 600}}),
              stoppedAnswer());
    EXPECT_LT(stop.sinceRaised(), std::chrono::milliseconds(1500));
    EXPECT_FALSE(relay.statusRequests().empty());
  }
}

TEST_F(RelayToolsTest, RequestIdIsEscapedInThePoll) {
  // The send answers with an id holding a space, a slash and an ampersand. The answer keeps the id
  // raw, while the poll query percent-encodes it.
  relay.sendReply(FakeReply::json(200, {{"request_id", "a b/c&d"}}));
  relay.statusReplies({FakePlatformRelay::completed("ok")});
  EXPECT_EQ(relayTo(kTask), R"({"request_id":"a b/c&d","response":"ok"})");
  const auto poll = relay.statusRequests().at(0);
  EXPECT_EQ(poll.query, "request_id=a%20b%2Fc%26d");
}

TEST_F(RelayToolsTest, ArgumentAndLoginErrorsSendNothing) {
  const char* required = R"({"error":"node_id and message are required"})";
  const char* notLinked =
      R"({"error":"Not linked to platform: add your API key in Settings (serve mode) or run connect flow"})";
  // Missing or empty node_id or message is rejected before the login is read.
  EXPECT_EQ(relayTo(json::object()), required);
  EXPECT_EQ(relayTo({{"node_id", "node-b"}}), required);
  EXPECT_EQ(relayTo({{"node_id", "node-b"}, {"message", ""}}), required);
  EXPECT_EQ(relayTo({{"message", "m"}}), required);

  // A login with an empty node id or an empty agent key counts as not linked, the same as no login
  // at all.
  link(platform.baseUrl(), "agent-key", "");
  EXPECT_EQ(relayTo(kTask), notLinked);
  link(platform.baseUrl(), "", "node-a");
  EXPECT_EQ(relayTo(kTask), notLinked);
  ASSERT_TRUE(AuthManager::clear());
  EXPECT_EQ(relayTo(kTask), notLinked);
  ToolExecutor executor(tmp.path(), Mode::Question, nullptr);
  EXPECT_EQ(handlers::relayToNodeTool(executor, kTask), notLinked);
  // None of these cases sent any request to the platform.
  EXPECT_EQ(platform.requestCount(), 0u);
}

TEST_F(RelayToolsTest, ArgumentsOfTheWrongTypeThrow) {
  // Wrong argument types throw json::type_error from relayToNodeWith; the executor test at the end
  // shows the throw turned into error text.
  for (const json& arguments : {json::array(), json("text"), json({{"node_id", 5}, {"message", "m"}}),
                                json({{"node_id", "n"}, {"message", {"m"}}})}) {
    EXPECT_THROW(relayTo(arguments), json::type_error) << arguments;
  }
}

TEST_F(RelayToolsTest, SendFailures) {
  // 799 bytes of x, a two-byte é, then y. The expected detail keeps the 799 x's, drops é and
  // everything after it, and adds "...".
  const std::string longBody = std::string(799, 'x') + "\xC3\xA9" + std::string(300, 'y');
  const std::pair<FakeReply, std::string> cases[] = {
      {FakeReply::text(500, "boom"), R"({"detail":"boom","error":"relay send failed","http_status":500})"},
      {FakeReply::json(401, {{"error", "bad key"}}),
       R"({"detail":"{\"error\":\"bad key\"}","error":"relay send failed","http_status":401})"},
      {FakeReply::text(502, longBody),
       json({{"detail", std::string(799, 'x') + "..."}, {"error", "relay send failed"}, {"http_status", 502}})
           .dump()},
      {FakeReply::text(200, "not json"), R"({"error":"relay send: invalid JSON response"})"},
      {FakeReply::json(200, json::object()), R"({"error":"relay send: missing request_id"})"},
      {FakeReply::json(200, {{"request_id", ""}}), R"({"error":"relay send: missing request_id"})"},
  };
  for (const auto& [reply, answer] : cases) {
    relay.sendReply(reply);
    EXPECT_EQ(relayTo(kTask), answer);
  }
  // No send succeeded, so no status request was made.
  EXPECT_TRUE(relay.statusRequests().empty());

  // A body that is an array, or a request_id that is a number, throws instead of giving an error
  // answer.
  for (const json& odd : {json::array({1}), json({{"request_id", 12}})}) {
    relay.sendReply(FakeReply::json(200, odd));
    EXPECT_THROW(relayTo(kTask), json::type_error) << odd;
  }

}

// No answer to the send: the detail says why (a refused connection, a certificate not
// accepted, a connection closed unanswered).
TEST_F(RelayToolsTest, ASendWithoutAnswerSaysWhy) {
  const test::NoAnswerPeers peers(tmp.file("peers"));
  // Points TLS at the peers' CA file, so a certificate refusal is the peer's chosen cause rather
  // than an unknown issuer.
  env.set("SSL_CERT_FILE", peers.caFile());
  for (const auto& peer : peers.peers()) {
    SCOPED_TRACE(peer.label);
    link(peer.baseUrl);
    const json answer = json::parse(relayTo(kTask));
    EXPECT_EQ(answer["error"], "relay send failed");
    // With no HTTP reply the status is 0, and the detail starts with the peer's cause.
    EXPECT_EQ(answer["http_status"], 0);
    EXPECT_EQ(answer.value("detail", "").rfind(peer.cause, 0), 0u) << answer;
  }
}

TEST_F(RelayToolsTest, LoginWithoutPlatformUrlUsesTheDefault) {
  EXPECT_STREQ(kRelayDefaultPlatformUrl, kDefaultPlatformUrl);
  link("");
  // An empty platform URL in the login falls back to options.defaultPlatformUrl, pointed here at
  // the fake so the send can be observed.
  options.defaultPlatformUrl = platform.baseUrl();
  relay.statusReplies({FakePlatformRelay::completed("ok")});
  EXPECT_EQ(relayTo(kTask), R"({"request_id":"req-1","response":"ok"})");
  EXPECT_EQ(relay.sendRequests().size(), 1u);
}

TEST_F(RelayToolsTest, ThroughTheExecutor) {
  // Registers the tools so execute can find relay_to_node by name.
  ToolRegistry::registerAll();
  ToolExecutor executor(tmp.path(), Mode::Question, nullptr);
  EXPECT_EQ(executor.execute("relay_to_node", "{}"), R"({"error":"node_id and message are required"})");
  // Empty argument text is not valid JSON and is rejected before the handler runs.
  EXPECT_EQ(executor.execute("relay_to_node", ""), R"({"error":"invalid JSON arguments"})");
  const json answer = json::parse(executor.execute("relay_to_node", R"({"node_id":1,"message":"m"})"));
  EXPECT_NE(answer["error"].get<std::string>().find("type must be string"), std::string::npos) << answer;
}

}  // namespace
}  // namespace deze
