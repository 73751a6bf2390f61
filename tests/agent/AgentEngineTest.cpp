/*
 * Drives AgentEngine through whole runs against a fake xAI chat server whose streamed replies are
 * scripted one turn at a time. Each test fixture builds an engine whose text, transcript, tool
 * start and tool end callbacks all append tagged strings to `events`, and whose tool results go to
 * `results`. The checks then compare three things: those records, the request bodies the server
 * received, and the conversation and `lastOutcome` the engine hands back. The cases cover tool
 * turns, the twenty-turn limit, failed and cancelled runs, oversized answers and outputs, system
 * prompt placement, cut answers and the context size warning.
 */
#include "agent/AgentEngine.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/ModelRegistry.h"
#include "agent/SystemPrompt.h"
#include "agent/ToolActivity.h"
#include "agent/XAIClient.h"
#include "executor/ToolExecutor.h"
#include "executor/ToolResultBound.h"
#include "executor/ToolStop.h"
#include "support/EndlessAnswers.h"
#include "support/EnvGuard.h"
#include "support/FakeHttpServer.h"
#include "support/FakeXaiChat.h"
#include "support/FakeXaiServer.h"
#include "support/IsolatedHome.h"
#include "support/StopAfter.h"
#include "support/TempDir.h"
#include "support/TestScopes.h"
#include "tools/ToolRegistry.h"

namespace deze {
namespace {

using nlohmann::json;
using test::ChatStreamScript;
using test::kXaiChatPath;
using test::LogCapture;

// Model name used by every run; its ModelRegistry entry supplies the `max_tokens` that the first
// test expects in each request.
const std::string kModel = "deze-4-fast-reasoning";

// Sets only role and content; toolCallId and toolCalls keep their defaults.
Message makeMessage(std::string role, std::string content) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// Compares role, content, tool call id and every tool call's id, name and arguments. The sizes are
// asserted first, so the indexing below stays in range. Each failure message carries the message
// index.
void expectSameConversation(const std::vector<Message>& actual, const std::vector<Message>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].role, expected[i].role) << i;
    EXPECT_EQ(actual[i].content, expected[i].content) << i;
    EXPECT_EQ(actual[i].toolCallId, expected[i].toolCallId) << i;
    ASSERT_EQ(actual[i].toolCalls.size(), expected[i].toolCalls.size()) << i;
    for (std::size_t k = 0; k < actual[i].toolCalls.size(); ++k) {
      EXPECT_EQ(actual[i].toolCalls[k].id, expected[i].toolCalls[k].id);
      EXPECT_EQ(actual[i].toolCalls[k].name, expected[i].toolCalls[k].name);
      EXPECT_EQ(actual[i].toolCalls[k].arguments, expected[i].toolCalls[k].arguments);
    }
  }
}

class AgentEngineTest : public test::TempDirTest {
 protected:
  // TMPDIR is unset through the isolated home. ws/a.txt gives read_file something to read. Tools
  // are registered before any test asks for a mode's tool list.
  void SetUp() override {
    env.unset("TMPDIR");
    tmp.write("ws/a.txt", "alpha\n");
    ToolRegistry::registerAll();
  }

  // The workspace is tmp/ws, the directory holding a.txt.
  std::string workspace() const { return tmp.file("ws"); }

  // An engine whose callbacks all write into `events`.
  AgentEngine makeEngine(ToolExecutor& executor) {
    // Text pieces become "text:<piece>" and transcript lines become "line<channel as int>:<line>".
    // So the tool lines checked below show up as "line2:" and the context warning as "line3:".
    AgentEngine engine(
        workspace(), executor.mode, &executor,
        [this](const std::string& piece) { events.push_back("text:" + piece); },
        [this](TranscriptChannel channel, const std::string& line) {
          events.push_back("line" + std::to_string(static_cast<int>(channel)) + ":" + line);
        });
    // Records the call id, tool name and argument string as the engine hands them over after a
    // turn's chunks are joined.
    engine.onToolStart = [this](const std::string& id, const std::string& name, const std::string& args) {
      events.push_back("start:" + id + ":" + name + ":" + args);
    };
    // The result string goes to `results`, so its index follows the order in which tools ended,
    // refused calls included.
    engine.onToolEnd = [this](const std::string& id, const std::string& name, bool ok,
                              const std::string& result) {
      events.push_back("end:" + id + ":" + name + ":" + (ok ? "ok" : "failed"));
      results.push_back(result);
    };
    // The lambdas capture the fixture, not the engine, so the returned engine keeps writing into
    // this fixture's vectors.
    return engine;
  }

  // Formats each usage report as "usage:<prompt>/<completion>".
  AgentEngine::UsageCallback usageRecorder() {
    return [this](const Usage& u) {
      events.push_back("usage:" + std::to_string(u.promptTokens) + "/" + std::to_string(u.completionTokens));
    };
  }

  // Queues one streamed reply on the chat path; queued replies answer the chat requests in the
  // order they arrive.
  void enqueueTurn(const ChatStreamScript& script) {
    server.enqueue("POST", kXaiChatPath, test::chatStreamReply(script));
  }
  // Points the client at the fake server's chat path.
  XAIClient client() { return XAIClient("test-key", server.baseUrl() + kXaiChatPath); }
  // Returns the "messages" array of the request-th chat request; `at` throws if fewer requests
  // were made.
  std::vector<json> sentMessages(std::size_t request) {
    return server.requestsTo(kXaiChatPath).at(request).json()["messages"].get<std::vector<json>>();
  }

  // Built after the base class, so `tmp` already exists when the home directory under it is made.
  test::IsolatedHome env{tmp.file("home")};
  test::FakeXaiServer server;
  std::vector<std::string> events;
  std::vector<std::string> results;
};

TEST_F(AgentEngineTest, ToolCallsOverSeveralTurns) {
  // Question mode, so write_file is outside what the executor will run.
  ToolExecutor executor(workspace(), Mode::Question, {});
  AgentEngine engine = makeEngine(executor);
  const std::vector<json> tools = ToolRegistry::getToolsForMode(Mode::Question);

  // The read_file arguments arrive in two chunks, `{"path":` then `"a.txt"}`, and must be joined
  // into one string. write_file is a second call at index 1 of the same turn.
  enqueueTurn(ChatStreamScript()
                  .reasoning("look")
                  .content("Reading.")
                  .toolCall(0, "call_1", "read_file", R"({"path":)")
                  .toolArguments(0, R"("a.txt"})")
                  .toolCall(1, "call_2", "write_file", R"({"path":"b.txt","content":"x"})")
                  .usage(10, 4)
                  .done());
  // The second turn asks for one tool and has no text; the third gives the final answer with its
  // own usage.
  enqueueTurn(ChatStreamScript().toolCall(0, "call_3", "list_directory", "{}").done());
  enqueueTurn(ChatStreamScript().content("All done.").usage(30, 2).done());

  std::vector<Message> messages = {makeMessage("user", "look at a.txt")};
  XAIClient chat = client();
  ASSERT_TRUE(engine.run(chat, kModel, messages, tools, usageRecorder()));

  // One result for each of the three calls, the refused one included.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(json::parse(results[1]), json({{"error", "Unknown tool: write_file"}}))
      << "gated in question mode";
  // Reasoning is wrapped as three text pieces. A turn's usage is reported after its text and
  // before its tools. Each tool yields a "[Tool] name ..." line, then its start, its end and its
  // display line. The ok/failed outcome of read_file and list_directory is derived from whether
  // their result holds "error".
  const std::vector<std::string> expectedEvents = {
      "text:<thought>",
      "text:look",
      "text:</thought>",
      "text:Reading.",
      "usage:10/4",
      "line2:[Tool] read_file ...",
      "start:call_1:read_file:{\"path\":\"a.txt\"}",
      "end:call_1:read_file:" + std::string(json::parse(results[0]).contains("error") ? "failed" : "ok"),
      "line2:" + formatToolResultForDisplay("read_file", results[0], false),
      "line2:[Tool] write_file ...",
      "start:call_2:write_file:{\"path\":\"b.txt\",\"content\":\"x\"}",
      "end:call_2:write_file:failed",
      "line2:[Tool] write_file: error: Unknown tool: write_file",
      "line2:[Tool] list_directory ...",
      "start:call_3:list_directory:{}",
      "end:call_3:list_directory:" + std::string(json::parse(results[2]).contains("error") ? "failed" : "ok"),
      "line2:" + formatToolResultForDisplay("list_directory", results[2], false),
      "text:All done.",
      "usage:30/2",
  };
  EXPECT_EQ(events, expectedEvents);
  // The refused write_file left b.txt empty.
  EXPECT_FALSE(tmp.read("ws/b.txt").size()) << "the refused tool must not run";

  // Exactly what each turn sent: the fresh prompt first, then the growing conversation.
  const auto requests = server.requestsTo(kXaiChatPath);
  ASSERT_EQ(requests.size(), 3u);
  // The expected prompt is built with an empty session id, the same way the engine builds it for
  // an executor without a session.
  const std::string prompt = buildSystemPromptText(workspace(), "");
  const json system = {{"role", "system"}, {"content", prompt}};
  const json user = {{"role", "user"}, {"content", "look at a.txt"}};
  // The stored assistant content joins the thought tags, the reasoning and the text into one
  // string. The arguments are the joined chunks.
  const json assistant1 = {
      {"role", "assistant"},
      {"content", "<thought>look</thought>Reading."},
      {"tool_calls",
       {{{"id", "call_1"},
         {"type", "function"},
         {"function", {{"name", "read_file"}, {"arguments", R"({"path":"a.txt"})"}}}},
        {{"id", "call_2"},
         {"type", "function"},
         {"function", {{"name", "write_file"}, {"arguments", R"({"path":"b.txt","content":"x"})"}}}}}}};
  const json tool1 = {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", results[0]}};
  const json tool2 = {{"role", "tool"}, {"tool_call_id", "call_2"}, {"content", results[1]}};
  // A turn with no text gets no "content" key, only its tool calls.
  const json assistant2 = {{"role", "assistant"},
                           {"tool_calls",
                            {{{"id", "call_3"},
                              {"type", "function"},
                              {"function", {{"name", "list_directory"}, {"arguments", "{}"}}}}}}};
  const json tool3 = {{"role", "tool"}, {"tool_call_id", "call_3"}, {"content", results[2]}};
  // Every request resends the whole conversation so far: 2, then 5, then 7 messages.
  EXPECT_EQ(sentMessages(0), (std::vector<json>{system, user}));
  EXPECT_EQ(sentMessages(1), (std::vector<json>{system, user, assistant1, tool1, tool2}));
  EXPECT_EQ(sentMessages(2), (std::vector<json>{system, user, assistant1, tool1, tool2, assistant2, tool3}));
  for (const auto& request : requests) {
    const json body = request.json();
    EXPECT_EQ(body["model"], kModel);
    EXPECT_EQ(body["max_tokens"], ModelRegistry::get(kModel).maxOutputTokens);
    EXPECT_EQ(body["tools"], json(tools)) << "the same offered list every turn";
  }

  // The conversation handed back matches what the model saw, plus the final answer.
  ASSERT_EQ(messages.size(), 8u);
  EXPECT_EQ(messages[0].content, prompt);
  EXPECT_EQ(messages[6].toolCallId, "call_3");
  EXPECT_EQ(messages[7].role, "assistant");
  EXPECT_EQ(messages[7].content, "All done.");
  EXPECT_TRUE(messages[7].toolCalls.empty());
}

TEST_F(AgentEngineTest, StopsAfterTwentyTurns) {
  struct Case {
    const char* label;
    bool lastTurnAsksForTools;
    std::size_t expectedSize;
  };
  // Sizes: 1 system + 1 user + 20 × (assistant + tool) = 42 when every turn asks for tools. With a
  // plain twentieth answer it is 1 + 1 + 19 × 2 + 1 = 41.
  for (const Case& c : {Case{"tools in all twenty turns", true, 1 + 1 + 20 * 2},
                        Case{"no tools in turn twenty", false, 1 + 1 + 19 * 2 + 1}}) {
    SCOPED_TRACE(c.label);
    // The fixture's server and events persist across cases, so both are reset before each one.
    server.clearRequests();
    events.clear();
    // An unknown tool only gets an error answer, so the loop keeps going turn after turn.
    const auto askForTool = ChatStreamScript().toolCall(0, "c", "no_such_tool", "{}").done();
    for (int turn = 1; turn <= 19; ++turn) enqueueTurn(askForTool);
    enqueueTurn(c.lastTurnAsksForTools ? askForTool : ChatStreamScript().content("finally").done());
    // Anything beyond twenty would get this answer.
    server.on("POST", kXaiChatPath, test::chatStreamReply(ChatStreamScript().content("21st").done()));

    ToolExecutor executor(workspace(), Mode::Agent, {});
    AgentEngine engine = makeEngine(executor);
    std::vector<Message> messages = {makeMessage("user", "loop")};
    XAIClient chat = client();
    LogCapture log;
    ASSERT_TRUE(engine.run(chat, kModel, messages, {}, {}));
    // Exactly twenty requests, so the fallback reply is never asked for.
    EXPECT_EQ(server.requestsTo(kXaiChatPath).size(), 20u);
    EXPECT_EQ(messages.size(), c.expectedSize);
    EXPECT_EQ(messages.back().role, c.lastTurnAsksForTools ? "tool" : "assistant");
    // Only a run that still asked for tools stopped at the limit; both succeed.
    EXPECT_TRUE(engine.lastOutcome.succeeded());
    // turnLimit is set only when the twentieth turn still asked for tools.
    EXPECT_EQ(engine.lastOutcome.turnLimit, c.lastTurnAsksForTools);
    EXPECT_EQ(log.count("[AgentEngine] No tool calls - done"), c.lastTurnAsksForTools ? 0u : 1u);
    EXPECT_EQ(log.count("[AgentEngine] Turn 20"), 1u);
  }
}

TEST_F(AgentEngineTest, FailedTurnLeavesTheCallersConversationUnchanged) {
  // Each turn both speaks and asks for read_file, so two turns complete before the third request
  // fails.
  const auto askForTool =
      ChatStreamScript().content("working").toolCall(0, "c1", "read_file", R"({"path":"a.txt"})").done();
  enqueueTurn(askForTool);
  enqueueTurn(askForTool);
  server.enqueue("POST", kXaiChatPath, test::chatErrorReply(500, "overloaded"));

  ToolExecutor executor(workspace(), Mode::Agent, {});
  AgentEngine engine = makeEngine(executor);
  // A stale system prompt proves that even the in-place prompt refresh is undone on failure.
  Message stale = makeMessage("system", "old prompt");
  std::vector<Message> messages = {stale, makeMessage("user", "task"), makeMessage("assistant", "earlier")};
  const std::vector<Message> before = messages;
  XAIClient chat = client();
  LogCapture log;
  EXPECT_FALSE(engine.run(chat, kModel, messages, {}, {}));
  // Although two turns completed and their tools ran, the caller gets back exactly the
  // conversation it passed in.
  expectSameConversation(messages, before);
  EXPECT_EQ(server.requestsTo(kXaiChatPath).size(), 3u);
  EXPECT_EQ(results.size(), 2u) << "the tools of the first two turns ran";
  // The caller reports the failure; the engine does not log it as an error as well.
  EXPECT_EQ(log.count("error [AgentEngine] Chat failed"), 0u);
  EXPECT_FALSE(chat.lastError().empty());
  // The run's outcome is the client's failure, kind and words.
  EXPECT_EQ(engine.lastOutcome.failure.kind, FailureKind::Refused);
  EXPECT_EQ(engine.lastOutcome.failure.text, "HTTP 500: overloaded");
}

// An answer of 490,000 tool calls that carry nothing but their index: ten event lines of
// 49,000, each line within the bounds of outside JSON. The answer is refused at the cap
// on calls, with its cause as the run's failure, and not one tool runs.
TEST_F(AgentEngineTest, AnAnswerOfCountlessEmptyToolCallsIsRefusedAndRunsNoTool) {
  ChatStreamScript script;
  script.content("on it");
  // Ten events of 49,000 calls each: first runs 0, 49,000, … 441,000, giving 490,000 calls in all.
  for (std::uint64_t first = 0; first < 490'000; first += 49'000) {
    std::string event = test::emptyToolCallsEvent(first, 49'000);
    // Keeps only the text before the first newline of each generated event, so each event is a
    // single stream line.
    script.line(event.substr(0, event.find('\n')));
  }
  enqueueTurn(script.done());

  ToolExecutor executor(workspace(), Mode::Agent, {});
  AgentEngine engine = makeEngine(executor);
  std::vector<Message> messages = {makeMessage("user", "task")};
  const std::vector<Message> before = messages;
  XAIClient chat = client();
  // Refused at the 256-call cap named in the failure text, before any tool starts.
  EXPECT_FALSE(engine.run(chat, kModel, messages, {}, {}));
  EXPECT_EQ(engine.lastOutcome.failure.kind, FailureKind::TooLarge);
  EXPECT_EQ(engine.lastOutcome.failure.text,
            "The model service's answer asked for more than 256 tool calls; it was stopped");
  EXPECT_TRUE(results.empty()) << results.size() << " tools ran";
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("start:", 0) == 0; }),
            0);
  expectSameConversation(messages, before);
  // Only the single scripted request was made.
  EXPECT_EQ(server.requestsTo(kXaiChatPath).size(), 1u) << "no later request carries the refused answer";
}

TEST_F(AgentEngineTest, FailedTurnHandsBackTheCompletedTurnsWhenAsked) {
  const auto askForTool =
      ChatStreamScript().content("working").toolCall(0, "c1", "read_file", R"({"path":"a.txt"})").done();
  enqueueTurn(askForTool);
  enqueueTurn(askForTool);
  server.enqueue("POST", kXaiChatPath, test::chatErrorReply(500, "overloaded"));

  ToolExecutor executor(workspace(), Mode::Agent, {});
  AgentEngine engine = makeEngine(executor);
  // With keepCompletedTurns, the conversation keeps each finished turn, but the failed third
  // request adds nothing.
  engine.keepCompletedTurns = true;
  std::vector<Message> messages = {makeMessage("user", "task")};
  XAIClient chat = client();
  EXPECT_FALSE(engine.run(chat, kModel, messages, {}, {}));
  std::vector<std::string> roles;
  for (const Message& m : messages) roles.push_back(m.role);
  // System prompt, user, then two assistant/tool pairs; nothing from the failed turn.
  EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "assistant", "tool", "assistant", "tool"}));
  EXPECT_EQ(messages[2].content, "working");
  EXPECT_EQ(messages[3].toolCallId, std::optional<std::string>("c1"));
}

TEST_F(AgentEngineTest, CancellationDuringATurnFailsTheRunAfterItsTools) {
  std::atomic<bool> stop{false};
  // Two calls in one turn, so the stop raised during the first decides the fate of the second.
  enqueueTurn(ChatStreamScript()
                  .toolCall(0, "c1", "list_directory", "{}")
                  .toolCall(1, "c2", "list_directory", "{}")
                  .done());
  enqueueTurn(ChatStreamScript().content("never seen").done());

  ToolExecutor executor(workspace(), Mode::Agent, {});
  AgentEngine engine = makeEngine(executor);
  engine.cancelFlag = &stop;
  // Wraps the fixture's recorder so start events are still recorded after the stop is raised.
  auto recordStart = engine.onToolStart;
  engine.onToolStart = [&](const std::string& id, const std::string& name, const std::string& args) {
    stop = true;  // a stop request arriving while the first tool of the turn runs
    recordStart(id, name, args);
  };
  std::vector<Message> messages = {makeMessage("user", "task")};
  const std::vector<Message> before = messages;
  XAIClient chat = client();
  EXPECT_FALSE(engine.run(chat, kModel, messages, {}, {}));
  EXPECT_EQ(engine.lastOutcome.failure.kind, FailureKind::Stopped);
  EXPECT_EQ(engine.lastOutcome.failure.text, "Cancelled");
  // The second scripted turn is never requested.
  EXPECT_EQ(server.requestsTo(kXaiChatPath).size(), 1u) << "a chat request left after the stop";
  // The call after the stop never starts: it ends at once as not run.
  EXPECT_EQ(std::count(events.begin(), events.end(), "start:c2:list_directory:{}"), 0);
  // The call after the stop gets an end event marked failed and a "not run" line, with no start
  // event.
  EXPECT_EQ(std::count(events.begin(), events.end(), "end:c2:list_directory:failed"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "line2:[Tool] list_directory: not run: the run was stopped"),
            1);
  // c1's real answer and c2's "not run" answer.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(json::parse(results[1]), (json{{"error", "not run: the run was stopped"}}));
  // Without keepCompletedTurns, the cancelled run hands back the caller's conversation untouched.
  expectSameConversation(messages, before);
  EXPECT_EQ(std::count(events.begin(), events.end(), "text:never seen"), 0);
}

// Kept after a stop, the turn answers every call it asked for, so that the saved session
// stays one the model accepts when it is resumed.
TEST_F(AgentEngineTest, TheKeptTurnOfAStopAnswersTheCallsThatNeverRan) {
  std::atomic<bool> stop{false};
  enqueueTurn(ChatStreamScript()
                  .toolCall(0, "c1", "list_directory", "{}")
                  .toolCall(1, "c2", "list_directory", "{}")
                  .done());
  ToolExecutor executor(workspace(), Mode::Agent, {});
  AgentEngine engine = makeEngine(executor);
  engine.cancelFlag = &stop;
  engine.keepCompletedTurns = true;
  // The stop is raised when c1 ends; replacing onToolEnd leaves `results` unused in this test.
  engine.onToolEnd = [&](const std::string&, const std::string&, bool, const std::string&) { stop = true; };
  std::vector<Message> messages = {makeMessage("user", "task")};
  XAIClient chat = client();
  EXPECT_FALSE(engine.run(chat, kModel, messages, {}, {}));
  // System, user, assistant, then an answer for c1 and one for c2.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[3].toolCallId, std::optional<std::string>("c1"));
  EXPECT_EQ(messages[4].toolCallId, std::optional<std::string>("c2"));
  EXPECT_EQ(json::parse(messages[4].content), (json{{"error", "not run: the run was stopped"}}));
}

// The engine lends its cancel flag to the executor for the run: a stop ends the tool
// that is running, the tool answers "stopped", and the run ends as cancelled.
TEST_F(AgentEngineTest, AStopEndsTheRunningToolAndTheRun) {
  // The command would sleep 30 s; the stop is raised after 500 ms, and the run must end within 1.5
  // s of it.
  enqueueTurn(ChatStreamScript().toolCall(0, "c1", "run_shell", R"({"command":"sleep 30"})").done());
  enqueueTurn(ChatStreamScript().content("never seen").done());
  ToolExecutor executor(workspace(), Mode::Agent, {});
  AgentEngine engine = makeEngine(executor);
  test::StopAfter stop(std::chrono::milliseconds(500));
  engine.cancelFlag = &stop.flag;
  std::vector<Message> messages = {makeMessage("user", "task")};
  XAIClient chat = client();

  EXPECT_FALSE(engine.run(chat, kModel, messages, {}, {}));
  EXPECT_LT(stop.sinceRaised(), std::chrono::milliseconds(1500));
  EXPECT_EQ(engine.lastOutcome.failure.kind, FailureKind::Stopped);
  EXPECT_EQ(engine.lastOutcome.failure.text, "Cancelled");
  ASSERT_EQ(results.size(), 1u);
  // The tool's answer is the executor's stopped answer, not a timeout or partial output.
  EXPECT_EQ(results[0], stoppedAnswer());
  EXPECT_EQ(executor.stopFlag, nullptr) << "the flag is only lent for the run";

  // An executor with a stop flag of its own keeps it.
  std::atomic<bool> own{false};
  // With the executor's own flag set and an unraised cancel flag, this run succeeds and the
  // executor keeps its flag.
  executor.stopFlag = &own;
  std::atomic<bool> cancel{false};
  engine.cancelFlag = &cancel;
  enqueueTurn(ChatStreamScript().content("done").done());
  EXPECT_TRUE(engine.run(chat, kModel, messages, {}, {}));
  EXPECT_EQ(executor.stopFlag, &own);
}

// A stop raised while a tool waits (a command, a page fetch) ends the run before the
// next model request: the service never receives the conversation again.
TEST_F(AgentEngineTest, NoChatRequestLeavesAfterAStopDuringATool) {
  test::FakeHttpServer page;
  // The page reply is held for 20 s, so read_url is still waiting when the stop is raised after
  // 500 ms.
  test::FakeReply slow = test::FakeReply::text(200, "late page", "text/plain");
  slow.delay = std::chrono::seconds(20);
  page.on("GET", "/slow", slow);
  const std::vector<std::pair<std::string, json>> calls = {
      {"run_shell", {{"command", "sleep 30"}}},
      {"read_url", {{"url", page.baseUrl() + "/slow"}}},
  };
  // One case per waiting tool: a shell command and a URL fetch. Each must end within 2.5 s of the
  // stop.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    enqueueTurn(ChatStreamScript().toolCall(0, "c1", calls[i].first, calls[i].second.dump()).done());
    // A fresh executor, engine and stop timer for each case.
    ToolExecutor executor(workspace(), Mode::Agent, {});
    AgentEngine engine = makeEngine(executor);
    test::StopAfter stop(std::chrono::milliseconds(500));
    engine.cancelFlag = &stop.flag;
    std::vector<Message> messages = {makeMessage("user", "task")};
    XAIClient chat = client();
    EXPECT_FALSE(engine.run(chat, kModel, messages, {}, {})) << calls[i].first;
    EXPECT_LT(stop.sinceRaised(), std::chrono::milliseconds(2500)) << calls[i].first;
    EXPECT_EQ(engine.lastOutcome.failure.kind, FailureKind::Stopped) << calls[i].first;
    EXPECT_EQ(engine.lastOutcome.failure.text, "Cancelled") << calls[i].first;
    EXPECT_EQ(server.requestsTo(kXaiChatPath).size(), 1u) << calls[i].first << ": a chat request left";
    // Cleared so the next case counts only its own requests.
    server.clearRequests();
  }
}

// A command that prints 32 MiB: the model, the callbacks and the conversation (which the
// caller saves as the session) get a bounded answer, so the next request stays small
// enough for a service that refuses requests beyond its context.
TEST_F(AgentEngineTest, AHugeToolOutputLeavesTheNextRequestWithinTheContext) {
  // 512 << 10 is 524,288 bytes.
  constexpr std::size_t kServiceLimit = 512u << 10;  // about 131,000 tokens of text
  // Prints 33,554,432 'a' bytes, a newline, then "last-line\n": 33,554,432 + 1 + 10 = 33,554,443
  // bytes, the length named in output_cut.
  const std::string command = "head -c 33554432 /dev/zero | tr '\\0' a; echo; echo last-line";
  enqueueTurn(ChatStreamScript().toolCall(0, "c1", "run_shell", json({{"command", command}}).dump()).done());
  // Any request body over the limit gets a 400. So if the second request carried the whole output,
  // the run would fail.
  server.on("POST", kXaiChatPath, [&](const test::RecordedRequest& request) {
    if (request.body.size() > kServiceLimit)
      return test::chatErrorReply(400, "maximum context length exceeded");
    return test::chatStreamReply(ChatStreamScript().content("summarised").done());
  });
  ToolExecutor executor(workspace(), Mode::Agent, {});
  AgentEngine engine = makeEngine(executor);
  std::vector<Message> messages = {makeMessage("user", "print a lot")};
  XAIClient chat = client();

  ASSERT_TRUE(engine.run(chat, kModel, messages, ToolRegistry::getToolsForMode(Mode::Agent), {}))
      << chat.lastError();
  EXPECT_EQ(messages.back().content, "summarised");
  const auto requests = server.requestsTo(kXaiChatPath);
  ASSERT_EQ(requests.size(), 2u);
  // The second request, the one carrying the tool answer, stayed under the limit.
  EXPECT_LT(requests[1].body.size(), kServiceLimit);

  // The tool answer sits just before the final assistant message.
  const Message& toolMessage = messages[messages.size() - 2];
  ASSERT_EQ(toolMessage.role, "tool");
  EXPECT_LE(toolMessage.content.size(), kMaxToolResultBytes);
  EXPECT_EQ(results.at(0), toolMessage.content) << "the callbacks see what the model sees";
  const json answer = json::parse(toolMessage.content);
  EXPECT_EQ(answer["output_cut"],
            "the output was 33554443 bytes long: only its first 16 KiB and its last 32 KiB are shown");
  const std::string shown = answer["stdout"];
  EXPECT_NE(shown.find("bytes of output left out"), std::string::npos);
  // The last 11 bytes are "\n" + "last-line" + "\n", showing the tail survived the cut.
  EXPECT_EQ(shown.substr(shown.size() - 11), "\nlast-line\n");
}

TEST_F(AgentEngineTest, SystemMessagePlacement) {
  Message staleSystem = makeMessage("system", "stale");
  // A toolCallId on the stale prompt shows that only its content is replaced.
  staleSystem.toolCallId = "kept";
  struct Case {
    const char* label;
    std::vector<Message> before;
    std::vector<std::string> rolesAfter;
  };
  // Each case pairs a starting conversation with the roles expected after one run that answers
  // "hi".
  const std::vector<Case> cases = {
      {"empty conversation", {}, {"system", "assistant"}},
      {"stale system prompt is refreshed in place",
       {staleSystem, makeMessage("user", "u")},
       {"system", "user", "assistant"}},
      {"user first gets a system message before it",
       {makeMessage("user", "u")},
       {"system", "user", "assistant"}},
      {"a later system message stays where it is",
       {makeMessage("user", "u"), makeMessage("system", "later")},
       {"system", "user", "system", "assistant"}},
  };
  // Every request in every case gets the same plain answer.
  server.on("POST", kXaiChatPath, test::chatStreamReply(ChatStreamScript().content("hi").done()));
  ToolExecutor executor(workspace(), Mode::Plan, {});
  AgentEngine engine = makeEngine(executor);
  // The engine's own prompt is the reference for the first message in every case.
  const std::string prompt = engine.buildSystemPrompt(workspace());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Message> messages = c.before;
    XAIClient chat = client();
    ASSERT_TRUE(engine.run(chat, kModel, messages, {}, {}));
    std::vector<std::string> roles;
    for (const auto& m : messages) roles.push_back(m.role);
    EXPECT_EQ(roles, c.rolesAfter);
    EXPECT_EQ(messages.front().content, prompt);
    EXPECT_EQ(messages.back().content, "hi");
    if (!c.before.empty() && c.before.front().role == "system") {
      EXPECT_EQ(messages.front().toolCallId, "kept") << "only the content of the first message changes";
    }
    // The messages after the prompt are the caller's, unchanged and in order.
    const bool inserted = c.before.empty() || c.before.front().role != "system";
    for (std::size_t i = inserted ? 0 : 1; i < c.before.size(); ++i) {
      EXPECT_EQ(messages[i + (inserted ? 1 : 0)].content, c.before[i].content);
    }
  }
}

TEST_F(AgentEngineTest, EmptyAnswerEndsTheRun) {
  // A stream with no content and no tool calls, only the end marker.
  server.on("POST", kXaiChatPath, test::chatStreamReply(ChatStreamScript().done()));
  ToolExecutor executor(workspace(), Mode::Agent, {});
  AgentEngine engine = makeEngine(executor);
  std::vector<Message> messages = {makeMessage("user", "u")};
  XAIClient chat = client();
  ASSERT_TRUE(engine.run(chat, kModel, messages, {}, {}));
  // System, user, and an assistant message with empty content.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2].role, "assistant");
  EXPECT_EQ(messages[2].content, "");
}

TEST_F(AgentEngineTest, ACutFinalAnswerIsKeptAndReportedAsCut) {
  // The same " end" chunk with finish_reason "length" versus "stop".
  const json lengthChunk = {
      {"choices", {{{"index", 0}, {"delta", {{"content", " end"}}}, {"finish_reason", "length"}}}}};
  const json stopChunk = {
      {"choices", {{{"index", 0}, {"delta", {{"content", " end"}}}, {"finish_reason", "stop"}}}}};
  struct Case {
    const char* name;
    ChatStreamScript answer;
    std::string finishReason;
    std::string failure;  // the outcome's text; "" for a whole answer
  };
  // One engine for all: each run starts from a clean end.
  const std::vector<Case> cases = {
      {"at the output limit", ChatStreamScript().content("start").payload(lengthChunk).done(), "length",
       "the answer stopped at the model's output limit (finish_reason \"length\"): it is incomplete"},
      {"finished", ChatStreamScript().content("start").payload(stopChunk).done(), "stop", ""},
      {"closed without an end", ChatStreamScript().content("start").content(" end"), "",
       "the model's stream closed before the answer ended: it is incomplete"},
      {"ended by DONE alone", ChatStreamScript().content("start").content(" end").done(), "", ""},
  };
  ToolExecutor executor(workspace(), Mode::Agent, {});
  AgentEngine engine = makeEngine(executor);
  for (const Case& c : cases) {
    // A tool turn first: only the final answer decides.
    enqueueTurn(ChatStreamScript().toolCall(0, "call_1", "read_file", R"({"path":"a.txt"})").done());
    enqueueTurn(c.answer);
    // Only this case's events are checked.
    events.clear();
    std::vector<Message> messages = {makeMessage("user", "u")};
    XAIClient chat = client();
    // The conversation comes back whole, the text kept as it came.
    ASSERT_TRUE(engine.run(chat, kModel, messages, {}, {})) << c.name;
    // System, user, tool-call turn, tool answer, final answer.
    ASSERT_EQ(messages.size(), 5u) << c.name;
    EXPECT_EQ(messages.back().content, "start end") << c.name;
    EXPECT_EQ(engine.lastAnswerEnd.finishReason, c.finishReason) << c.name;
    // finalAnswerCut agrees with whether the outcome carries a failure text.
    EXPECT_EQ(engine.finalAnswerCut(), !c.failure.empty()) << c.name;
    // A cut answer ends the run as a failure, reported once by whoever shows the end.
    EXPECT_EQ(engine.lastOutcome.succeeded(), c.failure.empty()) << c.name;
    EXPECT_EQ(engine.lastOutcome.failure.kind, c.failure.empty() ? FailureKind::None : FailureKind::Cut);
    EXPECT_EQ(engine.lastOutcome.failure.text, c.failure) << c.name;
    EXPECT_FALSE(engine.lastOutcome.turnLimit);
    // The engine writes nothing on channel 3 for a cut answer.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.starts_with("line3:"); }),
              0)
        << c.name;
  }
}

TEST_F(AgentEngineTest, ContextSizeWarningThreshold) {
  server.on("POST", kXaiChatPath, test::chatStreamReply(ChatStreamScript().content("ok").done()));
  ToolExecutor executor(workspace(), Mode::Agent, {});
  AgentEngine engine = makeEngine(executor);
  // Used to size the user message so the counted total comes out at an exact byte count.
  const std::size_t promptBytes = engine.buildSystemPrompt(workspace()).size();
  const std::string warning =
      "line3:[Warning] Context may be getting long. Consider summarizing older messages.";

  // Roles and tool call ids are not counted; tool call names and arguments are.
  auto conversationOf = [&](std::size_t bytes) {
    Message earlier = makeMessage("assistant", "");
    earlier.toolCalls.push_back({std::string(1000, 'i'), "tool", std::string(100, 'a')});
    Message tool = makeMessage("tool", "");
    tool.toolCallId = std::string(5000, 'i');
    return std::vector<Message>{earlier, tool,
                                makeMessage("user", std::string(bytes - promptBytes - 104, 'u'))};
  };
  // 440,003 counted bytes gives no warning and 440,004 gives one, so the warning fires only above
  // 440,003.
  for (std::size_t bytes : {std::size_t{440003}, std::size_t{440004}}) {
    events.clear();
    std::vector<Message> messages = conversationOf(bytes);
    XAIClient chat = client();
    ASSERT_TRUE(engine.run(chat, kModel, messages, {}, {}));
    EXPECT_EQ(std::count(events.begin(), events.end(), warning), bytes > 440003 ? 1 : 0) << bytes;
  }

  // Without a transcript callback nothing is reported, and the run still succeeds.
  engine.onTranscript = {};
  // 500,000 bytes is past the threshold, yet with no transcript callback the run still succeeds.
  std::vector<Message> messages = conversationOf(500000);
  XAIClient chat = client();
  EXPECT_TRUE(engine.run(chat, kModel, messages, {}, {}));
}

TEST_F(AgentEngineTest, PromptFollowsTheExecutorsSessionNotTheMode) {
  tmp.write("ws/DEZE_TODOS.json", R"([{"id":"w1","status":"pending"}])");
  ToolExecutor executor(workspace(), Mode::Agent, {});
  AgentEngine engine = makeEngine(executor);
  const std::string withoutSession = engine.buildSystemPrompt(workspace());
  EXPECT_EQ(withoutSession, buildSystemPromptText(workspace(), ""));
  EXPECT_NE(withoutSession.find("\"w1\""), std::string::npos);
  // Changing the engine's mode leaves the prompt unchanged.
  for (Mode mode : {Mode::Question, Mode::Plan}) {
    engine.mode = mode;
    EXPECT_EQ(engine.buildSystemPrompt(workspace()), withoutSession);
  }

  // With session "s1", the prompt is the one built for that session and no longer lists w1.
  executor.sessionId = "s1";
  EXPECT_EQ(engine.buildSystemPrompt(workspace()), buildSystemPromptText(workspace(), "s1"));
  EXPECT_EQ(engine.buildSystemPrompt(workspace()).find("\"w1\""), std::string::npos);

  // An engine with no executor builds the same prompt as one without a session.
  AgentEngine detached(workspace(), Mode::Agent, nullptr, {}, {});
  EXPECT_EQ(detached.buildSystemPrompt(workspace()), withoutSession);
}

}  // namespace
}  // namespace deze
