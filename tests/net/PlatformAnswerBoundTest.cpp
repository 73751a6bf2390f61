// Every call of the platform client against a platform that answers without end or
// nests its answers without end: each fails (or reads nothing) with its cause logged,
// and no answer is read past the client's bound.
#include <gtest/gtest.h>

#include <functional>

#include "net/PlatformClient.h"
#include "support/EndlessAnswers.h"
#include "support/TestScopes.h"
#include "text/JsonText.h"

namespace deze {
namespace {

using test::EndlessAnswers;
using test::EndlessBody;

TEST(PlatformAnswerBoundTest, EveryCallEndsWithinTheBoundWhateverThePlatformSends) {
  struct Call {
    const char* label;
    std::function<bool(const PlatformClient&)> failed;
  };
  const Call calls[] = {
      {"fetchUserSettings", [](const PlatformClient& c) { return !c.fetchUserSettings("k"); }},
      {"getBalanceViaAgentKey", [](const PlatformClient& c) { return !c.getBalanceViaAgentKey("k"); }},
      {"getBalance", [](const PlatformClient& c) { return !c.getBalance("t"); }},
      {"getModels", [](const PlatformClient& c) { return c.getModels("t") == nlohmann::json::array(); }},
      {"syncChatSession", [](const PlatformClient& c) { return !c.syncChatSession("k", "s", "n"); }},
      {"syncChatMessage",
       [](const PlatformClient& c) { return !c.syncChatMessage("k", "s", "n", "user", "hi", nullptr); }},
      {"pushXaiKey", [](const PlatformClient& c) { return !c.pushXaiKey("k", "x", "cluster"); }},
  };
  for (const EndlessBody body : {EndlessBody::LongString, EndlessBody::Brackets}) {
    EndlessAnswers platform(body);
    const PlatformClient client(platform.baseUrl());
    for (const Call& call : calls) {
      SCOPED_TRACE(call.label);
      EXPECT_TRUE(call.failed(client));
    }
    const HttpResult posted = client.post(PlatformPath::kRelaySend, {{"a", 1}});
    EXPECT_EQ(posted.status, 0);
    EXPECT_EQ(posted.failure, HttpFailure::TooLarge);
    EXPECT_NE(posted.error.find("is larger than 4 MiB"), std::string::npos) << posted.error;
    EXPECT_LE(posted.body.size(), kDefaultMaxBodyBytes);
    // Ten calls, each stopped at its bound (what the sockets buffered beyond it aside).
    EXPECT_LT(platform.bytesSent(), 10 * (kDefaultMaxBodyBytes + (std::uint64_t{8} << 20)));
  }
}

TEST(PlatformAnswerBoundTest, AnAnswerNestedPastTheBoundsIsReadAsNoAnswer) {
  EndlessAnswers platform(EndlessBody::DeepNesting);
  const PlatformClient client(platform.baseUrl());
  test::LogCapture log;
  EXPECT_FALSE(client.fetchUserSettings("k"));
  EXPECT_FALSE(client.getBalanceViaAgentKey("k"));
  EXPECT_EQ(client.getModels("t"), nlohmann::json::array());
  EXPECT_EQ(log.count("nested deeper than 64 levels"), 3u) << log.all();
  // The raw answer still reaches a caller that reads it itself, which parses it within
  // the same bounds.
  const HttpResult polled = client.post(PlatformPath::kRelayPoll, {{"a", 1}});
  EXPECT_EQ(polled.status, 200);
  EXPECT_FALSE(parseJson(polled.body));
}

}  // namespace
}  // namespace deze
