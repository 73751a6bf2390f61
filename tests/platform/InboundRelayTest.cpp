// The inbound relay runner against the fake platform, which also serves the node's
// chat (a linked node chats through the platform's agent chat route).

#include "platform/InboundRelay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "agent/ThoughtSplitter.h"
#include "platform/PlatformContextFixture.h"
#include "support/FakeXaiChat.h"
#include "support/FakeXaiServer.h"

namespace deze {
namespace {

using json = nlohmann::json;
using test::ChatStreamScript;
using test::FakeReply;
using test::kAgentKey;
using test::kPlatformChatPath;
using test::kThisNodeId;
using test::PlatformFault;
using test::PlatformPaths;

// Each test links this node first (see login), then drives runInboundRelay directly on the test
// thread against the fake platform, which also serves the linked node's chat route.
class RelayRunnerTest : public test::PlatformContextTest {
 protected:
  // Runs a relayed message through the runner; returns the posted answer.
  std::string relay(const std::string& message, const std::string& from = "node_ffffffffffff") {
    // Queues a message addressed to this node, keeps its id for eventLines, and runs the task to
    // completion. It returns the answer the platform recorded, or <no answer> if none was posted.
    const std::string id = platform.queueRelayMessage(kThisNodeId, from, message);
    lastRequestId = id;
    runInboundRelay(context, platformState, task(id, from, message), lastAnswers.closed());
    return platform.relayResponse(id).value_or("<no answer>");
  }
  // Runs the task `id` on a thread against a model that writes slowly for 30 s.
  std::thread slowEssay(const std::string& id) {
    // 100 pieces sent 300 ms apart make a stream of about 30 s, far longer than the stop checks
    // allow, so only a stop can end it early. The id is captured by value because the thread
    // outlives this call.
    test::ChatStreamDelivery slow;
    slow.pieceDelay = std::chrono::milliseconds(300);
    ChatStreamScript script;
    for (int i = 0; i < 100; ++i) script.content("word ");
    test::serveChatStream(platform, kPlatformChatPath, script.done(), slow);
    return std::thread([this, id] {
      runInboundRelay(context, platformState, task(id, "node_ffffffffffff", "write an essay"), lastAnswers.closed());
    });
  }
  // A task polled on the link now.
  RelayTask task(const std::string& id, const std::string& from, const std::string& message) const {
    // Takes a snapshot of the current key generation along with the login. A task built before
    // endLink carries the old generation, and that is how the ended-link test makes a task look
    // polled under a link that has since ended.
    return RelayTask{login, platformState.key().generation(), id, from, message};
  }
  // The posted events as "seq type data" lines.
  std::vector<std::string> eventLines() const {
    // An event without data prints "-", so thinking_done and similar events still compare as
    // lines.
    std::vector<std::string> lines;
    for (const json& event : platform.relayEvents(lastRequestId))
      lines.push_back(std::to_string(event["seq"].get<int>()) + " " + event["type"].get<std::string>() + " " +
                      (event.contains("data") ? event["data"].dump() : "-"));
    return lines;
  }

  // Initialized at construction and declared before lastRequestId, so every test starts linked.
  AuthTokens login = link();
  std::string lastRequestId;
};

TEST_F(RelayRunnerTest, ListsTheMediaFolderWithoutEvents) {
  // Only regular files directly inside the media folder with an exactly matching extension are
  // listed. The nested file, the directory named like an image, the .MP4 and the .txt are all left
  // out.
  const std::string media = "uploads/reveruroz-media/";
  workspace.write(media + "a.png", "123");
  workspace.write(media + "upload_b.jpeg", "12345");
  workspace.write(media + "c.webm", "1");
  workspace.write(media + "d.MP4", "1");  // extensions are matched exactly
  workspace.write(media + "notes.txt", "1");
  workspace.write(media + "sub/e.png", "1");  // not directly inside
  std::filesystem::create_directories(workspace.file(media + "folder.gif"));
  const std::string answer = relay("__system:list_assets");
  const json assets = json::parse(answer);
  ASSERT_TRUE(assets.is_array()) << answer;
  std::set<std::string> names;
  for (const json& asset : assets) names.insert(asset["filename"]);
  EXPECT_EQ(names, (std::set<std::string>{"a.png", "c.webm", "upload_b.jpeg"}));
  for (const json& asset : assets) {
    const std::string name = asset["filename"];
    // Each asset's id is its filename, its URL is rooted at /uploads/reveruroz-media/, and its
    // size is its byte count: 3, 1 and 5 for the three files written above.
    EXPECT_EQ(asset["id"], name);
    EXPECT_EQ(asset["url"], "/uploads/reveruroz-media/" + name);
    EXPECT_EQ(asset["node_id"], kThisNodeId);
    // The webm is reported as video and the two images as image; upload_b.jpeg is reported as
    // uploaded, the others as generated.
    EXPECT_EQ(asset["type"], name == "c.webm" ? "video" : "image");
    EXPECT_EQ(asset["source"], name == "upload_b.jpeg" ? "uploaded" : "generated");
    EXPECT_EQ(asset["size"], name == "a.png" ? 3 : name == "c.webm" ? 1 : 5);
    EXPECT_GT(asset["created_at"].get<std::int64_t>(), 1600000000);
  }
  // A system command is answered directly, with no events and no chat session.
  EXPECT_TRUE(eventLines().empty());
  EXPECT_TRUE(platform.requestsTo(PlatformPaths::kChatSessions).empty());
}

TEST_F(RelayRunnerTest, SystemCommandsWithoutAChat) {
  // A missing media folder lists as an empty array; an unknown command gets a JSON error as the
  // answer.
  EXPECT_EQ(relay("__system:list_assets"), "[]");  // no media folder
  EXPECT_EQ(relay("__system:reboot"), R"({"error":"unknown system command"})");
  // A media path that is not a folder cannot be listed: the sender still gets an answer.
  workspace.write("uploads/reveruroz-media", "a file");
  // rfind at position 0 is a starts-with check.
  EXPECT_EQ(relay("__system:list_assets").rfind("Relay processing failed: ", 0), 0u);
  EXPECT_TRUE(platform.requestsTo(kPlatformChatPath).empty());
  EXPECT_TRUE(platform.requestsTo(PlatformPaths::kRelayStreamEvent).empty());
}

// With no chat route the answer is posted at once, before any session, chat or event.
TEST_F(RelayRunnerTest, WithoutAChatKeyAnswersAtOnce) {
  config.localMode = true;  // no key of the user's own, and no platform route
  // A command name anywhere but at the start makes a task.
  EXPECT_EQ(relay("please run __system:list_assets"),
            "Relay error: no platform session or API key configured for chat on this node.");
  EXPECT_TRUE(eventLines().empty());
  EXPECT_TRUE(platform.requestsTo(PlatformPaths::kChatSessions).empty());
  EXPECT_TRUE(platform.requestsTo(kPlatformChatPath).empty());
}

TEST_F(RelayRunnerTest, SplitsThoughtsAndNumbersTheEvents) {
  test::serveChatStream(platform, kPlatformChatPath,
                        ChatStreamScript().content("Hi <thought>x</thought>ok").done());
  const std::string answer = relay("say hi");
  EXPECT_NE(answer.find("ok"), std::string::npos) << answer;
  // The thought tags are split out. The text before them becomes content, the inside becomes a
  // thinking delta followed by thinking_done, the rest becomes content, and done carries the
  // model; seq counts from 0 across all event types.
  EXPECT_EQ(eventLines(), (std::vector<std::string>{
                              R"(0 content_delta {"content":"Hi "})", R"(1 thinking_delta {"content":"x"})",
                              "2 thinking_done -", R"(3 content_delta {"content":"ok"})",
                              R"(4 done {"model":"model-a"})"}));
  // The task went to the model with the sender named, and the answer was mirrored.
  const json chat = platform.lastRequestTo(kPlatformChatPath).json();
  EXPECT_EQ(chat["messages"].back()["content"], "[Relay from node_ffffffffffff]\nsay hi");
  EXPECT_EQ(platform.lastRequestTo(kPlatformChatPath).header("X-Agent-Key"), kAgentKey);
  // The session id is relay_, the sender, an underscore, and the first 8 characters of the request
  // id.
  const std::string chatId = "relay_node_ffffffffffff_" + lastRequestId.substr(0, 8);
  EXPECT_EQ(platform.lastRequestTo(PlatformPaths::kChatSessions).json(),
            json({{"node_id", kThisNodeId}, {"session_id", chatId}}));
  const auto messages = platform.requestsTo(PlatformPaths::kChatMessages);
  // The mirror posts the user turn without metadata, then the assistant's answer with the sender
  // and the request id as metadata.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].json()["role"], "user");
  EXPECT_FALSE(messages[0].json().contains("metadata"));
  EXPECT_EQ(messages[1].json()["role"], "assistant");
  EXPECT_EQ(messages[1].json()["content"], answer);
  EXPECT_EQ(messages[1].json()["metadata"],
            json({{"relay_from", "node_ffffffffffff"}, {"request_id", lastRequestId}}));
  // The answer came after the last event.
  const auto all = platform.requests();
  // These hold the indices of the last event post and of the respond post in the platform's
  // request log.
  std::size_t lastEvent = 0;
  std::size_t answerAt = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].path == PlatformPaths::kRelayStreamEvent) lastEvent = i;
    if (all[i].path == PlatformPaths::kRelayRespond) answerAt = i;
  }
  EXPECT_LT(lastEvent, answerAt);
}

TEST_F(RelayRunnerTest, ToolRunsArePostedWithoutArguments) {
  workspace.write("notes.txt", "remember the milk");
  // The first chat turn, enqueued once, asks for read_file; the second, served by serveChatStream,
  // gives the final text.
  platform.enqueue(
      "POST", kPlatformChatPath,
      test::chatStreamReply(
          ChatStreamScript().toolCall(0, "call_1", "read_file", R"({"path":"notes.txt"})").done()));
  test::serveChatStream(platform, kPlatformChatPath, ChatStreamScript().content("It says milk.").done());
  EXPECT_EQ(relay("what do the notes say?"), "It says milk.");
  const auto events = platform.relayEvents(lastRequestId);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0]["type"], "tool_start");
  // tool_start carries only the tool name and the call id, not the arguments.
  EXPECT_EQ(events[0]["data"], json({{"name", "read_file"}, {"tool_call_id", "call_1"}}));
  EXPECT_EQ(events[1]["type"], "tool_done");
  EXPECT_EQ(events[1]["data"]["success"], true);
  // tool_done reports success and a result that includes the file's text.
  EXPECT_NE(events[1]["data"]["result"].get<std::string>().find("remember the milk"), std::string::npos);
  EXPECT_EQ(events.back()["type"], "done");
}

TEST_F(RelayRunnerTest, AnEmptySenderAndAnAnswerWithoutText) {
  // Tool calls only, then an answer with no text: "(empty response)".
  platform.enqueue("POST", kPlatformChatPath,
                   test::chatStreamReply(
                       ChatStreamScript().toolCall(0, "call_1", "list_directory", R"({"path":"."})").done()));
  test::serveChatStream(platform, kPlatformChatPath, ChatStreamScript().done());
  // An empty sender still yields the "[Relay from ]" prefix, and a session id with nothing between
  // its underscores.
  EXPECT_EQ(relay("look around", ""), "(empty response)");
  EXPECT_EQ(platform.lastRequestTo(kPlatformChatPath).json()["messages"][1]["content"],
            "[Relay from ]\nlook around");
  EXPECT_EQ(platform.lastRequestTo(PlatformPaths::kChatSessions).json()["session_id"],
            "relay__" + lastRequestId.substr(0, 8));
}

TEST_F(RelayRunnerTest, AFailedRunPostsAnErrorEventAndTheFailure) {
  // Every chat call answers 402.
  platform.on("POST", kPlatformChatPath, test::chatErrorReply(402, "balance exhausted"));
  const std::string answer = relay("do work");
  EXPECT_EQ(answer.rfind("Relay processing failed: ", 0), 0u) << answer;
  EXPECT_NE(answer.find("402"), std::string::npos) << answer;
  const auto events = platform.relayEvents(lastRequestId);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "error_event");
  EXPECT_EQ(events[0]["seq"], 0);
  // The only event is error_event at seq 0. Its message is the exact posted answer and its kind is
  // refused.
  EXPECT_EQ(events[0]["data"], json({{"kind", "refused"}, {"message", answer}})) << "the failure keeps its kind";
  // The failed run is still mirrored with two messages.
  EXPECT_EQ(platform.requestsTo(PlatformPaths::kChatMessages).size(), 2u);
}

TEST_F(RelayRunnerTest, PlatformFailuresDoNotStopTheRun) {
  // Event posts fail with an HTML 502 and session creation with a JSON 500; the run goes on and
  // still answers fine.
  platform.setFault(PlatformPaths::kRelayStreamEvent, PlatformFault::HtmlError, 502);
  platform.setFault(PlatformPaths::kChatSessions, PlatformFault::JsonError, 500);
  test::serveChatStream(platform, kPlatformChatPath, ChatStreamScript().content("fine").done());
  EXPECT_EQ(relay("go"), "fine");
  // Both events are still attempted, one content and the done, and the mirror posts both turns.
  EXPECT_EQ(platform.requestsTo(PlatformPaths::kRelayStreamEvent).size(), 2u);  // content, done
  EXPECT_EQ(platform.requestsTo(PlatformPaths::kChatMessages).size(), 2u);
}

TEST_F(RelayRunnerTest, ShutdownEndsASlowRunAndStillAnswers) {
  const std::string id = platform.queueRelayMessage(kThisNodeId, "node_ffffffffffff", "write an essay");
  std::thread run = slowEssay(id);
  // Waits until at least one event has arrived, so the stop lands mid-stream.
  const bool streaming = test::eventually([&] { return platform.relayEvents(id).size() >= 1; });
  // EXPECT rather than ASSERT here: an early return before join would destroy a joinable
  // std::thread and terminate the process.
  EXPECT_TRUE(streaming) << "the run never streamed";
  const auto began = std::chrono::steady_clock::now();
  // The stop must end the 30 s stream within 3 s and still post a failed answer.
  context.setShuttingDown(true);
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  const std::optional<std::string> answer = platform.relayResponse(id);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind("Relay processing failed: ", 0), 0u) << *answer;
  // Nothing but the answer leaves once the server stops: no mirror of a stopped run.
  EXPECT_TRUE(platform.requestsTo(PlatformPaths::kChatMessages).empty());
}

// A platform that holds the events and the answer: the stop still ends the run at once,
// and the answer waits no longer than the window for last answers.
TEST_F(RelayRunnerTest, AStopIsNotHeldByAPlatformThatHoldsTheEventsAndTheAnswer) {
  // The platform holds both the events and the answer for 25 s each.
  platform.setSlowDelay(std::chrono::seconds(25));
  platform.setFault(PlatformPaths::kRelayStreamEvent, PlatformFault::Slow);
  platform.setFault(PlatformPaths::kRelayRespond, PlatformFault::Slow);
  const std::string id = platform.queueRelayMessage(kThisNodeId, "node_ffffffffffff", "write an essay");
  std::thread run = slowEssay(id);
  const bool held = test::eventually([&] { return !platform.requestsTo(PlatformPaths::kRelayStreamEvent).empty(); });
  context.setShuttingDown(true);
  const auto stoppedAt = std::chrono::steady_clock::now();
  run.join();
  // Asserted only after join, because a failing ASSERT returns, and a std::thread that can still
  // be joined would terminate the process.
  ASSERT_TRUE(held) << "no event was posted";
  // The run may spend at most the last-answer window on the held answer, plus 2.5 s of slack.
  EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt,
            LastAnswerWindow::kLength + std::chrono::milliseconds(2500));
  // The answer went out (the platform held it past the window).
  EXPECT_EQ(platform.requestsTo(PlatformPaths::kRelayRespond).size(), 1u);
}

// A task of a link that ended before it started (a disconnect, or a connect to another
// account) runs nothing: no chat on either account's route, no events, no mirror; it is
// answered as failed under its own login.
TEST_F(RelayRunnerTest, ATaskOfALinkThatHasEndedIsAnsweredAsFailedAndRunsNothing) {
  // Chat is served so that any run that reached it would answer "ran anyway" and show up in the
  // request log.
  test::serveChatStream(platform, kPlatformChatPath, ChatStreamScript().content("ran anyway").done());
  const struct {
    const char* name;
    bool switchAccount;
    std::string message;
  } rows[] = {
      {"disconnect", false, "a task"},
      {"switch to another account", true, "a task"},
      {"system command after a switch", true, "__system:list_assets"},
  };
  for (const auto& row : rows) {
    platform.clearRequests();
    const std::string id = platform.queueRelayMessage(kThisNodeId, "node_ffffffffffff", row.message);
    // The task is built under the current link, before that link is ended below.
    const RelayTask polled = task(id, "node_ffffffffffff", row.message);
    if (row.switchAccount) {
      // The switch stores another account's login and sets its xAI key, so a run that ignored the
      // ended link could use account b's route.
      storeLogin({{"agent_key", "agent-key-of-b"}, {"node_id", "node_bbbbbbbbbbbb"}});
      platformState.key().endLink();
      platformState.setXaiKey("xai-key-of-b");
    } else {
      storeLogin({{"agent_key", ""}, {"node_id", ""}});
      platformState.key().endLink();
    }
    runInboundRelay(context, platformState, polled, lastAnswers.closed());
    EXPECT_EQ(platform.relayResponse(id).value_or("<none>"),
              "Relay processing failed: the link it was polled under has ended")
        << row.name;
    const std::vector<json> answers = bodiesTo(PlatformPaths::kRelayRespond);
    ASSERT_EQ(answers.size(), 1u) << row.name;
    // The failure is posted with the agent key of the login the task was polled under, not the new
    // one.
    EXPECT_EQ(answers[0]["agent_key"], kAgentKey) << row.name;
    EXPECT_TRUE(platform.requestsTo(kPlatformChatPath).empty()) << row.name;
    EXPECT_TRUE(platform.requestsTo(PlatformPaths::kRelayStreamEvent).empty()) << row.name;
    EXPECT_TRUE(platform.requestsTo(PlatformPaths::kChatSessions).empty()) << row.name;
    // Links again and ends that link before the next row builds its task.
    link();
    platformState.key().endLink();
  }
}

// A task of the link now runs on that link's route and key, not on what the stored
// login says when it starts.
TEST_F(RelayRunnerTest, ATaskRunsWithTheSharedKeyOfItsOwnLink) {
  test::FakeXaiServer xai;
  test::serveChatStream(xai, "/v1/chat/completions", ChatStreamScript().content("on the shared key").done());
  // Points the xAI URL at the fake server and sets a shared xAI key for the link.
  env.set("XAI_BASE_URL", xai.baseUrl());
  platformState.setXaiKey("xai-key-of-a");
  EXPECT_EQ(relay("a task"), "on the shared key");
  ASSERT_EQ(xai.requestCount(), 1u);
  // The chat went to xAI with the link's shared key as bearer, and the answer went to the platform
  // with the agent key.
  EXPECT_EQ(xai.requests().front().header("Authorization"), "Bearer xai-key-of-a");
  EXPECT_EQ(bodiesTo(PlatformPaths::kRelayRespond).at(0)["agent_key"], kAgentKey);
}

TEST(RelayToolResultTest, CutsAtTwoThousandBytesOnAWholeCharacter) {
  // A string of exactly kRelayToolResultBytes passes unchanged; one more byte cuts it to the limit
  // plus "...".
  const std::string exact(kRelayToolResultBytes, 'a');
  EXPECT_EQ(relayToolResult(exact), exact);
  const std::string longer = exact + "b";
  EXPECT_EQ(relayToolResult(longer), exact + "...");
  // A two-byte character across the limit stays out whole.
  const std::string accented = std::string(kRelayToolResultBytes - 1, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(relayToolResult(accented), std::string(kRelayToolResultBytes - 1, 'a') + "...");
  // An invalid byte is replaced by the UTF-8 encoding of U+FFFD.
  EXPECT_EQ(relayToolResult("bad \xFF byte"), "bad \xEF\xBF\xBD byte");
}

// The splitter serves the headless output and relayed runs with different limits.
TEST(RelaySplitterTest, TheTwoLimitSetsDifferAsDocumented) {
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> headless;
    std::vector<std::string> relay;
  };
  // Each row feeds its pieces without a final flush, so text still held back at the end never
  // appears. In the held outside row, 9 bytes yield only their first byte under both limit sets.
  const Row rows[] = {
      // Inside a thought 10 bytes are held by the relay, 9 by the headless output.
      {"held inside", {"<thought>abcdefghijk"}, {"T:ab"}, {"T:a"}},
      {"exactly ten inside", {"<thought>0123456789"}, {"T:0"}, {}},
      {"held outside", {"123456789"}, {"C:1"}, {"C:1"}},
      // A thought that closes at once is reported empty by the relay only.
      {"empty thought", {"<thought></thought>ok"}, {"D"}, {"T:", "D"}},
  };
  for (const Row& row : rows) {
    for (const bool relayLimits : {false, true}) {
      std::vector<std::string> out;
      // The callbacks take content, thought text and the end of a thought, in that order.
      ThoughtSplitter::Sink sink{[&](const std::string& t) { out.push_back("C:" + t); },
                                 [&](const std::string& t) { out.push_back("T:" + t); },
                                 [&] { out.push_back("D"); }};
      ThoughtSplitter splitter =
          relayLimits ? ThoughtSplitter(sink, ThoughtSplitter::relayLimits()) : ThoughtSplitter(sink);
      for (const auto& piece : row.pieces) splitter.feed(piece);
      EXPECT_EQ(out, relayLimits ? row.relay : row.headless) << row.name << (relayLimits ? " (relay)" : "");
    }
  }
}

class RelayEventSenderTest : public test::PlatformContextTest {};

TEST_F(RelayEventSenderTest, KeepsOrderAndNumbersBehindASlowPlatform) {
  platform.setSlowDelay(std::chrono::milliseconds(5));
  platform.setFault(PlatformPaths::kRelayStreamEvent, PlatformFault::Slow);
  const std::string id = platform.queueRelayMessage(kThisNodeId, "", "x");
  const auto began = std::chrono::steady_clock::now();
  {
    RelayEventSender sender(PlatformClient(platform.baseUrl()), kAgentKey, id);
    // 40 posts against a 5 ms delay would take at least 200 ms if each were sent inline.
    for (int i = 0; i < 40; ++i) sender.post("content_delta", {{"content", std::to_string(i)}});
    sender.post("thinking_done", json::object());
    // Queuing does not wait for the platform.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(100));
    // Finishing with Send delivers every queued event. The post after it is ignored, so 41 events
    // arrive, not 42.
    sender.finish(RelayEventSender::Pending::Send);
    sender.post("done", {{"model", "late"}});  // after finish: ignored
  }
  const auto events = platform.relayEvents(id);
  ASSERT_EQ(events.size(), 41u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(events[i]["seq"], i);
    EXPECT_EQ(events[i]["data"]["content"], std::to_string(i));
  }
  EXPECT_EQ(events[40]["type"], "thinking_done");
  // A thinking_done posted with an empty object is recorded without a data field.
  EXPECT_FALSE(events[40].contains("data"));
  EXPECT_EQ(platform.lastRequestTo(PlatformPaths::kRelayStreamEvent).json()["agent_key"], kAgentKey);
}

TEST_F(RelayEventSenderTest, DropLeavesTheRestUnsent) {
  platform.setSlowDelay(std::chrono::milliseconds(100));
  platform.setFault(PlatformPaths::kRelayStreamEvent, PlatformFault::Slow);
  const std::string id = platform.queueRelayMessage(kThisNodeId, "", "x");
  RelayEventSender sender(PlatformClient(platform.baseUrl()), kAgentKey, id);
  for (int i = 0; i < 50; ++i) sender.post("content_delta", {{"content", "x"}});
  const auto began = std::chrono::steady_clock::now();
  // Drop abandons the queue. finish returns in under a second despite 50 posts at 100 ms each, at
  // most two posts reach the platform, and count still reports all 50 posts.
  sender.finish(RelayEventSender::Pending::Drop);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  EXPECT_LE(platform.relayEvents(id).size(), 2u);
  EXPECT_EQ(sender.count(), 50);
}

}  // namespace
}  // namespace deze
