// A chat answer from a service that never ends it, or that nests its events without
// end: the turn ends at the answer's bound with a plain cause, and what the reader
// keeps stays within that bound.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent/ChatStreamReader.h"
#include "agent/XAIClient.h"
#include "net/HttpClient.h"
#include "support/EndlessAnswers.h"
#include "support/EnvGuard.h"
#include "support/Eventually.h"
#include "support/FakeConnectProxy.h"
#include "support/FakeHttpServer.h"
#include "support/FakeXaiChat.h"

namespace deze {
namespace {

using test::EndlessAnswers;
using test::EndlessBody;
using test::FakeReply;

std::vector<Message> oneQuestion() { return {{"user", "Hello", std::nullopt, {}}}; }

TEST(ChatAnswerBoundTest, TheAnswersBoundFollowsMaxTokensWithinAFloorAndACeiling) {
  EXPECT_EQ(answerByteBound(0), kMaxAnswerBytes);
  EXPECT_EQ(answerByteBound(100), kMinAnswerBytes);
  EXPECT_EQ(answerByteBound(81920), std::size_t{3} << 20);  // 2.5 MiB, in whole MiB
  EXPECT_EQ(answerByteBound(std::uint64_t{1} << 40), kMaxAnswerBytes);
}

TEST(ChatAnswerBoundTest, AnEndlessOrRunawayAnswerEndsTheTurnWithAPlainCause) {
  struct Case {
    EndlessBody body;
    int status;
    std::string cause;
  };
  const Case cases[] = {
      {EndlessBody::ContentEvents, 200, "The model service's answer went on past 1 MiB of text and tool arguments"},
      {EndlessBody::ArgumentEvents, 200, "The model service's answer went on past 1 MiB of text and tool arguments"},
      {EndlessBody::NestedEvent, 200, "The model service sent an event nested deeper than 64 levels"},
      {EndlessBody::Brackets, 200, "The model service sent a line longer than 16 MiB"},
      {EndlessBody::EmptyToolCalls, 200, "The model service's answer asked for more than 256 tool calls"},
      // An error answer is read only as far as its message can be found.
      {EndlessBody::Brackets, 500, "HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    EndlessAnswers endless(c.body, c.status);
    XAIClient client("key", endless.baseUrl() + "/v1/chat/completions");
    ChatOptions options;
    options.model = "m";
    options.maxTokens = 1000;  // a bound of 1 MiB
    std::size_t text = 0;
    std::size_t arguments = 0;
    XAIClient::StreamCallbacks callbacks;
    callbacks.onContent = [&text](const std::string& piece) { text += piece.size(); };
    callbacks.onToolCalls = [&arguments](const std::vector<ToolCall>& calls) {
      for (const auto& call : calls) arguments += call.arguments.size();
    };
    EXPECT_FALSE(client.chatStream(oneQuestion(), options, callbacks));
    EXPECT_EQ(client.lastError().rfind(c.cause, 0), 0u) << client.lastError();
    EXPECT_LE(text, answerByteBound(options.maxTokens));
    EXPECT_EQ(arguments, 0u) << "calls of a refused answer are not delivered";
    EXPECT_LT(endless.bytesSent(), std::uint64_t{64} << 20);
  }
}

TEST(ChatAnswerBoundTest, TheStopEndsAnEndlessAnswerAtOnce) {
  EndlessAnswers endless(EndlessBody::ContentEvents);
  XAIClient client("key", endless.baseUrl() + "/v1/chat/completions");
  std::atomic<bool> stop{false};
  ChatOptions options;
  options.model = "m";
  options.cancelFlag = &stop;
  std::thread stopper([&] {
    test::eventually([&] { return endless.bytesSent() > 0; });
    stop = true;
  });
  EXPECT_FALSE(client.chatStream(oneQuestion(), options, XAIClient::StreamCallbacks{}));
  stopper.join();
  EXPECT_EQ(client.lastError(), "Cancelled");
}

TEST(ChatAnswerBoundTest, TheReaderCountsTextReasoningAndEveryPartOfACall) {
  struct Case {
    const char* label;
    std::string event;
    std::size_t entries;  // the tool calls the events make, each counted besides its text
  };
  const Case cases[] = {
      {"content", R"({"content":"0123456789"})", 0},
      {"reasoning", R"({"reasoning_content":"0123456789"})", 0},
      {"arguments", R"({"tool_calls":[{"index":0,"function":{"arguments":"0123456789"}}]})", 1},
      {"ids", R"({"tool_calls":[{"index":0,"id":"0123456789"}]})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    XAIClient::StreamCallbacks callbacks;
    callbacks.onContent = [](const std::string&) {};
    callbacks.onToolCalls = [](const std::vector<ToolCall>&) {};
    const std::size_t bound = 25 + c.entries * kToolCallEntryBytes;
    ChatStreamReader reader(callbacks, bound);
    const std::string line = "data: {\"choices\":[{\"delta\":" + c.event + "}]}\n";
    EXPECT_TRUE(reader.feed(line));
    EXPECT_TRUE(reader.feed(line));
    EXPECT_FALSE(reader.feed(line)) << "30 bytes are past a bound of 25";
    EXPECT_NE(reader.refusal().find("went on past " + byteSizeText(bound)), std::string::npos) << reader.refusal();
    EXPECT_FALSE(reader.feed("data: [DONE]\n")) << "nothing is read after a refusal";
  }
}

// Tool calls are counted one by one: an answer may ask for up to the cap, each new call
// costs room in the answer's bound even without any text, and deltas that go on with a
// call already made cost nothing more.
TEST(ChatAnswerBoundTest, EveryToolCallCountsAndAnAnswerMayAskForAtMostTheCap) {
  struct Case {
    const char* label;
    std::vector<std::string> events;
    std::size_t maxAnswerBytes;
    std::size_t delivered;  // 0: refused
    std::string refusal;
  };
  const std::string oneCallOverAndOver = [] {
    std::string calls;
    for (int i = 0; i < 1000; ++i) calls += std::string(i ? "," : "") + R"({"index":7})";
    return "data: {\"choices\":[{\"delta\":{\"tool_calls\":[" + calls + "]}}]}\n";
  }();
  const Case cases[] = {
      {"the cap", {test::emptyToolCallsEvent(0, kMaxToolCallsPerAnswer)}, kMaxAnswerBytes, kMaxToolCallsPerAnswer, ""},
      {"one past the cap", {test::emptyToolCallsEvent(0, kMaxToolCallsPerAnswer + 1)}, kMaxAnswerBytes, 0,
       "The model service's answer asked for more than 256 tool calls; it was stopped"},
      {"past the cap over two events",
       {test::emptyToolCallsEvent(0, 200), test::emptyToolCallsEvent(200, 100)}, kMaxAnswerBytes, 0,
       "The model service's answer asked for more than 256 tool calls"},
      {"empty calls past the byte bound", {test::emptyToolCallsEvent(0, 11)}, 10 * kToolCallEntryBytes, 0,
       "The model service's answer went on past 1280 bytes"},
      {"one call continued", {oneCallOverAndOver, oneCallOverAndOver}, kToolCallEntryBytes, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::size_t delivered = 0;
    XAIClient::StreamCallbacks callbacks;
    callbacks.onToolCalls = [&delivered](const std::vector<ToolCall>& calls) { delivered += calls.size(); };
    ChatStreamReader reader(callbacks, c.maxAnswerBytes);
    bool accepted = true;
    for (const std::string& event : c.events) accepted = accepted && reader.feed(event);
    accepted = accepted && reader.feed("data: [DONE]\n");
    EXPECT_EQ(accepted, c.refusal.empty()) << reader.refusal();
    EXPECT_EQ(reader.refusal().rfind(c.refusal, 0), 0u) << reader.refusal();
    EXPECT_EQ(delivered, c.delivered);
  }
}

// A proxy's own refusal of a chat request names the proxy and is not taken for the
// model service's answer; a 407 the service itself sends stays the service's.
TEST(ChatAnswerBoundTest, AProxysOwnAnswerToAChatNamesTheProxy) {
  test::EnvGuard env;
  env.unsetProxyVariables();
  test::FakeConnectProxy proxy;
  proxy.setOwnAnswer(
      "HTTP/1.1 407 Proxy Authentication Required\r\nServer: squid/5.7\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
      "Content-Type: text/html\r\nContent-Length: 54\r\nConnection: close\r\n\r\n"
      "<html><title>ERROR: Cache Access Denied</title></html>");
  env.set("http_proxy", proxy.url());
  XAIClient client("key", "http://127.0.0.1:9/v1/chat/completions");
  ChatOptions options;
  options.model = "m";
  EXPECT_FALSE(client.chatStream(oneQuestion(), options, XAIClient::StreamCallbacks{}));
  EXPECT_EQ(client.lastError(),
            "HTTP 407: the proxy at 127.0.0.1:" + std::to_string(proxy.port()) +
                " answered 407: it asks for credentials, or refused the ones given, not the model service. Its page: "
                "ERROR: Cache Access Denied");
  EXPECT_EQ(client.lastFailure().kind, FailureKind::Proxy);
  closeIdleHttpConnections();

  // The service's own 502, with the Proxy-Status of its own gateway, passed on by a
  // proxy that adds no Via: the service's refusal, not the proxy's.
  test::FakeHttpServer service;
  FakeReply gateway = test::chatErrorReply(502, "upstream overloaded");
  gateway.headers.push_back({"Proxy-Status", "api-gateway; error=connection_timeout"});
  service.on("POST", test::kXaiChatPath, gateway);
  test::FakeConnectProxy forwarding;
  env.set("http_proxy", forwarding.url());
  XAIClient passedOn("key", service.baseUrl() + test::kXaiChatPath);
  EXPECT_FALSE(passedOn.chatStream(oneQuestion(), options, XAIClient::StreamCallbacks{}));
  EXPECT_EQ(passedOn.lastError(), "HTTP 502: upstream overloaded");
  EXPECT_EQ(passedOn.lastFailure().kind, FailureKind::Refused);
  closeIdleHttpConnections();
}

}  // namespace
}  // namespace deze
