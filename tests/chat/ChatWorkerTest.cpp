/*
 * Exercises helpers of the chat worker: placing the user's notes as a system message, trimming
 * tool results for events, parsing tool arguments, framing server-sent events, and the registry of
 * stop flags shared by running chats.
 */
#include "chat/ChatWorker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "chat/EventQueue.h"
#include "http/WorkerTracker.h"

namespace deze {
namespace {

using nlohmann::json;

Message message(const std::string& role, const std::string& content) {
  Message m;
  m.role = role;
  m.content = content;
  return m;
}

// Flattens messages to role:content strings so a whole conversation compares in one assertion.
std::vector<std::string> contents(const std::vector<Message>& conversation) {
  std::vector<std::string> out;
  for (const auto& m : conversation) out.push_back(m.role + ":" + m.content);
  return out;
}

TEST(ChatWorkerTest, NotesMessageIsPlacedOnceAfterTheSystemMessage) {
  const std::string notes = "system:Additional instructions from the user:\n- a\n- b\n";
  struct Case {
    const char* name;
    std::vector<Message> before;
    std::vector<std::string> notes;
    std::vector<std::string> after;
  };
  // The notes message goes right after the first system message; when there is none, an empty
  // system message is put first. An earlier notes message, found by its heading, is replaced, or
  // removed when there are no notes, while other system messages stay. With no notes and no system
  // message the conversation is left unchanged.
  const std::vector<Case> cases = {
      {"empty conversation", {}, {"a", "b"}, {"system:", notes}},
      {"no system message", {message("user", "q")}, {"a", "b"}, {"system:", notes, "user:q"}},
      {"old prompt first",
       {message("system", "old"), message("user", "q")},
       {"a", "b"},
       {"system:old", notes, "user:q"}},
      {"old notes replaced",
       {message("system", "old"), message("system", "Additional instructions from the user:\n- x\n"),
        message("user", "q")},
       {"a", "b"},
       {"system:old", notes, "user:q"}},
      {"old notes removed",
       {message("system", "old"), message("system", "Additional instructions from the user:\n- x\n"),
        message("user", "q")},
       {},
       {"system:old", "user:q"}},
      {"no notes, nothing added", {message("user", "q")}, {}, {"user:q"}},
      {"other system message kept",
       {message("system", "old"), message("system", "keep me")},
       {},
       {"system:old", "system:keep me"}},
  };
  for (const Case& c : cases) {
    std::vector<Message> conversation = c.before;
    placeNotesMessage(conversation, c.notes);
    EXPECT_EQ(contents(conversation), c.after) << c.name;
  }
}

TEST(ChatWorkerTest, ToolEventTextsAreCutOnWholeCharacters) {
  // 4000 bytes pass whole; 4001 bytes are cut to 4000 and "..." is added.
  EXPECT_EQ(chatToolResultText(std::string(4000, 'x')), std::string(4000, 'x'));
  EXPECT_EQ(chatToolResultText(std::string(4001, 'x')), std::string(4000, 'x') + "...");
  // A two-byte character across byte 4000 stays out whole.
  const std::string split = std::string(3999, 'x') + "\xc3\xa9" + "tail";
  // Bytes 4000 and 4001 form é, so the cut falls back to 3999 bytes rather than keep half a
  // character.
  EXPECT_EQ(chatToolResultText(split), std::string(3999, 'x') + "...");

  EXPECT_EQ(chatToolArguments("{\"path\":\"a\"}"), (json{{"path", "a"}}));
  // Text that doesn't parse, the empty string included, comes back as a JSON string instead of
  // failing.
  EXPECT_EQ(chatToolArguments("{bad"), json("{bad"));
  EXPECT_EQ(chatToolArguments(""), json(""));
}

TEST(ChatWorkerTest, FramesAreCompactSortedAndSurviveInvalidUtf8) {
  // Keys come out sorted and without spaces, non-ASCII text stays unescaped, and each frame is
  // "data: " plus the JSON, ended by a blank line.
  EXPECT_EQ(chatEventFrame({{"type", "x"}, {"b", 1}, {"a", "é"}}),
            "data: {\"a\":\"é\",\"b\":1,\"type\":\"x\"}\n\n");
  // The invalid byte 0xff becomes EF BF BD, the UTF-8 form of the replacement character U+FFFD,
  // instead of breaking the dump.
  EXPECT_EQ(chatEventFrame({{"content", std::string("ok\xff")}}),
            "data: {\"content\":\"ok\xef\xbf\xbd\"}\n\n");
}

TEST(ChatWorkerTest, ChatStopFlagsSetsTheFlagsRegisteredNowOnly) {
  auto registry = std::make_shared<ChatStopFlags>();
  auto running = registry->add();
  registry->stopAll();
  auto later = registry->add();
  // Only the flag that existed when stopAll ran is set; one added afterwards starts clear.
  EXPECT_TRUE(running->load());
  EXPECT_FALSE(later->load());
  // A released flag leaves the registry: stopping again sets only the flags still held
  // (a write to the released one is a use after free the sanitizers report).
  running.reset();
  registry->stopAll();
  EXPECT_TRUE(later->load());
  const auto outliving = registry->add();
  registry.reset();  // a flag may outlive its registry
  EXPECT_FALSE(outliving->load());
}

}  // namespace
}  // namespace deze
