/*
 * Tests the chat client in two layers. The first is the free functions that choose the credential
 * header and build the JSON request body. The second is chatStream, run against a local fake
 * server that replays scripted event streams. Each streaming test gives chatStream the callbacks
 * of a Collected sink, then checks the text, tool calls, usage and done count it gathered, along
 * with lastError(), lastFailure() and the requests the fake recorded. The refusal cases check the
 * fake's request count stays at zero. The connection test empties the shared idle-connection pool
 * before and after, so no pooled connection crosses tests.
 */
#include "agent/XAIClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "net/HttpClient.h"
#include "support/EnvGuard.h"
#include "support/FakeXaiChat.h"
#include "support/FakeXaiServer.h"

namespace deze {
namespace {

using nlohmann::json;
using test::ChatStreamDelivery;
using test::ChatStreamScript;
using test::FakeXaiServer;

// Tests that compare a sent body with one built locally call this with the same model, so the two
// bodies come out byte-equal.
ChatOptions streamingOptions(const std::string& model = "deze-4-fast-reasoning") {
  ChatOptions options;
  options.model = model;
  options.maxTokens = 81920;
  options.stream = true;
  return options;
}

// The third field is the optional tool_call_id and the fourth the assistant's tool calls; both
// stay empty for these two plain messages.
std::vector<Message> conversation() {
  return {{"system", "You are helpful.", std::nullopt, {}}, {"user", "Hello", std::nullopt, {}}};
}

// Sink for one stream. Content pieces are appended in arrival order. The tool-call list is
// replaced by each delivery, so only the last one survives. One usage is kept per report, and done
// counts onDone calls so a test can tell one call from none.
struct Collected {
  std::string text;
  std::vector<ToolCall> calls;
  std::vector<Usage> usages;
  int done = 0;

  // The lambdas capture this, so the Collected must outlive the chatStream call that receives
  // these callbacks.
  XAIClient::StreamCallbacks callbacks() {
    XAIClient::StreamCallbacks cb;
    cb.onContent = [this](const std::string& piece) { text += piece; };
    cb.onToolCalls = [this](const std::vector<ToolCall>& delivered) { calls = delivered; };
    cb.onUsage = [this](const Usage& usage) { usages.push_back(usage); };
    cb.onDone = [this] { ++done; };
    return cb;
  }
};

// ---------------------------------------------------------------- credential header

TEST(XAIClientCredential, TokenShapes) {
  // Token-shaped means exactly two dots with non-empty first and second parts. The third part may
  // be empty ("a.b." passes), while ".a.b", "a..b", ".." and a four-part key fail.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"plainkey", false}, {"a.b", false},
      {"a.b.c", true},     {"a.b.", true},
      {".a.b", false},     {"a..b", false},
      {"a.b.c.d", false},  {"", false},
      {"..", false},       {"header.payload.signature", true},
  };
  // The key is streamed into the failure message so a failing row names itself.
  for (const auto& [key, tokenShaped] : cases) EXPECT_EQ(looksLikeAccessToken(key), tokenShaped) << key;
}

// On the platform's agent-chat path, a plain key goes in X-Agent-Key and a token-shaped key goes
// in a Bearer header. Any other URL always gets Bearer.
TEST(XAIClientCredential, HeaderFollowsTheRouteAndTheKeyShape) {
  const std::string platform = "https://platform.example/platform/api/agent/chat";
  const std::string xai = "https://api.x.ai/v1/chat/completions";
  struct Case {
    std::string url, key, header;
  };
  const std::vector<Case> cases = {
      {platform, "agentkey", "X-Agent-Key: agentkey"},
      {platform, "aaa.bbb.ccc", "Authorization: Bearer aaa.bbb.ccc"},
      {platform, "aaa.bbb.", "Authorization: Bearer aaa.bbb."},
      {platform, "one.dot", "X-Agent-Key: one.dot"},
      {platform, "a.b.c.d", "X-Agent-Key: a.b.c.d"},
      {"http://127.0.0.1:9/x/platform/api/agent/chat?y=1", "k", "X-Agent-Key: k"},
      {xai, "agentkey", "Authorization: Bearer agentkey"},
      {xai, "aaa.bbb.ccc", "Authorization: Bearer aaa.bbb.ccc"},
      {xai, "a.b", "Authorization: Bearer a.b"},
  };
  for (const auto& c : cases) EXPECT_EQ(credentialHeader(c.url, c.key), c.header) << c.url << " " << c.key;
}

// ---------------------------------------------------------------- request body

struct BodyCase {
  // Becomes the suffix of the parameterized test's name, so it must stay a valid test identifier.
  const char* name;
  std::vector<Message> messages;
  bool stream;
  std::vector<json> tools;
  json expected;
};

// These cases cover several rules. Streaming adds stream_options with include_usage, and a
// non-streaming body leaves it out. An assistant message with calls but no text drops "content". A
// tool message always carries tool_call_id, empty when it has none. Calls on non-assistant roles
// are dropped. A non-empty tool list adds "tools" and "tool_choice":"auto".
std::vector<BodyCase> bodyCases() {
  const json tool = {
      {"type", "function"},
      {"function", {{"name", "read_file"}, {"description", "d"}, {"parameters", json::object()}}}};
  // Arguments travel as a JSON-encoded string inside "function", not as a nested object, as
  // sentCall shows.
  const ToolCall call{"call_1", "read_file", "{\"path\":\"a\"}"};
  const json sentCall = {{"id", "call_1"},
                         {"type", "function"},
                         {"function", {{"name", "read_file"}, {"arguments", "{\"path\":\"a\"}"}}}};
  return {
      {"PlainConversation",
       {{"system", "S", std::nullopt, {}},
        {"user", "", std::nullopt, {}},
        {"assistant", "", std::nullopt, {}}},
       true,
       {},
       {{"model", "m"},
        {"max_tokens", 100},
        {"stream", true},
        {"stream_options", {{"include_usage", true}}},
        {"messages",
         {{{"role", "system"}, {"content", "S"}},
          {{"role", "user"}, {"content", ""}},
          {{"role", "assistant"}, {"content", ""}}}}}},
      {"AssistantCallsWithoutText",
       {{"assistant", "", std::nullopt, {call}}},
       true,
       {},
       {{"model", "m"},
        {"max_tokens", 100},
        {"stream", true},
        {"stream_options", {{"include_usage", true}}},
        {"messages", {{{"role", "assistant"}, {"tool_calls", {sentCall}}}}}}},
      {"AssistantCallsWithText",
       {{"assistant", "Reading.", std::nullopt, {call}}},
       false,
       {},
       {{"model", "m"},
        {"max_tokens", 100},
        {"stream", false},
        {"messages", {{{"role", "assistant"}, {"content", "Reading."}, {"tool_calls", {sentCall}}}}}}},
      {"ToolMessages",
       {{"tool", "{\"ok\":true}", std::string("call_1"), {}}, {"tool", "r", std::nullopt, {}}},
       false,
       {},
       {{"model", "m"},
        {"max_tokens", 100},
        {"stream", false},
        {"messages",
         {{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "{\"ok\":true}"}},
          {{"role", "tool"}, {"tool_call_id", ""}, {"content", "r"}}}}}},
      {"CallsOnOtherRolesAreNotSent",
       {{"user", "u", std::nullopt, {call}}},
       false,
       {tool},
       {{"model", "m"},
        {"max_tokens", 100},
        {"stream", false},
        {"messages", {{{"role", "user"}, {"content", "u"}}}},
        {"tools", {tool}},
        {"tool_choice", "auto"}}},
  };
}

class RequestBodyCases : public ::testing::TestWithParam<BodyCase> {};

TEST_P(RequestBodyCases, MatchesTheExpectedJson) {
  const BodyCase& c = GetParam();
  ChatOptions options = streamingOptions("m");
  // Model "m" and a 100-token limit match every expected body in bodyCases.
  options.maxTokens = 100;
  options.stream = c.stream;
  const std::string body = buildRequestBody(c.messages, options, c.tools);
  // The first check compares values. The second requires the exact compact dump, with no
  // whitespace and object members sorted as nlohmann's default object keeps them.
  EXPECT_EQ(json::parse(body), c.expected);
  EXPECT_EQ(body, c.expected.dump()) << "compact, members in alphabetical order";
}

INSTANTIATE_TEST_SUITE_P(Bodies, RequestBodyCases, ::testing::ValuesIn(bodyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(XAIClientBody, KeepsNonAsciiAsUtf8AndRefusesInvalidUtf8) {
  const std::string body = buildRequestBody({{"user", "größe 😀", std::nullopt, {}}}, streamingOptions(), {});
  EXPECT_NE(body.find("größe 😀"), std::string::npos);
  EXPECT_THROW(buildRequestBody({{"user", "bad \xC3\x28", std::nullopt, {}}}, streamingOptions(), {}),
               json::exception);
}

// ---------------------------------------------------------------- refusals before any request

TEST(XAIClientRefusal, NothingIsSentForABadKeyOrBody) {
  // The route is scripted so that any request would be answered; the zero request count at the end
  // proves each refusal happened before connecting.
  FakeXaiServer server;
  test::serveChatStream(server, test::kXaiChatPath, ChatStreamScript().content("x").done());
  const std::string url = server.baseUrl() + test::kXaiChatPath;
  struct Case {
    std::string key;
    std::vector<Message> messages;
    std::string error;  // "" when only non-empty is checked
  };
  // The NUL case is built with an explicit length of 5 because a string literal would end at the
  // NUL. The last row has a valid key but an invalid UTF-8 body.
  const std::vector<Case> cases = {
      {"", conversation(),
       "No API key. Set XAI_API_KEY, run: quorvexai --set-api-key <key>, or: quorvexai "
       "--set-platform-key <key>, or enter an xAI API key in Settings"},
      {"key\r\nX-Injected: 1", conversation(), "API key holds a line break or NUL character"},
      {"key\nmore", conversation(), "API key holds a line break or NUL character"},
      {std::string("key\0x", 5), conversation(), "API key holds a line break or NUL character"},
      {"good", {{"user", "bad \xFF byte", std::nullopt, {}}}, ""},
  };
  for (const auto& c : cases) {
    XAIClient client(c.key, url);
    Collected collected;
    EXPECT_FALSE(client.chatStream(c.messages, streamingOptions(), collected.callbacks()));
    if (c.error.empty()) {
      EXPECT_NE(client.lastError().find("UTF-8"), std::string::npos) << client.lastError();
    } else {
      EXPECT_EQ(client.lastError(), c.error);
    }
    // A refused call must deliver no content at all.
    EXPECT_TRUE(collected.text.empty());
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

// ---------------------------------------------------------------- against the fake

TEST(XAIClientStream, StreamsFromBothEndpointsWithTheirHeaders) {
  // One script serves both routes, cut into pieces of different sizes, so events are split at
  // different byte boundaries on each route.
  FakeXaiServer server;
  const auto script = ChatStreamScript()
                          .reasoning("think")
                          .content("Hi ")
                          .content("there")
                          .toolCall(0, "call_1", "list_files", "{}")
                          .usage(11, 4, 2)
                          .done();
  test::serveChatStream(server, test::kXaiChatPath, script, {.pieceSize = 7});
  test::serveChatStream(server, test::kPlatformChatPath, script, {.pieceSize = 3});
  const std::vector<json> tools = {{{"type", "function"}, {"function", {{"name", "list_files"}}}}};

  struct Case {
    std::string path, key, headerName, headerValue;
  };
  // This covers the xAI route, then the platform route with a plain key and with a token-shaped
  // key.
  const std::vector<Case> cases = {
      {test::kXaiChatPath, "xai-key", "Authorization", "Bearer xai-key"},
      {test::kPlatformChatPath, "agent-key", "X-Agent-Key", "agent-key"},
      {test::kPlatformChatPath, "hdr.pay.sig", "Authorization", "Bearer hdr.pay.sig"},
  };
  for (const auto& c : cases) {
    server.clearRequests();
    // A failure left over from an earlier call (no key yet) is cleared by the next one.
    XAIClient client("", server.baseUrl() + c.path);
    // The first call fails for lack of a key. Setting the public apiKey then lets the same client
    // succeed, and the success must leave lastError empty and the failure kind None.
    ASSERT_FALSE(client.chatStream(conversation(), streamingOptions(), tools, XAIClient::StreamCallbacks{}));
    client.apiKey = c.key;
    Collected collected;
    ASSERT_TRUE(client.chatStream(conversation(), streamingOptions(), tools, collected.callbacks()))
        << client.lastError();
    EXPECT_EQ(client.lastError(), "");
    EXPECT_EQ(client.lastFailure().kind, FailureKind::None);
    // Reasoning text arrives wrapped in <thought> tags ahead of the answer text.
    EXPECT_EQ(collected.text, "<thought>think</thought>Hi there");
    ASSERT_EQ(collected.calls.size(), 1u);
    EXPECT_EQ(collected.calls[0].name, "list_files");
    ASSERT_EQ(collected.usages.size(), 1u);
    EXPECT_EQ(collected.usages[0].promptTokens, 11u);
    // The script's usage(11, 4, 2) comes out as 4 + 2 = 6 completion tokens, so its third figure
    // is added into the completion count.
    EXPECT_EQ(collected.usages[0].completionTokens, 6u);
    EXPECT_EQ(collected.done, 1);

    const auto requests = server.requestsTo(c.path);
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header(c.headerName), c.headerValue);
    // X-Agent-Key is present only when it is the chosen header, and the client never asks for
    // compressed content.
    EXPECT_EQ(request.hasHeader("X-Agent-Key"), c.headerName == "X-Agent-Key");
    EXPECT_FALSE(request.hasHeader("Accept-Encoding"));
    EXPECT_EQ(request.body, buildRequestBody(conversation(), streamingOptions(), tools));
  }
}

// Several rules shape the reported message. It follows "HTTP <status>: ", and both error shapes
// yield the same message. Runs of whitespace, newlines included, collapse to one space, and the
// end is trimmed. A message over 300 characters is cut to 300 and given "...", so the 1000 x's
// become 300 x's plus "...".
TEST(XAIClientStream, ErrorAnswersFailWithTheirMessage) {
  struct Case {
    int status;
    std::string message;
    test::ErrorShape shape;
    std::string expected;
  };
  const std::string longText(1000, 'x');
  const std::vector<Case> cases = {
      {401, "Incorrect API key", test::ErrorShape::CodeAndText, "HTTP 401: Incorrect API key"},
      {429, "Rate limit\nexceeded  ", test::ErrorShape::NestedMessage, "HTTP 429: Rate limit exceeded"},
      {500, "internal", test::ErrorShape::CodeAndText, "HTTP 500: internal"},
      {402, longText, test::ErrorShape::CodeAndText, "HTTP 402: " + longText.substr(0, 300) + "..."},
  };
  for (const auto& c : cases) {
    FakeXaiServer server;
    server.on("POST", test::kXaiChatPath, test::chatErrorReply(c.status, c.message, c.shape));
    XAIClient client("key", server.baseUrl() + test::kXaiChatPath);
    Collected collected;
    EXPECT_FALSE(client.chatStream(conversation(), streamingOptions(), collected.callbacks()));
    EXPECT_EQ(client.lastError(), c.expected);
    // onDone never runs for an error answer.
    EXPECT_EQ(collected.done, 0);
  }

  FakeXaiServer server;
  // A plain-text error body is used as the message, with its trailing newline trimmed.
  server.on("POST", test::kXaiChatPath, test::FakeReply::text(503, "upstream down\n"));
  XAIClient client("key", server.baseUrl() + test::kXaiChatPath);
  EXPECT_FALSE(client.chatStream(conversation(), streamingOptions(), {}));
  EXPECT_EQ(client.lastError(), "HTTP 503: upstream down");

  // The 302 itself becomes the failure; nothing is requested from the redirect target.
  server.on("POST", test::kXaiChatPath, test::FakeReply::redirect("http://127.0.0.1:1/elsewhere"));
  EXPECT_FALSE(client.chatStream(conversation(), streamingOptions(), {}));
  EXPECT_EQ(client.lastError().rfind("HTTP 302", 0), 0u) << "redirects are not followed";
}

// A 200 answer with no data events fails with the start of its body quoted. HTML is reduced to the
// text of its title and body, with style and script contents dropped and &amp; decoded. JSON is
// quoted as is. A stream holding only a comment and a non-data event also counts as having no
// events, with its line breaks turned into spaces. An empty body gets its own wording.
TEST(XAIClientStream, AnAnswerWithoutEventsFailsQuotingItsStart) {
  const std::string portal =
      "<!DOCTYPE html>\n<html><head><title>Sign in</title><style>p{color:red}</style>"
      "<script>var x = '<b>';</script></head><body><h1>Wi-Fi &amp; more</h1>\n<p>Please log in</p>"
      "</body></html>";
  const std::string completion = R"({"choices":[{"message":{"role":"assistant","content":"hi"}}]})";
  struct Case {
    test::FakeReply reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {test::FakeReply::text(200, portal, "text/html"),
       "The model service's answer (HTTP 200) is not an event stream. It begins: Sign in Wi-Fi & more "
       "Please log in"},
      {test::FakeReply::text(200, completion, "application/json"),
       "The model service's answer (HTTP 200) is not an event stream. It begins: " + completion},
      {test::FakeReply::text(200, ": keep-alive\n\nevent: ping\n\n", "text/event-stream"),
       "The model service's answer (HTTP 200) is not an event stream. It begins: : keep-alive event: ping"},
      {test::FakeReply::text(200, "", "text/event-stream"),
       "The model service's answer (HTTP 200) is not an event stream: it was empty"},
  };
  for (const auto& c : cases) {
    FakeXaiServer server;
    server.on("POST", test::kXaiChatPath, c.reply);
    XAIClient client("key", server.baseUrl() + test::kXaiChatPath);
    Collected collected;
    EXPECT_FALSE(client.chatStream(conversation(), streamingOptions(), collected.callbacks()));
    EXPECT_EQ(client.lastError(), c.expected);
    EXPECT_EQ(collected.done, 0);
  }
}

// The title, heading and center text are joined by single spaces. The HTML comment, tags and CRLF
// line breaks leave no trace.
TEST(XAIClientStream, AnHtmlErrorPageIsReducedToItsText) {
  FakeXaiServer server;
  server.on("POST", test::kXaiChatPath,
            test::FakeReply::text(502,
                                  "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
                                  "<center><h1>502 Bad Gateway</h1></center>\r\n<!-- a comment -->"
                                  "<hr><center>proxy</center>\r\n</body>\r\n</html>\r\n",
                                  "text/html"));
  XAIClient client("key", server.baseUrl() + test::kXaiChatPath);
  EXPECT_FALSE(client.chatStream(conversation(), streamingOptions(), {}));
  EXPECT_EQ(client.lastError(), "HTTP 502: 502 Bad Gateway 502 Bad Gateway proxy");
}

// One complete event is followed by 17 chunks of 1 MiB with no line break. That 17 MiB tail passes
// the 16 MiB line bound, so the stream stops after "ok" was delivered and onDone never runs.
TEST(XAIClientStream, ALineWithoutEndPastTheBoundStopsTheStream) {
  FakeXaiServer server;
  const std::string start = "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n";
  std::vector<std::string> chunks = {start};
  const std::string block(1 << 20, 'x');
  for (int i = 0; i < 17; ++i) chunks.push_back(block);
  server.on("POST", test::kXaiChatPath, test::FakeReply::stream(chunks));
  XAIClient client("key", server.baseUrl() + test::kXaiChatPath);
  Collected collected;
  EXPECT_FALSE(client.chatStream(conversation(), streamingOptions(), collected.callbacks()));
  EXPECT_EQ(client.lastError(), "The model service sent a line longer than 16 MiB; the answer was stopped");
  EXPECT_EQ(collected.text, "ok");
  EXPECT_EQ(collected.done, 0);
}

// The pool is emptied first so no connection left by an earlier test counts here. Ten keep-alive
// turns must then travel over a single connection.
TEST(XAIClientStream, TurnsOfARunShareOneConnection) {
  closeIdleHttpConnections();
  test::FakeHttpServer server(test::FakeServerOptions{.keepAlive = true});
  test::serveChatStream(server, test::kXaiChatPath, ChatStreamScript().content("turn").usage(1, 1).done());
  XAIClient client("key", server.baseUrl() + test::kXaiChatPath);
  for (int turn = 0; turn < 10; ++turn) {
    Collected collected;
    ASSERT_TRUE(client.chatStream(conversation(), streamingOptions(), collected.callbacks()))
        << client.lastError();
    EXPECT_EQ(collected.text, "turn");
  }
  EXPECT_EQ(server.requestCount(), 10u);
  EXPECT_EQ(server.connectionCount(), 1u);

  // The service closes the connection after each answer: every turn still succeeds.
  test::FakeReply closing = test::chatStreamReply(ChatStreamScript().content("again").done());
  // The connection count goes from 1 to 3. The first closing turn reuses the kept connection, and
  // each of the next two must open a new one after the server closed the previous one.
  closing.closeAfterReply = true;
  server.on("POST", test::kXaiChatPath, closing);
  for (int turn = 0; turn < 3; ++turn) {
    Collected collected;
    ASSERT_TRUE(client.chatStream(conversation(), streamingOptions(), collected.callbacks()))
        << client.lastError();
    EXPECT_EQ(collected.text, "again");
  }
  // The first of them still came over the kept connection.
  EXPECT_EQ(server.connectionCount(), 3u);
  // The pool is emptied again so this server's connection does not outlive the test.
  closeIdleHttpConnections();
}

// With dropAtEnd the stream never completes. The text that arrived stays delivered, but the tool
// call is not, which shows calls are handed over only when a stream completes.
TEST(XAIClientStream, ADroppedStreamFailsAndKeepsWhatArrived) {
  FakeXaiServer server;
  test::serveChatStream(server, test::kXaiChatPath,
                        ChatStreamScript().content("partial ").content("answer").toolCall(0, "c", "f", "{}"),
                        {.dropAtEnd = true});
  XAIClient client("key", server.baseUrl() + test::kXaiChatPath);
  Collected collected;
  EXPECT_FALSE(client.chatStream(conversation(), streamingOptions(), collected.callbacks()));
  // The message names the host and port of the dropped connection.
  EXPECT_EQ(client.lastError(), "The connection to the server at 127.0.0.1:" + std::to_string(server.port()) +
                                  " was closed before the whole answer arrived");
  EXPECT_EQ(collected.text, "partial answer");
  EXPECT_TRUE(collected.calls.empty());
  EXPECT_EQ(collected.done, 0);
}

// The lines end in CRLF, there is no [DONE] marker and the last line has no line end. The
// unterminated tail is still parsed as an event, so the usage arrives and onDone runs exactly
// once.
TEST(XAIClientStream, AStreamWithoutDoneOrFinalLineEndIsReadToTheEnd) {
  FakeXaiServer server;
  test::serveChatStream(
      server, test::kXaiChatPath,
      ChatStreamScript().crlf().content("all").toolCall(0, "c", "f", "{}").usage(3, 1).withoutFinalLineEnd());
  XAIClient client("key", server.baseUrl() + test::kXaiChatPath);
  Collected collected;
  ASSERT_TRUE(client.chatStream(conversation(), streamingOptions(), collected.callbacks()))
      << client.lastError();
  EXPECT_EQ(collected.text, "all");
  EXPECT_EQ(collected.calls.size(), 1u);
  EXPECT_EQ(collected.usages.size(), 1u);
  EXPECT_EQ(collected.done, 1);
}

// Pieces are 20 s apart. The first content piece starts one thread that sets the flag after 50 ms,
// so chatStream must notice it while waiting for the second piece and return well under 10 s.
TEST(XAIClientStream, CancellingWhileTheServerIsSlowReturnsPromptly) {
  FakeXaiServer server;
  test::serveChatStream(server, test::kXaiChatPath,
                        ChatStreamScript().content("first").content("second").done(),
                        {.pieceDelay = std::chrono::seconds(20)});
  XAIClient client("key", server.baseUrl() + test::kXaiChatPath);
  std::atomic<bool> stop{false};
  ChatOptions options = streamingOptions();
  options.cancelFlag = &stop;
  Collected collected;
  XAIClient::StreamCallbacks callbacks = collected.callbacks();
  std::thread stopper;
  callbacks.onContent = [&](const std::string& piece) {
    collected.text += piece;
    // Only the first piece starts a thread; a second assignment to a joinable std::thread would
    // terminate the program.
    if (stopper.joinable()) return;
    stopper = std::thread([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stop = true;
    });
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.chatStream(conversation(), options, callbacks));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The thread captures stop by reference, so it is joined before stop goes out of scope.
  stopper.join();
  EXPECT_EQ(client.lastError(), "Cancelled");
  EXPECT_EQ(collected.text, "first");
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

// A flag already set before the call stops it before any callback runs.
TEST(XAIClientStream, AFlagAlreadySetDeliversNothing) {
  FakeXaiServer server;
  test::serveChatStream(server, test::kXaiChatPath, ChatStreamScript().content("x").done());
  XAIClient client("key", server.baseUrl() + test::kXaiChatPath);
  std::atomic<bool> stop{true};
  ChatOptions options = streamingOptions();
  options.cancelFlag = &stop;
  Collected collected;
  EXPECT_FALSE(client.chatStream(conversation(), options, collected.callbacks()));
  EXPECT_EQ(client.lastError(), "Cancelled");
  EXPECT_TRUE(collected.text.empty());
  EXPECT_EQ(collected.done, 0);
}

TEST(XAIClientStream, ThrowingCallbackAndRefusedConnectionAreFailures) {
  FakeXaiServer server;
  test::serveChatStream(server, test::kXaiChatPath, ChatStreamScript().content("x").done());
  XAIClient client("key", server.baseUrl() + test::kXaiChatPath);
  XAIClient::StreamCallbacks throwing;
  // An exception from a callback is caught and reported as "stream callback failed: " plus its
  // what() text.
  throwing.onContent = [](const std::string&) { throw std::runtime_error("sink closed"); };
  EXPECT_FALSE(client.chatStream(conversation(), streamingOptions(), throwing));
  EXPECT_EQ(client.lastError(), "stream callback failed: sink closed");

  // The same client serves the next call, and a success clears the old error.
  Collected collected;
  EXPECT_TRUE(client.chatStream(conversation(), streamingOptions(), collected.callbacks()));
  EXPECT_EQ(client.lastError(), "");

  // An unused port makes the connection fail; only the presence of an error is checked, not its
  // wording.
  XAIClient refused(
      "key", "http://127.0.0.1:" + std::to_string(test::FakeHttpServer::unusedPort()) + test::kXaiChatPath);
  EXPECT_FALSE(refused.chatStream(conversation(), streamingOptions(), {}));
  EXPECT_FALSE(refused.lastError().empty());
}

}  // namespace
}  // namespace deze
