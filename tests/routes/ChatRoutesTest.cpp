// POST /api/chat and /api/chat/stop against the fake xAI service: through the routes
// without a socket where the wire adds nothing, else on a started server, read off the
// wire as the stream arrives.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "chat/ChatMirror.h"
#include "chat/UsageLedger.h"
#include "credentials/AuthManager.h"
#include "http/HttpServer.h"
#include "logging/LogBuffer.h"
#include "stores/SessionManager.h"
#include "support/ChatStreamClient.h"
#include "support/EnvGuard.h"
#include "support/Eventually.h"
#include "support/FakePlatformServer.h"
#include "support/FakeXaiChat.h"
#include "support/FakeXaiServer.h"
#include "support/FileSizeLimit.h"
#include "support/IsolatedHome.h"
#include "support/RouteDispatch.h"
#include "support/RunningServer.h"
#include "support/TempDir.h"

namespace deze {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ChatStreamClient;
using test::ChatStreamDelivery;
using test::ChatStreamScript;
using test::RunningServer;
using Serving = RunningServer::Serving;

using test::eventually;

// Collects the "type" of each event in stream order, with "?" for an event that has none, so a
// test can check a whole event sequence in one comparison.
std::vector<std::string> typesOf(const std::vector<json>& events) {
  std::vector<std::string> types;
  for (const auto& event : events) types.push_back(event.value("type", "?"));
  return types;
}

// Each test gets its own temporary directory with the home directory isolated in it, so sessions,
// the ledger and the stored login are written under tmp (for example tmp/.reveruroz/usage.json).
// It also gets a fresh fake xai server, and the chat server is built only when a test calls
// start() or startLinkedTo(). Members are destroyed in reverse order of declaration, so the server
// goes before the fake xai server and the isolated home.
class ChatRoutesTest : public test::TempDirTest {
 protected:
  // LogBuffer is a process-wide instance, so it is emptied here. Otherwise the checks that search
  // the log for "Chat message sent" and similar entries could match entries left by an earlier
  // test.
  void SetUp() override {
    std::filesystem::create_directories(tmp.file("ws"));
    LogBuffer::instance().clear();
  }

  ServeConfig config() const {
    // Port 0 lets the system choose a free port, which tests read back through
    // server->server.port(). The chat endpoint points at the fake xai server, and the model name
    // set here is what the ledger and the outgoing requests are checked against.
    ServeConfig config;
    config.host = "127.0.0.1";
    config.port = 0;
    config.workspace = tmp.file("ws");
    config.apiKey = "test-key";
    config.chatEndpointUrl = xai.baseUrl() + test::kXaiChatPath;
    config.model = "deze-test-model";
    return config;
  }

  // Listening, or with the routes alone (requests then go to them without a socket).
  void start(Serving serving = Serving::Listening) {
    // ASSERT_TRUE inside a helper only leaves this helper on failure. The fatal failure is still
    // recorded, so the test is marked failed.
    server = std::make_unique<RunningServer>(config(), nullptr, std::vector<RouteFileInstaller>{}, serving);
    ASSERT_TRUE(server->ready);
  }

  // Serves as an installation linked to `platform` (a stored login naming it).
  void startLinkedTo(const test::FakePlatformServer& platform, Serving serving = Serving::Listening) {
    AuthTokens login;
    // The login is saved through AuthManager into the isolated home, and the config's platformUrl
    // is set to the same fake platform. The routes then bill and mirror through that platform
    // instead of calling the xai endpoint directly.
    login.agentKey = "agent-key";
    login.nodeId = "node_0123456789ab";
    login.platformUrl = platform.baseUrl();
    ASSERT_TRUE(AuthManager::save(login));
    ServeConfig linked = config();
    linked.platformUrl = platform.baseUrl();
    server = std::make_unique<RunningServer>(linked, nullptr, std::vector<RouteFileInstaller>{}, serving);
    ASSERT_TRUE(server->ready);
  }

  // A request to the routes of a server that does not listen.
  struct Answer {
    // Status 0 and empty strings stay in place when a field is not filled.
    int status = 0;
    std::string contentType;
    std::string body;
  };
  Answer send(const std::string& method, const std::string& path, const std::string& body = "") {
    // The request goes straight to the route table with no socket. The reply's Content-Type header
    // is copied out, so a route that sets none leaves it empty.
    const HttpReply reply = test::dispatch(server->server, test::localRequest(method, path, body));
    return {reply.status, reply.headers.value("Content-Type"), test::bodyOf(reply)};
  }
  // A chat started without a socket: its reply, whose event stream a test reads.
  HttpReply startChat(const json& body) {
    // The reply is returned before its stream is read, so a test can stop the chat, start another,
    // or try a second tab while this one runs, and read its frames afterwards.
    return test::dispatch(server->server, test::localRequest("POST", "/api/chat", body.dump()));
  }
  // Every frame of a chat started without a socket, up to the end of its stream.
  static std::vector<std::string> framesOf(const HttpReply& reply) {
    // EXPECT rather than ASSERT, so the frames read so far are still returned and checked even
    // when the stream never ended.
    test::EventStreamReader stream(reply);
    std::vector<std::string> frames = stream.rest();
    EXPECT_TRUE(stream.ended()) << "the chat's stream did not end";
    return frames;
  }

  // One whole chat: its frames up to the terminating chunk (up to the end of its
  // stream without a socket).
  std::vector<std::string> chat(const json& body) {
    // The same call works in both serving modes. Without a socket the chat is dispatched and its
    // stream read to the end. When listening, a ChatStreamClient connects to the chosen port and
    // reads chunks until the terminating one, which sets client.terminated.
    if (!server->listened) {
      const HttpReply reply = startChat(body);
      EXPECT_EQ(reply.status, 200);
      return framesOf(reply);
    }
    ChatStreamClient client(server->server.port(), body.dump());
    EXPECT_TRUE(client.readHeaders());
    EXPECT_EQ(client.status, 200);
    auto frames = client.readAllChunks();
    EXPECT_TRUE(client.terminated);
    return frames;
  }

  // Turns each "data: ..." frame into its JSON event, in stream order.
  std::vector<json> chatEvents(const json& body) { return test::frameEvents(chat(body)); }

  std::vector<json> sentMessages(std::size_t request) const {
    // `request` counts the requests the fake xai server got on the chat path, in arrival order,
    // across all chats of the test. An index past the end gives an empty list, so a following size
    // check fails instead of throwing.
    const auto requests = xai.requestsTo(test::kXaiChatPath);
    if (request >= requests.size()) return {};
    return requests[request].json()["messages"].get<std::vector<json>>();
  }

  json usageCounters() {
    // Without a socket, the body is parsed with exceptions off, so an unreadable body becomes a
    // discarded value. When listening, a missing response becomes a null json, but a response body
    // that is not JSON throws.
    if (!server->listened) return json::parse(send("GET", "/api/tokens/usage").body, nullptr, false);
    auto res = server->client().Get("/api/tokens/usage");
    return res ? json::parse(res->body) : json();
  }

  // The ledger is written back shortly after a report; flushed, it is in the file now.
  std::string ledgerText() const {
    // Without the flush, the file could still hold the state from before the last report.
    flushUsageLedger();
    return tmp.read(".reveruroz/usage.json");
  }

  // Declared first, so the isolated home is in place before the fake server and the chat server
  // are created.
  test::IsolatedHome env{tmp.path()};
  test::FakeXaiServer xai;
  // Stays null until start() or startLinkedTo(). Helpers that dereference it need one of those
  // called first.
  std::unique_ptr<RunningServer> server;
};

TEST_F(ChatRoutesTest, FramesGoOutAsTheyArriveExactlyAsFramesAndEndWithTheTerminatingChunk) {
  ChatStreamDelivery slow;
  // Three scripted pieces, the two contents and the end marker, each 300 ms apart. That gives the
  // timing the first-frame bound below relies on.
  slow.pieceDelay = 300ms;
  test::serveChatStream(
      xai, test::kXaiChatPath,
      ChatStreamScript().content("First words here. ").content("And some more text.").done(), slow);
  // The allowed origin in settings is what the single access-control-allow-origin header counted
  // below rests on.
  tmp.write(".reveruroz/settings.json", R"({"allowed_origin":"https://page.example"})");
  start();

  // The clock starts before connecting, so the 850 ms bound covers the connection, the headers and
  // the first frame together.
  const auto started = std::chrono::steady_clock::now();
  ChatStreamClient client(server->server.port(), json{{"message", "hi"}, {"session", "wire"}}.dump());
  ASSERT_TRUE(client.readHeaders());
  EXPECT_EQ(client.status, 200);
  EXPECT_EQ(client.header("content-type"), "text/event-stream");  // exactly: no parameter, so no gzip
  EXPECT_EQ(client.header("content-encoding"), "");
  EXPECT_EQ(client.header("cache-control"), "no-cache");
  EXPECT_EQ(client.header("transfer-encoding"), "chunked");
  EXPECT_LE(client.headerCount("connection"), 1u);  // left to the library
  EXPECT_EQ(client.headerCount("access-control-allow-origin"), 1u);

  // A single chunk is read on its own here, so its arrival time can be measured before the rest of
  // the stream is drained.
  const auto first = client.nextChunk();
  ASSERT_TRUE(first);
  // The fake needs at least 900 ms for its three pieces: the first frame came long before.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 850ms);
  std::vector<std::string> frames{*first};
  // The range-for init statement keeps `more` alive for the loop. `frames` already holds the first
  // chunk, so the order on the wire is kept.
  for (auto more = client.readAllChunks(); const auto& frame : more) frames.push_back(frame);
  EXPECT_TRUE(client.terminated);
  // Besides the terminating chunk, the server also closes the connection once the chat's stream is
  // done.
  EXPECT_TRUE(client.closedByServer());

  // Every chunk must be exactly one whole frame. Re-dumping the parsed event must give back the
  // same bytes, so a frame split over two chunks, two frames in one chunk, or any extra whitespace
  // fails here.
  for (const auto& frame : frames) {
    const json event = test::frameEvent(frame);
    ASSERT_FALSE(event.is_discarded()) << frame;
    // Compact JSON with members in ascending order is what dump() writes.
    EXPECT_EQ(frame, "data: " + event.dump() + "\n\n");
  }
  const auto events = test::frameEvents(frames);
  EXPECT_EQ(events.back()["type"], "done");
  EXPECT_EQ(events.back()["success"], true);
  std::string text;
  // Joining the deltas must give both scripted pieces with nothing lost or repeated across the
  // held-back split.
  for (const auto& event : events)
    if (event["type"] == "content_delta") text += event["content"].get<std::string>();
  EXPECT_EQ(text, "First words here. And some more text.");
}

TEST_F(ChatRoutesTest, AgentChatWithToolsStreamsEventsSavesSessionAndCountsUsage) {
  std::filesystem::create_directories(tmp.file("ws"));
  tmp.write("ws/a.txt", "hi there\n");
  // enqueue() replies are used once each, in order, and on() answers every request after the queue
  // is empty. The first reply's tool arguments arrive in two pieces, "{\"path\":" and
  // "\"a.txt\"}", and tool_start below shows them joined and parsed as {"path":"a.txt"}.
  xai.enqueue("POST", test::kXaiChatPath,
              test::chatStreamReply(ChatStreamScript()
                                        .content("Let me look.")
                                        .toolCall(0, "call_1", "read_file", "{\"path\":")
                                        .toolArguments(0, "\"a.txt\"}")
                                        .usage(100, 20)
                                        .done()));
  xai.enqueue("POST", test::kXaiChatPath,
              test::chatStreamReply(ChatStreamScript().content("It says hi.").usage(150, 30).done()));
  // The fallback answers the third request, which is the only request of the second chat
  // ("Thanks").
  xai.on("POST", test::kXaiChatPath,
         test::chatStreamReply(ChatStreamScript().content("You are welcome.").usage(10, 5).done()));
  // The chat then runs its tool turn: the first reply asks for read_file, and the second request
  // carries the tool result.
  start(Serving::RoutesOnly);

  // The 7 among the notes is not a text, and the notes message sent below holds only the two
  // strings, in their given order.
  const json body = {
      {"message", "What is in a.txt?"}, {"session", "s1"}, {"notes", {"Be brief", 7, "Use tabs"}}};
  const auto events = chatEvents(body);
  // Worked through the splitter's 8-byte hold-back. "Let me look." is 12 bytes, so "Let " goes out
  // first and "me look." (8 bytes) only after the usage event, before tool_start. "It says hi." is
  // 11 bytes, so it becomes "It " and "says hi.".
  ASSERT_EQ(typesOf(events),
            (std::vector<std::string>{"content_delta", "usage", "content_delta", "tool_start", "tool_done",
                                      "content_delta", "usage", "content_delta", "done"}));
  // The splitter holds back up to 8 bytes, which go out before the next tool starts or
  // at the end: text written before a tool call comes before its tool_start.
  EXPECT_EQ(events[0]["content"], "Let ");
  EXPECT_EQ(
      events[1],
      (json{
          {"type", "usage"}, {"prompt_tokens", 100}, {"completion_tokens", 20}, {"billing", "xai_direct"}}));
  EXPECT_EQ(events[2]["content"], "me look.");
  EXPECT_EQ(events[3], (json{{"type", "tool_start"},
                             {"tool_call_id", "call_1"},
                             {"name", "read_file"},
                             {"arguments", {{"path", "a.txt"}}}}));
  EXPECT_EQ(events[4]["tool_call_id"], "call_1");
  EXPECT_EQ(events[4]["success"], true);
  EXPECT_NE(events[4]["result"].get<std::string>().find("hi there"), std::string::npos);
  EXPECT_EQ(events[5]["content"], "It ");
  EXPECT_EQ(events[7]["content"], "says hi.");
  // The done totals add both usage reports of the chat: 100 + 150 = 250 prompt tokens and 20 + 30
  // = 50 completion tokens.
  EXPECT_EQ(events[8], (json{{"type", "done"},
                             {"success", true},
                             {"cancelled", false},
                             {"session", "s1"},
                             {"prompt_tokens", 250},
                             {"completion_tokens", 50}}));

  // What the model was sent: the prompt, the notes (texts only, in order), the user.
  const auto first = sentMessages(0);
  ASSERT_EQ(first.size(), 3u);
  // Only the role of the first message is checked, so the system prompt's wording can change
  // without breaking this test.
  EXPECT_EQ(first[0]["role"], "system");
  EXPECT_EQ(first[1],
            (json{{"role", "system"},
                  {"content", "Additional instructions from the user:\n- Be brief\n- Use tabs\n"}}));
  EXPECT_EQ(first[2], (json{{"role", "user"}, {"content", "What is in a.txt?"}}));
  EXPECT_EQ(sentMessages(1).size(), 5u);  // + the answer with its tool call, + the tool result

  // The session as saved, with its totals.
  SessionManager sessions(SessionManager::defaultSessionsDir());
  SessionData saved;
  ASSERT_TRUE(sessions.load("s1", saved));
  std::vector<std::string> roles;
  for (const auto& message : saved.messages) roles.push_back(message.role);
  // Both system messages, the prompt and the notes, are stored, followed by the exchange with its
  // tool turn: an assistant message carrying the call, the tool result, and the final answer.
  EXPECT_EQ(roles, (std::vector<std::string>{"system", "system", "user", "assistant", "tool", "assistant"}));
  EXPECT_EQ(saved.messages[3].toolCalls.size(), 1u);
  EXPECT_EQ(saved.messages[5].content, "It says hi.");
  EXPECT_EQ(saved.totalPromptTokens, 250u);
  EXPECT_EQ(saved.totalCompletionTokens, 50u);

  // A second request with the same notes: one notes message, and the totals add up.
  const auto second =
      chatEvents({{"message", "Thanks"}, {"session", "s1"}, {"notes", {"Be brief", "Use tabs"}}});
  EXPECT_EQ(second.back()["success"], true);
  // Index 2 is the third request to the fake xai server, the only one made by the second chat.
  const auto again = sentMessages(2);
  EXPECT_EQ(std::count_if(again.begin(), again.end(),
                          [](const json& m) {
                            return m["content"].get<std::string>().starts_with("Additional instructions");
                          }),
            1);
  EXPECT_EQ(again.back(), (json{{"role", "user"}, {"content", "Thanks"}}));
  ASSERT_TRUE(sessions.load("s1", saved));
  // 250 from the first chat plus 10 from the fallback reply gives 260. The 6 stored messages plus
  // "Thanks" and its answer give 8.
  EXPECT_EQ(saved.totalPromptTokens, 260u);
  EXPECT_EQ(saved.messages.size(), 8u);

  // Counters and ledger.
  EXPECT_EQ(usageCounters(), (json{{"session_prompt_tokens", 260},
                                   {"session_completion_tokens", 55},
                                   {"session_prompt_tokens_xai", 260},
                                   {"session_completion_tokens_xai", 55},
                                   {"session_prompt_tokens_platform", 0},
                                   {"session_completion_tokens_platform", 0},
                                   {"session_total", 315}}));
  const json ledger = json::parse(ledgerText());
  // One ledger entry per usage report: two from the first chat and one from the second. Entry 2 is
  // therefore the (10, 5) report.
  ASSERT_EQ(ledger.size(), 3u);
  EXPECT_EQ(ledger[0]["prompt_tokens"], 100);
  EXPECT_EQ(ledger[0]["session"], "s1");
  EXPECT_EQ(ledger[0]["model"], "deze-test-model");
  EXPECT_EQ(ledger[0]["billing"], "xai_direct");
  EXPECT_EQ(ledger[2]["completion_tokens"], 5);

  // The event log.
  const auto log = LogBuffer::instance().getEntries(100, 0).dump();
  // The dumped log is searched as plain text, so each entry only has to appear somewhere in the
  // last 100 entries.
  for (const char* entry :
       {"Chat message sent", "Tool started: read_file", "Tool done: read_file", "Chat completed"})
    EXPECT_NE(log.find(entry), std::string::npos) << entry;
}

TEST_F(ChatRoutesTest, DoneSaysHowTheModelEndedTheAnswerAndWhetherItWasCut) {
  // Builds a raw stream chunk that carries the last "B" together with the given finish_reason, as
  // the model would send it on its final piece.
  const auto lastChunk = [](const char* reason) {
    return json{{"choices", {{{"index", 0}, {"delta", {{"content", "B"}}}, {"finish_reason", reason}}}}};
  };
  struct Case {
    const char* session;
    ChatStreamScript answer;
    json finishReason;  // null: no "finish_reason" on "done"
    bool truncated;
  };
  // Four ends of one answer "AB". finish_reason "length" is reported and marked cut. "stop" is
  // reported and not cut. A stream that closes without its end marker has no reason and is cut. An
  // end marker with no reason is neither.
  const std::vector<Case> cases = {
      {"limit", ChatStreamScript().content("A").payload(lastChunk("length")).done(), "length", true},
      {"stopped", ChatStreamScript().content("A").payload(lastChunk("stop")).done(), "stop", false},
      {"closed", ChatStreamScript().content("A").content("B"), nullptr, true},
      {"marker", ChatStreamScript().content("A").content("B").done(), nullptr, false},
  };
  // Each chat makes exactly one request, so the queued replies line up with the cases in order.
  for (const Case& c : cases) xai.enqueue("POST", test::kXaiChatPath, test::chatStreamReply(c.answer));
  start(Serving::RoutesOnly);

  SessionManager sessions(SessionManager::defaultSessionsDir());
  for (const Case& c : cases) {
    const auto events = chatEvents({{"message", "q"}, {"session", c.session}});
    ASSERT_FALSE(events.empty()) << c.session;
    // Tokens are 0 because no case's script reports any usage.
    json expected = {{"type", "done"},       {"success", true},    {"cancelled", false},
                     {"session", c.session}, {"prompt_tokens", 0}, {"completion_tokens", 0}};
    if (!c.finishReason.is_null()) expected["finish_reason"] = c.finishReason;
    if (c.truncated) expected["truncated"] = true;
    EXPECT_EQ(events.back(), expected) << c.session;
    // The answer is stored as it came, in the usual form.
    SessionData saved;
    ASSERT_TRUE(sessions.load(c.session, saved)) << c.session;
    ASSERT_FALSE(saved.messages.empty()) << c.session;
    EXPECT_EQ(saved.messages.back().role, "assistant") << c.session;
    EXPECT_EQ(saved.messages.back().content, "AB") << c.session;
  }
  const auto log = LogBuffer::instance().getEntries(100, 0).dump();
  // At least one of the cut cases must have written this entry to the log.
  EXPECT_NE(log.find("Chat completed with a cut answer"), std::string::npos) << log;
}

TEST_F(ChatRoutesTest, StopCancelsTheRunningChatAndANewChatRightAfterStillRuns) {
  ChatStreamDelivery slow;
  // Four pieces 400 ms apart keep the first chat streaming long enough for the stop and the second
  // chat to happen during it.
  slow.pieceDelay = 400ms;
  xai.enqueue(
      "POST", test::kXaiChatPath,
      test::chatStreamReply(
          ChatStreamScript().content("one ").content("two ").content("three ").content("four ").done(),
          slow));
  xai.on("POST", test::kXaiChatPath,
         test::chatStreamReply(ChatStreamScript().content("quick answer").done()));
  start(Serving::RoutesOnly);

  const HttpReply first = startChat({{"message", "slow"}, {"session", "first"}});
  ASSERT_EQ(first.status, 200);
  // Waiting until the fake xai server has the request means the stop hits a chat that is already
  // talking to the model, not one still starting.
  ASSERT_TRUE(eventually([&] { return xai.requestsTo(test::kXaiChatPath).size() == 1; }));

  const Answer stopped = send("POST", "/api/chat/stop");
  // The second chat gets the fallback reply and must succeed even though the first chat's stop
  // came just before it.
  EXPECT_EQ(json::parse(stopped.body), (json{{"stopped", true}}));
  const auto second = chatEvents({{"message", "fast"}, {"session", "second"}});

  // The first chat's frames are read only now. Its stream keeps what was written while the other
  // requests ran, up to its "done".
  const auto firstEvents = test::frameEvents(framesOf(first));
  ASSERT_FALSE(firstEvents.empty());
  EXPECT_EQ(firstEvents.back()["type"], "done");
  EXPECT_EQ(firstEvents.back()["success"], false);
  EXPECT_EQ(firstEvents.back()["cancelled"], true);
  EXPECT_EQ(second.back()["success"], true);
  EXPECT_EQ(second.back()["cancelled"], false);
  // The stopped chat was still saved: its user message, then the answer as far as it
  // was streamed (when any of it was), so that the next message continues from there.
  std::string shown;
  for (const auto& event : firstEvents)
    if (event["type"] == "content_delta") shown += event["content"].get<std::string>();
  SessionData saved;
  ASSERT_TRUE(SessionManager(SessionManager::defaultSessionsDir()).load("first", saved));
  ASSERT_FALSE(saved.messages.empty());
  // How much text was streamed before the stop depends on timing, so both outcomes are accepted.
  // Either way the saved session must match what the client saw.
  if (shown.empty()) {
    EXPECT_EQ(saved.messages.back().content, "slow");
  } else {
    ASSERT_GE(saved.messages.size(), 2u);
    EXPECT_EQ(saved.messages[saved.messages.size() - 2].content, "slow");
    EXPECT_EQ(saved.messages.back().role, "assistant");
    EXPECT_EQ(saved.messages.back().content, shown);
  }
}

TEST_F(ChatRoutesTest, StoppedAnswerIsSavedWithTheTextThatWasStreamed) {
  ChatStreamDelivery slow;
  slow.pieceDelay = 150ms;
  xai.enqueue("POST", test::kXaiChatPath,
              test::chatStreamReply(ChatStreamScript()
                                        .content("first words of a long answer ")
                                        .content("more ")
                                        .content("and more ")
                                        .content("never seen")
                                        .done(),
                                    slow));
  xai.on("POST", test::kXaiChatPath,
         test::chatStreamReply(ChatStreamScript().content("the follow-up").done()));
  start();

  ChatStreamClient first(server->server.port(), json{{"message", "tell me"}, {"session", "kept"}}.dump());
  ASSERT_TRUE(first.readHeaders());
  // At least one content frame is read before stopping, so `shown` cannot be empty in the checks
  // below.
  const auto firstChunk = first.nextChunk();
  ASSERT_TRUE(firstChunk);
  std::vector<json> events = test::frameEvents({*firstChunk});
  ASSERT_EQ(events.at(0)["type"], "content_delta");
  // Sent on a second connection while the first client's stream is still open.
  ASSERT_TRUE(server->client().Post("/api/chat/stop"));
  for (const auto& event : test::frameEvents(first.readAllChunks())) events.push_back(event);
  ASSERT_EQ(events.back()["cancelled"], true);
  std::string shown;
  for (const auto& event : events)
    if (event["type"] == "content_delta") shown += event["content"].get<std::string>();
  EXPECT_TRUE(shown.starts_with("first words")) << shown;
  // The fourth piece would only arrive three delays (450 ms) after the first, so the stop comes
  // before it.
  EXPECT_EQ(shown.find("never seen"), std::string::npos);

  // The next message of the session reaches the model with the stopped exchange.
  EXPECT_EQ(chatEvents({{"message", "go on"}, {"session", "kept"}}).back()["success"], true);
  std::vector<json> sent;
  // System messages are filtered out, so only the stopped exchange and the new message remain to
  // compare. The assistant text must equal exactly what was streamed.
  for (const auto& message : sentMessages(1))
    if (message["role"] != "system") sent.push_back(message);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (json{{"role", "user"}, {"content", "tell me"}}));
  EXPECT_EQ(sent[1], (json{{"role", "assistant"}, {"content", shown}}));
  EXPECT_EQ(sent[2], (json{{"role", "user"}, {"content", "go on"}}));
}

TEST_F(ChatRoutesTest, StopWithoutChatAnswersAndTheNextChatRuns) {
  test::serveChatStream(xai, test::kXaiChatPath, ChatStreamScript().content("fine, thanks").done());
  start(Serving::RoutesOnly);
  // With no chat running, the stop still answers with a JSON body and 200.
  const Answer stopped = send("POST", "/api/chat/stop");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.contentType, "application/json");
  const auto events = chatEvents({{"message", "hello"}});
  EXPECT_EQ(events.back()["success"], true);
  EXPECT_EQ(events.back()["cancelled"], false);
  // A body with only a message: configured model, an invented session id.
  const std::string session = events.back()["session"];
  // The invented id is "chat_" (5 characters) followed by 17 more.
  EXPECT_EQ(session.size(), 22u);
  EXPECT_TRUE(session.starts_with("chat_")) << session;
  // Without a "model" in the body, the configured model goes out to the fake xai server.
  EXPECT_EQ(xai.requestsTo(test::kXaiChatPath).at(0).json()["model"], "deze-test-model");
}

TEST_F(ChatRoutesTest, RefusedRequestsStartNoChat) {
  struct Case {
    const char* body;
    int status;
    std::string error;  // "" for the bare 500
  };
  // Unparsable bodies, a missing or empty message, and session names ".", "..", "a/b" or one
  // holding a control character are refused with 400 and a JSON error. Wrong member types and a
  // non-object root end in a bare 500 with an empty body.
  const Case cases[] = {
      {"{not json", 400, "invalid JSON"},
      {"{}", 400, "message required"},
      {R"({"message":""})", 400, "message required"},
      {R"({"message":"hi","session":"."})", 400, "invalid session name"},
      {R"({"message":"hi","session":".."})", 400, "invalid session name"},
      {R"({"message":"hi","session":"a/b"})", 400, "invalid session name"},
      {"{\"message\":\"hi\",\"session\":\"a\\u0001b\"}", 400, "invalid session name"},
      {R"({"message":5})", 500, ""},
      {R"({"message":"hi","mode":3})", 500, ""},
      {R"({"message":"hi","use_history":"no"})", 500, ""},
      {R"(["message","hi"])", 500, ""},
  };
  start(Serving::RoutesOnly);
  for (const Case& c : cases) {
    const Answer res = send("POST", "/api/chat", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    if (c.error.empty()) {
      EXPECT_EQ(res.body, "") << c.body;
    } else {
      EXPECT_EQ(res.contentType, "application/json") << c.body;
      EXPECT_EQ(json::parse(res.body), (json{{"error", c.error}})) << c.body;
    }
  }
  // None of the refused bodies reached the model, made the session folder for "a/b", or logged a
  // sent message.
  EXPECT_EQ(xai.requestCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(tmp.file(".reveruroz/sessions/a")));
  EXPECT_EQ(LogBuffer::instance().getEntries(100, 0).dump().find("Chat message sent"), std::string::npos);
}

TEST_F(ChatRoutesTest, FailedChatsSayWhyAndKeepWhatCompleted) {
  // A 401 answer, then a stream dropped midway after a completed tool turn.
  xai.enqueue("POST", test::kXaiChatPath, test::chatErrorReply(401, "bad key"));
  start(Serving::RoutesOnly);
  auto events = chatEvents({{"message", "hello"}, {"session", "denied"}});
  // The refusal comes as a single "done" event. It carries error_kind "refused" and an error text
  // that names the HTTP status.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "done");
  EXPECT_EQ(events[0]["success"], false);
  EXPECT_NE(events[0]["error"].get<std::string>().find("HTTP 401"), std::string::npos) << events[0];
  EXPECT_EQ(events[0]["error_kind"], "refused") << events[0];
  SessionData saved;
  SessionManager sessions(SessionManager::defaultSessionsDir());
  ASSERT_TRUE(sessions.load("denied", saved));
  // Only the user's message is kept for the refused chat. There is no answer to store.
  ASSERT_EQ(saved.messages.size(), 1u);
  EXPECT_EQ(saved.messages[0].content, "hello");

  tmp.write("ws/n.txt", "note\n");
  // The first reply completes a tool turn. The second reply sends "partial" and then drops the
  // connection without an end marker, which gives error_kind "cut".
  xai.enqueue(
      "POST", test::kXaiChatPath,
      test::chatStreamReply(ChatStreamScript().toolCall(0, "c1", "read_file", R"({"path":"n.txt"})").done()));
  ChatStreamDelivery drop;
  drop.dropAtEnd = true;
  xai.enqueue("POST", test::kXaiChatPath, test::chatStreamReply(ChatStreamScript().content("partial"), drop));
  events = chatEvents({{"message", "read it"}, {"session", "dropped"}});
  EXPECT_EQ(typesOf(events).back(), "done");
  EXPECT_EQ(events.back()["success"], false);
  EXPECT_FALSE(events.back()["error"].get<std::string>().empty());
  EXPECT_EQ(events.back()["error_kind"], "cut") << events.back();
  ASSERT_TRUE(sessions.load("dropped", saved));
  std::vector<std::string> roles;
  for (const auto& message : saved.messages) roles.push_back(message.role);
  // The completed tool turn is kept, but the cut "partial" answer is not stored after it.
  EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "assistant", "tool"}));
}

TEST_F(ChatRoutesTest, UnreadableSessionIsLeftByteIdentical) {
  // The bytes are compared unchanged after the chat, so the server must not rewrite or reset a
  // session file it cannot parse.
  const std::string broken = "{\"messages\": [ this is not json";
  tmp.write(".reveruroz/sessions/kept/session.json", broken);
  start(Serving::RoutesOnly);
  const auto events = chatEvents({{"message", "hello"}, {"session", "kept"}});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["success"], false);
  EXPECT_NE(events[0]["error"].get<std::string>().find("could not be read"), std::string::npos);
  EXPECT_EQ(tmp.read(".reveruroz/sessions/kept/session.json"), broken);
  // The failure happens before any request goes to the model.
  EXPECT_EQ(xai.requestCount(), 0u);
}

TEST_F(ChatRoutesTest, HistoryOffSendsOnlyTheNewExchangeAndKeepsTheStoredConversation) {
  SessionData stored;
  for (const auto& [role, content] : std::vector<std::pair<std::string, std::string>>{
           {"system", "old prompt"}, {"user", "old question"}, {"assistant", "old answer"}}) {
    Message message;
    message.role = role;
    message.content = content;
    stored.messages.push_back(message);
  }
  // Checked below: the 3 prompt tokens reported by the new answer are added to these 7.
  stored.totalPromptTokens = 7;
  SessionManager sessions(SessionManager::defaultSessionsDir());
  ASSERT_TRUE(sessions.save("h", stored));
  test::serveChatStream(xai, test::kXaiChatPath, ChatStreamScript().content("new answer").usage(3, 4).done());
  start(Serving::RoutesOnly);

  // With use_history false, the model gets a fresh system prompt, the notes and the new question,
  // but the stored conversation is still extended and saved.
  chatEvents({{"message", "new question"}, {"session", "h"}, {"use_history", false}, {"notes", {"a", "b"}}});
  const auto sent = sentMessages(0);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0]["content"], "old prompt");
  EXPECT_EQ(sent[1]["content"], "Additional instructions from the user:\n- a\n- b\n");
  EXPECT_EQ(sent[2]["content"], "new question");

  SessionData saved;
  ASSERT_TRUE(sessions.load("h", saved));
  std::vector<std::string> contents;
  for (const auto& message : saved.messages) contents.push_back(message.content);
  // The notes message is stored right after the stored system prompt, ahead of the old exchange,
  // and the new exchange is appended at the end.
  EXPECT_EQ(contents,
            (std::vector<std::string>{"old prompt", "Additional instructions from the user:\n- a\n- b\n",
                                      "old question", "old answer", "new question", "new answer"}));
  EXPECT_EQ(saved.totalPromptTokens, 10u);

  // Without notes the notes message goes again.
  chatEvents({{"message", "third"}, {"session", "h"}, {"use_history", true}});
  // With history on and no notes, 6 messages go out: a system message, the old question and
  // answer, the new question and answer, and "third". The notes message is not among them.
  const auto withHistory = sentMessages(1);
  ASSERT_EQ(withHistory.size(), 6u);
  EXPECT_EQ(withHistory[1]["content"], "old question");
}

TEST_F(ChatRoutesTest, ClientThatGoesAwayLeavesTheChatToFinish) {
  ChatStreamDelivery slow;
  // Three pieces 200 ms apart, so the client's close comes while the answer is still streaming.
  slow.pieceDelay = 200ms;
  test::serveChatStream(
      xai, test::kXaiChatPath,
      ChatStreamScript().content("a long answer ").content("goes on ").content("and on").usage(9, 8).done(),
      slow);
  start();
  {
    ChatStreamClient client(server->server.port(), json{{"message", "hi"}, {"session", "gone"}}.dump());
    ASSERT_TRUE(client.readHeaders());
    // The client is destroyed at the end of the block, after a single chunk.
    ASSERT_TRUE(client.nextChunk());
  }  // closed mid-chat
  // 9 + 8 = 17 tokens, counted only once the chat has read its usage report after the client left.
  EXPECT_TRUE(eventually([&] { return usageCounters().value("session_total", 0) == 17; }));
  EXPECT_TRUE(eventually([&] {
    SessionData saved;
    // Three saved messages: a system prompt, the user message and the finished answer.
    return SessionManager(SessionManager::defaultSessionsDir()).load("gone", saved) &&
           saved.messages.size() == 3;
  }));
  EXPECT_NE(ledgerText().find("\"session\":\"gone\""), std::string::npos);
}

// The room for chats follows the pool's largest size, not the size it starts with.
TEST_F(ChatRoutesTest, FiftyChatsAtOnceAllRunToTheirDone) {
  // Delay here is before the reply begins, not between pieces. Every client reads its headers
  // before any stream is drained, so all 50 chats are running together.
  constexpr std::size_t kChats = 50;
  ChatStreamDelivery slow;
  slow.delay = 300ms;  // long enough that all of them are open at once
  test::serveChatStream(xai, test::kXaiChatPath, ChatStreamScript().content("ok").done(), slow);
  start();
  std::vector<std::unique_ptr<ChatStreamClient>> open;
  for (std::size_t i = 0; i < kChats; ++i) {
    open.push_back(std::make_unique<ChatStreamClient>(server->server.port(), R"({"message":"at once"})"));
    ASSERT_TRUE(open.back()->readHeaders()) << i;
    ASSERT_EQ(open.back()->status, 200) << i;
  }
  for (std::size_t i = 0; i < kChats; ++i) {
    const auto events = test::frameEvents(open[i]->readAllChunks());
    ASSERT_FALSE(events.empty()) << i;
    EXPECT_EQ(events.back()["type"], "done") << i;
    EXPECT_EQ(events.back()["success"], true) << i;
  }
}

TEST_F(ChatRoutesTest, ChatsPastTheCapAre503AndOtherRoutesStillAnswer) {
  ChatStreamDelivery stalled;
  stalled.delay = 20s;  // ended early by the server's stop
  test::serveChatStream(xai, test::kXaiChatPath, ChatStreamScript().content("late").done(), stalled);
  start();
  // Fills every chat slot the server allows. Each client reads its headers before the next one
  // opens.
  const std::size_t capacity = kMaxWorkerThreads - 8;  // the pool at its largest, less what stays free

  std::vector<std::unique_ptr<ChatStreamClient>> open;
  for (std::size_t i = 0; i < capacity; ++i) {
    open.push_back(std::make_unique<ChatStreamClient>(server->server.port(), R"({"message":"wait"})"));
    ASSERT_TRUE(open.back()->readHeaders()) << i;
    ASSERT_EQ(open.back()->status, 200) << i;
  }
  // The extra chat is refused at once with 503 and a JSON error, instead of waiting for a slot.
  auto refused = server->client().Post("/api/chat", R"({"message":"one too many"})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_TRUE(json::parse(refused->body).contains("error"));

  // Other routes still get answered while every chat slot is taken.
  auto usage = server->client().Get("/api/tokens/usage");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->status, 200);
  // One stop ends all open chats, whose streams each close with a cancelled "done".
  auto stop = server->client().Post("/api/chat/stop");
  ASSERT_TRUE(stop);
  // Every stopped chat ends its stream with "done", and the room is free again.
  for (auto& client : open) {
    const auto events = test::frameEvents(client->readAllChunks());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["cancelled"], true);
  }
}

TEST_F(ChatRoutesTest, LinkedInstallationChatsOverThePlatformAndMirrorsTheExchange) {
  test::FakePlatformServer platform;
  // The fake platform answers the chat itself with 40 prompt and 2 completion tokens, so the
  // platform counters rise and the xai counters stay 0.
  platform.on("POST", test::kPlatformChatPath,
              test::chatStreamReply(ChatStreamScript().content("platform answer").usage(40, 2).done()));
  startLinkedTo(platform, Serving::RoutesOnly);

  const auto events = chatEvents({{"message", "over the platform"}, {"session", "p1"}});
  EXPECT_EQ(events.back()["success"], true);
  const auto usage =
      std::find_if(events.begin(), events.end(), [](const json& e) { return e["type"] == "usage"; });
  ASSERT_NE(usage, events.end());
  EXPECT_EQ((*usage)["billing"], "platform");
  const json counters = usageCounters();
  EXPECT_EQ(counters["session_prompt_tokens_platform"], 40);
  EXPECT_EQ(counters["session_prompt_tokens_xai"], 0);

  // The mirror goes out after the "done".
  EXPECT_TRUE(
      eventually([&] { return platform.requestsTo(test::PlatformPaths::kChatMessages).size() == 2; }));
  EXPECT_EQ(platform.requestsTo(test::PlatformPaths::kChatSessions).size(), 1u);
  auto messages = platform.requestsTo(test::PlatformPaths::kChatMessages);
  ASSERT_EQ(messages.size(), 2u);
  // In the order the platform received them, the assistant's answer comes before the user's
  // message.
  EXPECT_EQ(messages[0].json()["role"], "assistant");
  EXPECT_EQ(messages[0].json()["content"], "platform answer");
  EXPECT_EQ(messages[1].json()["role"], "user");
  EXPECT_EQ(messages[1].json()["content"], "over the platform");

  // A failed run mirrors the user's message only.
  platform.clearRequests();
  platform.enqueue("POST", test::kPlatformChatPath, test::chatErrorReply(500, "down"));
  EXPECT_EQ(chatEvents({{"message", "again"}, {"session", "p1"}}).back()["success"], false);
  EXPECT_TRUE(
      eventually([&] { return platform.requestsTo(test::PlatformPaths::kChatMessages).size() == 1; }));
  messages = platform.requestsTo(test::PlatformPaths::kChatMessages);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].json()["role"], "user");
}

TEST_F(ChatRoutesTest, MediaModelsTakeTheMediaRoad) {
  start(Serving::RoutesOnly);
  // A media model name sends the chat elsewhere: nothing reaches the text chat path, and no tokens
  // are counted.
  const auto events =
      chatEvents({{"message", "a cat"}, {"model", "deze-imagine-image-pro"}, {"session", "m"}});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "done");
  EXPECT_EQ(events.back()["cancelled"], false);
  EXPECT_EQ(events.back()["prompt_tokens"], 0);
  EXPECT_EQ(xai.requestsTo(test::kXaiChatPath).size(), 0u);
}

TEST_F(ChatRoutesTest, ToolOutputThatIsNotUtf8KeepsTheStreamAlive) {
  // The bytes 0xff and 0xfe are not valid UTF-8, and run_shell prints them back as its tool
  // output.
  tmp.write("ws/bin.txt", std::string("ok \xff\xfe bytes\n"));
  xai.enqueue("POST", test::kXaiChatPath,
              test::chatStreamReply(
                  ChatStreamScript().toolCall(0, "c1", "run_shell", R"({"command":"cat bin.txt"})").done()));
  xai.enqueue("POST", test::kXaiChatPath,
              test::chatStreamReply(ChatStreamScript().toolCall(0, "c2", "read_file", "{bad").done()));
  // The first request runs the shell command, the second gives unparsable arguments to read_file,
  // and the fallback ends the chat.
  xai.on("POST", test::kXaiChatPath, test::chatStreamReply(ChatStreamScript().content("done now").done()));
  start(Serving::RoutesOnly);
  const auto frames = chat({{"message", "show"}, {"session", "bytes"}, {"mode", "agent"}});
  const auto events = test::frameEvents(frames);
  // Every frame must still parse as JSON.
  for (const auto& event : events) ASSERT_FALSE(event.is_discarded());
  EXPECT_EQ(events.back()["success"], true);
  const auto badArgs = std::find_if(events.begin(), events.end(), [](const json& e) {
    return e["type"] == "tool_start" && e["tool_call_id"] == "c2";
  });
  ASSERT_NE(badArgs, events.end());
  // Arguments that do not parse are passed on as the raw string instead of an object.
  EXPECT_EQ((*badArgs)["arguments"], "{bad");
}

}  // namespace
}  // namespace deze

namespace deze {
namespace {

TEST_F(ChatRoutesTest, ServerStopWaitsForTheRunningChatWorker) {
  // The command takes at least one second, so the worker is still inside the tool when the client
  // leaves and the server stops.
  xai.enqueue(
      "POST", test::kXaiChatPath,
      test::chatStreamReply(
          ChatStreamScript().toolCall(0, "c1", "run_shell", R"({"command":"sleep 1; echo slept"})").done()));
  xai.on("POST", test::kXaiChatPath,
         test::chatStreamReply(ChatStreamScript().content("after the tool").done()));
  start(Serving::RoutesOnly);
  {
    // The client leaves once the tool has started; the chat runs on.
    const HttpReply reply = startChat({{"message", "run it"}, {"session", "busy"}});
    ASSERT_EQ(reply.status, 200);
    test::EventStreamReader stream(reply);
    bool toolStarted = false;
    // Frames are read only up to tool_start. The reply and its reader are dropped at the end of
    // the block, while the worker keeps running the tool.
    while (auto frame = stream.next()) {
      if (test::frameEvent(*frame)["type"] == "tool_start") {
        toolStarted = true;
        break;
      }
    }
    ASSERT_TRUE(toolStarted);
  }
  // stop() returns only after the worker has finished, so the session can be loaded straight away
  // without waiting.
  server->server.stop();
  // The worker has ended (its session is saved) by the time stop returns.
  SessionData saved;
  EXPECT_TRUE(SessionManager(SessionManager::defaultSessionsDir()).load("busy", saved));
  // After the stop, a new chat is no longer accepted.
  EXPECT_NE(send("POST", "/api/chat", R"({"message":"late"})").status, 200);
}

TEST_F(ChatRoutesTest, AChatOnASessionInUseIsRefusedAndNothingIsSavedOverIt) {
  SessionManager sessions(SessionManager::defaultSessionsDir());
  SessionData stored;
  stored.messages.push_back(Message{"user", "stored question", std::nullopt, {}});
  ASSERT_TRUE(sessions.save("held", stored));
  // The file's bytes are kept to show the refused chats leave it untouched.
  const std::string before = tmp.read(".reveruroz/sessions/held/session.json");
  ChatStreamDelivery slow;
  // The first queued reply holds its start for 1.5 s, which keeps the first tab's chat running
  // while the second tab tries. Later chats get the quick fallback.
  slow.delay = 1500ms;
  xai.enqueue("POST", test::kXaiChatPath,
              test::chatStreamReply(ChatStreamScript().content("slow").done(), slow));
  test::serveChatStream(xai, test::kXaiChatPath, ChatStreamScript().content("fine").done());
  start(Serving::RoutesOnly);

  // A headless run holds the session: the chat is refused at once.
  {
    // The lock lasts as long as `headless` does, which is to the end of this block, as a separate
    // headless run would hold it.
    UniqueFd headless;
    ASSERT_EQ(sessions.lock("held", headless), SessionManager::LockResult::Locked);
    const Answer refused = send("POST", "/api/chat", R"({"message":"hi","session":"held"})");
    // The refusal comes at once as 409 with an error naming the session, before any request goes
    // to the model.
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(json::parse(refused.body), (json{{"error", "session held is in use"}}));
    EXPECT_EQ(xai.requestCount(), 0u);
    EXPECT_EQ(tmp.read(".reveruroz/sessions/held/session.json"), before);
  }

  // Two tabs on one session: the second is refused while the first runs, and a chat
  // sent on the first one's "done" finds the session free.
  const HttpReply first = startChat({{"message", "first tab"}, {"session", "held"}});
  ASSERT_EQ(first.status, 200);
  // The first tab's chat holds the session, so the second tab is refused.
  EXPECT_EQ(send("POST", "/api/chat", R"({"message":"second tab","session":"held"})").status, 409);
  const auto firstEvents = test::frameEvents(framesOf(first));
  ASSERT_FALSE(firstEvents.empty());
  EXPECT_EQ(firstEvents.back()["success"], true);
  EXPECT_EQ(chatEvents({{"message", "next"}, {"session", "held"}}).back()["success"], true);
  SessionData saved;
  ASSERT_TRUE(sessions.load("held", saved));
  std::vector<std::string> users;
  for (const auto& message : saved.messages)
    if (message.role == "user") users.push_back(message.content);
  // The refused "second tab" message was never stored. The three turns that ran each added their
  // user message in order.
  EXPECT_EQ(users, (std::vector<std::string>{"stored question", "first tab", "next"}));
}

// The user messages of a stored session file's text, in order.
std::vector<std::string> userMessagesOf(const std::string& sessionText) {
  // Parsed with exceptions off: text that is not JSON, or JSON that is not an object, gives an
  // empty list. A message without content counts as "".
  const json root = json::parse(sessionText, nullptr, false);
  std::vector<std::string> users;
  if (!root.is_object()) return users;
  for (const auto& message : root.value("messages", json::array()))
    if (message.value("role", "") == "user") users.push_back(message.value("content", ""));
  return users;
}

TEST_F(ChatRoutesTest, ASessionFolderRenamedDuringAChatKeepsItsTurnAndANewChatOnTheOldNameKeepsItsOwn) {
  SessionManager sessions(SessionManager::defaultSessionsDir());
  SessionData stored;
  stored.messages.push_back(Message{"user", "stored question", std::nullopt, {}});
  ASSERT_TRUE(sessions.save("x", stored));
  ChatStreamDelivery slow;
  // The first chat waits 1.5 s for its reply, which leaves time to move its folder while the chat
  // is under way.
  slow.delay = 1500ms;
  xai.enqueue("POST", test::kXaiChatPath,
              test::chatStreamReply(ChatStreamScript().content("slow").done(), slow));
  test::serveChatStream(xai, test::kXaiChatPath, ChatStreamScript().content("fast").done());
  start(Serving::RoutesOnly);

  const HttpReply first = startChat({{"message", "first chat"}, {"session", "x"}});
  ASSERT_EQ(first.status, 200);
  // The request reaching the fake xai server means the first chat has read its session and is
  // waiting on the model when the folder is moved.
  ASSERT_TRUE(eventually([&] { return xai.requestCount() == 1; })) << "the first chat never asked the model";
  // The user moves the session's folder aside while its chat runs, and a new chat makes
  // the old name anew.
  std::filesystem::rename(tmp.file(".reveruroz/sessions/x"), tmp.file(".reveruroz/sessions/x-moved"));
  const auto second = chatEvents({{"message", "second chat"}, {"session", "x"}});
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.back()["success"], true) << second.back();
  const auto firstEvents = test::frameEvents(framesOf(first));
  ASSERT_FALSE(firstEvents.empty());
  EXPECT_EQ(firstEvents.back()["success"], true) << firstEvents.back();

  // Each chat's turn is in the folder it began on; neither is written over.
  EXPECT_EQ(userMessagesOf(tmp.read(".reveruroz/sessions/x-moved/session.json")),
            (std::vector<std::string>{"stored question", "first chat"}));
  EXPECT_EQ(userMessagesOf(tmp.read(".reveruroz/sessions/x/session.json")),
            (std::vector<std::string>{"second chat"}));
}

TEST_F(ChatRoutesTest, AChatWhoseSessionCannotBeSavedEndsAsAFailureWithTheReason) {
  test::serveChatStream(xai, test::kXaiChatPath, ChatStreamScript().content("an answer").done());
  start(Serving::RoutesOnly);
  std::vector<json> events;
  {
    // As on a full disk: the session file (the system prompt alone is larger) cannot grow.
    const test::FileSizeLimit full(512);
    // The size limit applies only while `full` is in scope, so only this chat's session save runs
    // into it.
    events = chatEvents({{"message", "hello"}, {"session", "full"}});
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "done");
  EXPECT_EQ(events.back()["success"], false);
  // "full" in the expected message is the session name given above.
  EXPECT_NE(events.back().value("error", "").find("could not save session full"), std::string::npos)
      << events.back();
}

TEST_F(ChatRoutesTest, StopDuringAStalledModelEndsTheChatWithinASecondAndKeepsTheCompletedTurns) {
  tmp.write("ws/n.txt", "note\n");
  // The first reply completes a read_file turn. The second stalls for 20 s, which stands in for a
  // model that has gone quiet.
  xai.enqueue(
      "POST", test::kXaiChatPath,
      test::chatStreamReply(ChatStreamScript().toolCall(0, "c1", "read_file", R"({"path":"n.txt"})").done()));
  ChatStreamDelivery stalled;
  stalled.delay = 20s;
  xai.enqueue("POST", test::kXaiChatPath,
              test::chatStreamReply(ChatStreamScript().content("late").done(), stalled));
  start();
  ChatStreamClient client(server->server.port(), json{{"message", "read it"}, {"session", "stopped"}}.dump());
  ASSERT_TRUE(client.readHeaders());
  bool toolDone = false;
  while (auto frame = client.nextChunk())
    if (test::frameEvent(*frame)["type"] == "tool_done") {
      toolDone = true;
      break;
    }
  ASSERT_TRUE(toolDone);
  // Both requests have reached the fake xai server, so the stop hits the stalled second request.
  ASSERT_TRUE(eventually([&] { return xai.requestsTo(test::kXaiChatPath).size() == 2; }));

  const auto stopAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->client().Post("/api/chat/stop"));
  // Reading gives up after 3 s, and the elapsed-time check requires the stream to end well inside
  // 1.5 s of the stop.
  const auto events = test::frameEvents(client.readAllChunks(std::chrono::seconds(3)));
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 1500ms);
  // Nothing from the stalled reply was streamed, so the only event left is the cancelled "done".
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "done");
  EXPECT_EQ(events[0]["cancelled"], true);
  SessionData saved;
  ASSERT_TRUE(SessionManager(SessionManager::defaultSessionsDir()).load("stopped", saved));
  std::vector<std::string> roles;
  for (const auto& message : saved.messages) roles.push_back(message.role);
  // The completed tool turn stays saved, with nothing after it from the stalled request.
  EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "assistant", "tool"}));
}

// A stopping server stops its text chats itself before it waits for their workers, so a
// chat whose model stalls neither holds the stop for the whole wait nor ends without
// its "done".
TEST_F(ChatRoutesTest, AServerStopEndsAStalledTextChatWithItsDone) {
  // The reply stalls for 20 s, far longer than the 5 s the test allows the stop.
  ChatStreamDelivery stalled;
  stalled.delay = 20s;
  xai.enqueue("POST", test::kXaiChatPath,
              test::chatStreamReply(ChatStreamScript().content("late").done(), stalled));
  start();
  ChatStreamClient client(server->server.port(), json{{"message", "wait"}, {"session", "halted"}}.dump());
  ASSERT_TRUE(client.readHeaders());
  ASSERT_TRUE(eventually([&] { return xai.requestsTo(test::kXaiChatPath).size() == 1; }));

  const auto stopAt = std::chrono::steady_clock::now();
  // stop() runs on its own thread because it waits for the chat's worker, while the test thread
  // has to keep reading the stream.
  std::thread stopper([&] { server->server.stop(); });
  const auto events = test::frameEvents(client.readAllChunks(std::chrono::seconds(5)));
  stopper.join();
  // Measured after the join, so it includes all of stop().
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 5s) << "the stop waited for the stalled chat";
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "done");
  EXPECT_EQ(events.back()["cancelled"], true);
}

TEST_F(ChatRoutesTest, ChatsWhoseClientsWentAwayCountUntilTheyEndAndThenFreeTheirRoom) {
  ChatStreamDelivery stalled;
  stalled.delay = 20s;  // ended early by the stop below
  test::serveChatStream(xai, test::kXaiChatPath, ChatStreamScript().content("late").done(), stalled);
  start();
  // Fills every chat slot, then resets each client right away.
  const std::size_t capacity = kMaxWorkerThreads - 8;  // the pool at its largest, less what stays free
  // Killed clients (a reset) free their streams at once; their chats run on.
  for (std::size_t i = 0; i < capacity; ++i) {
    ChatStreamClient client(server->server.port(), R"({"message":"wait"})");
    ASSERT_TRUE(client.readHeaders()) << i;
    ASSERT_EQ(client.status, 200) << i;
    // The reset ends the connection while the chat runs on in its worker.
    client.reset();
  }
  ServerContext& context = server->server.serverContext();
  // Once all resets are seen, no event stream is counted as open, yet the chats below still hold
  // their slots.
  EXPECT_TRUE(eventually([&] { return context.openEventStreams()->load() == 0; }));
  WorkerTracker::Refusal refusal = WorkerTracker::Refusal::None;
  // Asking the worker tracker directly for one more chat at this capacity fails, so the slots are
  // held by the running chats, not by their streams.
  EXPECT_FALSE(context.workers().enterChat(capacity, &refusal))
      << "a chat whose client went away no longer counts";
  // The running chats still fill the room, with no client left to read them.
  auto refused = server->client().Post("/api/chat", R"({"message":"one too many"})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  // The exact text of the 503 error that clients see.
  EXPECT_EQ(json::parse(refused->body)["error"], "too many chats at once; try again when one has ended");
  // Once they have ended, a later chat finds room within a moment.
  ASSERT_TRUE(server->client().Post("/api/chat/stop"));
  // Retried for up to 3 s. Each attempt opens a new connection and passes once a chat is accepted
  // with 200.
  EXPECT_TRUE(eventually(
      [&] {
        ChatStreamClient later(server->server.port(), R"({"message":"later"})");
        return later.readHeaders() && later.status == 200;
      },
      3s));
}

TEST_F(ChatRoutesTest, AClientThatOnlyClosedItsSendingSideGetsEveryEventAndTheDone) {
  ChatStreamDelivery slow;
  // Pieces 150 ms apart, so the events are written after the server has seen the half-close.
  slow.pieceDelay = 150ms;  // the events come after the server has seen the half-close
  test::serveChatStream(
      xai, test::kXaiChatPath,
      ChatStreamScript().content("one ").content("two ").content("three").usage(5, 3).done(), slow);
  start();
  ChatStreamClient client(server->server.port(), json{{"message", "hi"}, {"session", "half"}}.dump());
  // Only the client's sending side is closed, right after the request body, while its reading side
  // stays open for the whole stream.
  client.closeSending();
  ASSERT_TRUE(client.readHeaders());
  ASSERT_EQ(client.status, 200);
  const auto events = test::frameEvents(client.readAllChunks());
  EXPECT_TRUE(client.terminated);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "done");
  EXPECT_EQ(events.back()["success"], true);
  // 3 is the completion count from the single usage report.
  EXPECT_EQ(events.back()["completion_tokens"], 3);
  std::string text;
  for (const auto& event : events)
    if (event["type"] == "content_delta") text += event["content"].get<std::string>();
  EXPECT_EQ(text, "one two three");
}

TEST_F(ChatRoutesTest, ASessionInUseIsNotDeletedAndItsRunSavesItAsUsual) {
  ChatStreamDelivery slow;
  // The reply's start is delayed 0.8 s, so the DELETE below comes while the chat is still running.
  slow.delay = 800ms;
  test::serveChatStream(xai, test::kXaiChatPath, ChatStreamScript().content("kept").done(), slow);
  // Built by hand instead of through start(), with the session routes installed, so that DELETE
  // /api/sessions/<name> is answered.
  server = std::make_unique<RunningServer>(config(), nullptr, std::vector<RouteFileInstaller>{addSessionRoutes},
                                           Serving::RoutesOnly);
  ASSERT_TRUE(server->ready);
  SessionManager sessions(SessionManager::defaultSessionsDir());
  auto del = [&](const std::string& name) { return send("DELETE", "/api/sessions/" + name); };

  // A running chat's session.
  const HttpReply running = startChat({{"message", "keep me"}, {"session", "busy"}});
  ASSERT_EQ(running.status, 200);
  // A session held by a running chat cannot be deleted: 409 with the same "in use" text as a
  // refused chat.
  const Answer refused = del("busy");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(json::parse(refused.body), (json{{"error", "session busy is in use"}}));
  const auto events = test::frameEvents(framesOf(running));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["success"], true);
  SessionData saved;
  ASSERT_TRUE(sessions.load("busy", saved));
  // The chat still ran to its end and saved, despite the refused delete.
  EXPECT_EQ(saved.messages.back().content, "kept");
  // Free again once the chat has ended.
  EXPECT_EQ(del("busy").status, 200);
  EXPECT_FALSE(sessions.exists("busy"));

  // A headless run's session.
  ASSERT_TRUE(sessions.save("headless", saved));
  {
    UniqueFd held;
    ASSERT_EQ(sessions.lock("headless", held), SessionManager::LockResult::Locked);
    EXPECT_EQ(del("headless").status, 409);
    EXPECT_TRUE(sessions.exists("headless"));
  }
  // The lock is released at the end of the block above, so the delete now goes through.
  EXPECT_EQ(del("headless").status, 200);
}

TEST_F(ChatRoutesTest, TokenSumsStopAtTheLargestValueInsteadOfWrapping) {
  // kHuge is 1e19. UINT64_MAX is about 1.845e19, so 1e19 + 1e19 = 2e19 does not fit.
  constexpr std::uint64_t kHuge = 10'000'000'000'000'000'000ull;  // two of them do not fit
  // Each report is one the reader takes (its own sum fits); the sums across reports do not.
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  tmp.write("ws/a.txt", "a\n");
  // The first chat's first request gets the tool call with usage (kHuge, 1). Its second request,
  // and the single request of the second chat, get the fallback with (kHuge, 7).
  xai.enqueue(
      "POST", test::kXaiChatPath,
      test::chatStreamReply(
          ChatStreamScript().toolCall(0, "c1", "read_file", R"({"path":"a.txt"})").usage(kHuge, 1).done()));
  xai.on("POST", test::kXaiChatPath,
         test::chatStreamReply(ChatStreamScript().content("big").usage(kHuge, 7).done()));
  start(Serving::RoutesOnly);
  for (int chat = 0; chat < 2; ++chat) {
    const auto events = chatEvents({{"message", "count"}, {"session", "huge"}});
    ASSERT_FALSE(events.empty());
    const json& done = events.back();
    EXPECT_EQ(done["success"], true);
    // The first chat has two reports, the second one (no tool call left to make).
    EXPECT_EQ(done["prompt_tokens"].get<std::uint64_t>(), chat == 0 ? kMost : kHuge) << chat;
    // First chat's completion tokens are 1 + 7 = 8. The second chat reports only the 7.
    EXPECT_EQ(done["completion_tokens"], chat == 0 ? 8 : 7) << chat;
  }
  const json counters = usageCounters();
  // The prompt sums and the total stay at kMost even as more tokens are added. Completion tokens
  // (8 + 7 = 15) are small and add normally.
  for (const char* name : {"session_prompt_tokens", "session_prompt_tokens_xai", "session_total"})
    EXPECT_EQ(counters[name].get<std::uint64_t>(), kMost) << name;
  EXPECT_EQ(counters["session_completion_tokens"], 15);
  EXPECT_EQ(counters["session_prompt_tokens_platform"], 0);
  SessionData saved;
  ASSERT_TRUE(SessionManager(SessionManager::defaultSessionsDir()).load("huge", saved));
  // The session's saved totals stop at the same largest value, with 15 completion tokens.
  EXPECT_EQ(saved.totalPromptTokens, kMost);
  EXPECT_EQ(saved.totalCompletionTokens, 15u);
}

// A linked node whose platform takes 10 s for every node chat call.
class SlowMirrorChatTest : public ChatRoutesTest {
 protected:
  void SetUp() override {
    // The base SetUp runs first, creating the workspace and clearing the log. The platform's
    // routes are set before the linked server starts.
    ChatRoutesTest::SetUp();
    // The chat itself answers at once. Only the two mirror calls, the session call and the
    // messages call, wait 10 s each.
    platform.on("POST", test::kPlatformChatPath,
                test::chatStreamReply(ChatStreamScript().content("platform answer").done()));
    test::FakeReply slow = test::FakeReply::json(200, json::object());
    slow.delay = 10s;
    platform.on("POST", test::PlatformPaths::kChatSessions, slow);
    platform.on("POST", test::PlatformPaths::kChatMessages, slow);
    startLinkedTo(platform, Serving::RoutesOnly);
  }

  test::FakePlatformServer platform;
};

TEST_F(SlowMirrorChatTest, TheDoneComesBeforeTheMirrorAndTheSessionIsFreeForTheNextMessage) {
  const auto sent = std::chrono::steady_clock::now();
  const auto events = chatEvents({{"message", "first"}, {"session", "m1"}});
  // The chat's "done" arrives well inside 3 s, even though the mirror calls take 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "done");
  EXPECT_EQ(events.back()["success"], true);
  // The mirror is under way now, and the session takes the next message.
  ASSERT_TRUE(
      eventually([&] { return platform.requestsTo(test::PlatformPaths::kChatSessions).size() == 1; }));
  EXPECT_EQ(chatEvents({{"message", "second"}, {"session", "m1"}}).back()["success"], true);
  SessionData saved;
  ASSERT_TRUE(SessionManager(SessionManager::defaultSessionsDir()).load("m1", saved));
  // The second chat's answer was saved last.
  EXPECT_EQ(saved.messages.back().content, "platform answer");
}

TEST_F(SlowMirrorChatTest, AServerStopDuringTheMirrorEndsItAtOnce) {
  EXPECT_EQ(chatEvents({{"message", "first"}, {"session", "m2"}}).back()["success"], true);
  ASSERT_TRUE(
      eventually([&] { return platform.requestsTo(test::PlatformPaths::kChatSessions).size() == 1; }));
  const auto stopping = std::chrono::steady_clock::now();
  // The pending session mirror call is waiting out its 10 s delay. The stop must not sit through
  // it.
  server->server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
  // The mirror's message calls never go out once the stop has ended the mirror.
  EXPECT_EQ(platform.requestsTo(test::PlatformPaths::kChatMessages).size(), 0u);
}

TEST_F(SlowMirrorChatTest, TheMirrorGivesUpWithinItsTimeLimit) {
  EXPECT_EQ(chatEvents({{"message", "first"}, {"session", "m3"}}).back()["success"], true);
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      eventually([&] { return platform.requestsTo(test::PlatformPaths::kChatSessions).size() == 1; }));
  // No chat worker is left once the limit (and a second of slack) has passed.
  EXPECT_TRUE(eventually([&] { return server->server.serverContext().workers().running() == 0; }, 8s));
  // Measured from the end of the chat, with 2 s of slack over the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - ended, kChatMirrorTimeLimit + 2s);
}

TEST_F(ChatRoutesTest, AServerStopDuringAnImageGenerationEndsTheChatWithItsDoneAndSavesIt) {
  // The image generation call takes its key and base URL from these variables, which send it to
  // the fake xai server.
  env.set("XAI_API_KEY", "test-key").set("XAI_BASE_URL", xai.baseUrl());
  // The generation reply is held back 30 s, so the stops below come while it is still pending.
  test::FakeReply slow = test::FakeReply::json(200, json{{"data", json::array()}});
  slow.delay = 30s;
  xai.on("POST", "/v1/images/generations", slow);
  start();
  ChatStreamClient client(
      server->server.port(),
      json{{"message", "a cat"}, {"model", "deze-imagine-image"}, {"session", "pic"}}.dump());
  ASSERT_TRUE(client.readHeaders());
  ASSERT_EQ(client.status, 200);
  // Events are read up to media_progress, so the generation is known to have started before any
  // stop is sent.
  std::vector<json> events = test::eventsUpTo(client, "media_progress");
  ASSERT_TRUE(eventually([&] { return xai.requestsTo("/v1/images/generations").size() == 1; }));
  // The stop route leaves a generation running ...
  ASSERT_TRUE(server->client().Post("/api/chat/stop"));
  // No frame arrives within 300 ms of the stop request, so the stop route has not ended the
  // generation.
  EXPECT_FALSE(client.nextChunk(300ms));
  // ... the server's stop ends it.
  const auto stopping = std::chrono::steady_clock::now();
  // The server's stop runs on another thread, while this thread reads the rest of the stream for
  // up to 5 s.
  std::thread stopper([&] { server->server.stop(); });
  for (const auto& event : test::frameEvents(client.readAllChunks(5s))) events.push_back(event);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
  EXPECT_TRUE(client.terminated);
  // Even when stopped, the media chat closes its media events with media_done before the final
  // "done".
  EXPECT_EQ(typesOf(events),
            (std::vector<std::string>{"media_start", "media_progress", "media_done", "done"}));
  EXPECT_EQ(events.back()["success"], false);
  EXPECT_EQ(events.back()["cancelled"], true);
  SessionData saved;
  ASSERT_TRUE(SessionManager(SessionManager::defaultSessionsDir()).load("pic", saved));
  ASSERT_EQ(saved.messages.size(), 2u);
  EXPECT_EQ(saved.messages[0].content, "a cat");
  // rfind with position 0 is a starts-with check. The saved answer records that the generation
  // failed because it was stopped.
  EXPECT_EQ(saved.messages[1].content.rfind("Media generation failed: stopped", 0), 0u)
      << saved.messages[1].content;
}

}  // namespace
}  // namespace deze
