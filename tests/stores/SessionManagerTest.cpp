/*
 * Tests for the session store, in which each named session is one session.json inside its own
 * folder under a sessions directory. The cases pin the exact text a save writes, how leniently a
 * load fills a SessionData from stored JSON, which names are refused, and how saves behave when a
 * write fails, a writer is killed or two writers race. The comparison helpers and sampleRecord
 * build the expected records, and the fixture maps session names to paths inside a temporary
 * folder. Fork-based cases run saves in child processes. The lock cases act in the gap between a
 * lock's open of the folder and its flock, through SessionManager::beforeLockHook, which
 * LockGapGuard must clear so later tests run without it.
 */
#include "stores/SessionManager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/IsolatedHome.h"
#include "support/TempDir.h"

namespace deze {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::TempDirTest;

// Compares message lists field by field, including each tool call's id, name and arguments.
// toolCallId is compared as a std::optional, so an absent id and a present empty one count as
// different; the emptyId sample message relies on that.
bool sameMessages(const std::vector<Message>& a, const std::vector<Message>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The tool call counts are checked here, before the inner loop, so indexing b's calls with a's
    // indices stays in range.
    if (a[i].role != b[i].role || a[i].content != b[i].content || a[i].toolCallId != b[i].toolCallId ||
        a[i].toolCalls.size() != b[i].toolCalls.size())
      return false;
    for (size_t j = 0; j < a[i].toolCalls.size(); ++j) {
      const ToolCall& x = a[i].toolCalls[j];
      const ToolCall& y = b[i].toolCalls[j];
      if (x.id != y.id || x.name != y.name || x.arguments != y.arguments) return false;
    }
  }
  return true;
}

bool sameTodos(const std::vector<TodoItem>& a, const std::vector<TodoItem>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].id != b[i].id || a[i].title != b[i].title || a[i].status != b[i].status ||
        a[i].description != b[i].description)
      return false;
  return true;
}

bool sameRecord(const SessionData& a, const SessionData& b) {
  return sameMessages(a.messages, b.messages) && a.mode == b.mode &&
         a.totalPromptTokens == b.totalPromptTokens && a.totalCompletionTokens == b.totalCompletionTokens &&
         a.projectNotes == b.projectNotes && sameTodos(a.todos, b.todos);
}

// The sample is built to exercise escaping and optional members. It has a quote and a newline in
// content, a tool call whose arguments are JSON text, a tool message with an id, and a note with a
// two-byte UTF-8 character.
SessionData sampleRecord() {
  SessionData record;
  record.mode = Mode::Plan;
  record.totalPromptTokens = 1200;
  record.totalCompletionTokens = 34;
  record.projectNotes = {"uses cmake", "caf\xc3\xa9"};
  Message user{"user", "fix \"it\"\n", std::nullopt, {}};
  Message assistant{"assistant", "", std::nullopt, {ToolCall{"c1", "read_file", "{\"path\":\"a.txt\"}"}}};
  Message tool{"tool", "{\"content\":\"x\"}", std::string("c1"), {}};
  // This tool message has an id that is set but empty. A save must write it as "tool_call_id": ""
  // instead of leaving it out, and a load must bring it back as a present empty string.
  Message emptyId{"tool", "", std::string(), {}};
  record.messages = {user, assistant, tool, emptyId};
  record.todos = {TodoItem{"t1", "Write tests", "in_progress", "all stores"}};
  return record;
}

// The exact text a save must produce: sorted keys, two-space indent, raw UTF-8,
// optional members only when set, no final newline.
const char* kSampleText = R"({
  "messages": [
    {
      "content": "fix \"it\"\n",
      "role": "user"
    },
    {
      "content": "",
      "role": "assistant",
      "tool_calls": [
        {
          "arguments": "{\"path\":\"a.txt\"}",
          "id": "c1",
          "name": "read_file"
        }
      ]
    },
    {
      "content": "{\"content\":\"x\"}",
      "role": "tool",
      "tool_call_id": "c1"
    },
    {
      "content": "",
      "role": "tool",
      "tool_call_id": ""
    }
  ],
  "mode": "Plan",
  "project_notes": [
    "uses cmake",
    "café"
  ],
  "todos": [
    {
      "description": "all stores",
      "id": "t1",
      "status": "in_progress",
      "title": "Write tests"
    }
  ],
  "total_completion_tokens": 34,
  "total_prompt_tokens": 1200
})";

class SessionManagerTest : public TempDirTest {
 protected:
  // All paths live inside the per-test temporary folder, so each test starts with no sessions
  // folder.
  std::string sessionsDir() const { return tmp.file("sessions"); }
  std::string sessionFile(const std::string& name) const {
    // Gives the same path the store uses for a session, for comparing with the text of failure
    // messages.
    return tmp.file("sessions/" + name + "/session.json");
  }
  // Writes a session file by hand, as a damaged or older file would look.
  void writeSession(const std::string& name, const std::string& text) const {
    tmp.write("sessions/" + name + "/session.json", text);
  }
  // Lists bare file names in directory_iterator order, which is unspecified. Tests therefore
  // compare the result only with lists of at most one entry, or sort both sides first.
  std::vector<std::string> folderEntries(const std::string& dir) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
  }
};

TEST_F(SessionManagerTest, SavesTheExactFileTextAndLoadsItBack) {
  SessionManager store(sessionsDir());
  // Constructing the store already creates the sessions folder; no save is needed for it to exist.
  ASSERT_TRUE(fs::is_directory(sessionsDir()));
  const SessionData record = sampleRecord();
  ASSERT_TRUE(store.save("demo", record));
  // The saved text is compared byte for byte, so any change to key order, indentation or escaping
  // fails here.
  EXPECT_EQ(tmp.read("sessions/demo/session.json"), kSampleText);
  EXPECT_TRUE(store.exists("demo"));
  // Only session.json may remain after a successful save, with no temporary file left beside it.
  EXPECT_EQ(folderEntries(tmp.file("sessions/demo")), std::vector<std::string>{"session.json"});

  SessionData loaded;
  ASSERT_TRUE(store.load("demo", loaded));
  EXPECT_TRUE(sameRecord(loaded, record));
  // Index 3 is the emptyId message, whose empty id must come back as present; the user message at
  // index 0 must come back with no id at all.
  ASSERT_TRUE(loaded.messages[3].toolCallId.has_value());
  EXPECT_FALSE(loaded.messages[0].toolCallId.has_value());
}

TEST_F(SessionManagerTest, EmptyRecordIsWrittenWithEmptyArrays) {
  SessionManager store(sessionsDir());
  SessionData record;
  // The value 7 names none of the enum's modes. The save writes it as "Unknown" instead of
  // failing, and a load maps that text to Question.
  record.mode = static_cast<Mode>(7);
  ASSERT_TRUE(store.save("empty", record));
  EXPECT_EQ(tmp.read("sessions/empty/session.json"),
            "{\n  \"messages\": [],\n  \"mode\": \"Unknown\",\n  \"project_notes\": [],\n  \"todos\": [],\n"
            "  \"total_completion_tokens\": 0,\n  \"total_prompt_tokens\": 0\n}");
  // Loading into a full sampleRecord proves that a load clears the lists rather than leaving the
  // old items in place.
  SessionData loaded = sampleRecord();
  ASSERT_TRUE(store.load("empty", loaded));
  EXPECT_EQ(loaded.mode, Mode::Question);  // a mode outside the three reads back as Question
  EXPECT_TRUE(loaded.messages.empty());
  EXPECT_TRUE(loaded.projectNotes.empty());
  EXPECT_TRUE(loaded.todos.empty());
}

TEST_F(SessionManagerTest, SaveSaturatesNothingAndKeepsLargeCounts) {
  SessionManager store(sessionsDir());
  SessionData record;
  // The largest 64-bit count must survive the trip through JSON unchanged. It must not be rounded
  // through a double or clamped.
  record.totalPromptTokens = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(store.save("big", record));
  SessionData loaded;
  ASSERT_TRUE(store.load("big", loaded));
  EXPECT_EQ(loaded.totalPromptTokens, std::numeric_limits<std::uint64_t>::max());
}

TEST(SessionManagerNameTest, AcceptsOnlyOnePathComponentWithoutControlCharacters) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The embedded NULs are built with an explicit length so that the std::string really holds them.
  // "..." is a plain name, while "." and ".." are refused. A 255-byte name passes and a 256-byte
  // name does not, so the limit lies between those two lengths.
  const Case cases[] = {{"demo", true},
                        {"my session-1.2", true},
                        {"...", true},
                        {"caf\xc3\xa9", true},
                        {"", false},
                        {".", false},
                        {"..", false},
                        {"a/b", false},
                        {"/tmp/x", false},
                        {"demo/", false},
                        {std::string("..\0x", 4), false},
                        {std::string("a\0", 2), false},
                        {"a\nb", false},
                        {"tab\there", false},
                        {"del\x7f", false},
                        {std::string(255, 'n'), true},
                        {std::string(256, 'n'), false},
                        {std::string(5000, 'n'), false}};
  // Streaming the name into the failure message shows which case failed.
  for (const Case& c : cases) EXPECT_EQ(SessionManager::isValidSessionName(c.name), c.valid) << c.name;
}

TEST_F(SessionManagerTest, RefusedNamesTouchNoFile) {
  SessionManager store(sessionsDir());
  // An existing file one level up: a name that escaped the folder would find or replace it.
  tmp.write("session.json", "{}");
  // A decoy inside the sessions folder itself. An empty name maps to "sessions//session.json",
  // which is this file, so a store that let "" or "." through would read or replace it.
  tmp.write("sessions/session.json", "{}");
  const std::string names[] = {
      "", ".", "..", "a/b", "/tmp/x", std::string("..\0x", 4), std::string("\0", 1), "x\ny"};
  for (const std::string& name : names) {
    // For each refused name, exists, load and save all answer false, and the load leaves the
    // caller's record exactly as it was.
    EXPECT_FALSE(store.exists(name));
    SessionData record = sampleRecord();
    EXPECT_FALSE(store.load(name, record));
    EXPECT_TRUE(sameRecord(record, sampleRecord()));
    EXPECT_FALSE(store.save(name, sampleRecord()));
  }
  // After all the refusals the sessions folder still holds only the decoy, so no refused name
  // created a folder.
  EXPECT_EQ(folderEntries(sessionsDir()), std::vector<std::string>{"session.json"});
  EXPECT_EQ(tmp.read("sessions/session.json"), "{}");
  EXPECT_EQ(tmp.read("session.json"), "{}");
}

TEST_F(SessionManagerTest, MissingSessionIsReportedAndLeavesTheRecord) {
  SessionManager store(sessionsDir());
  EXPECT_FALSE(store.exists("nobody"));
  SessionData record = sampleRecord();
  EXPECT_FALSE(store.load("nobody", record));
  EXPECT_TRUE(sameRecord(record, sampleRecord()));
  // Neither exists nor a failed load creates the session's folder.
  EXPECT_FALSE(fs::exists(tmp.file("sessions/nobody")));
}

TEST_F(SessionManagerTest, ExistsCountsAnyEntryNamedSessionJson) {
  SessionManager store(sessionsDir());
  // This creates a directory named session.json, not a file.
  fs::create_directories(tmp.file("sessions/dir/session.json"));
  // exists only looks for an entry with that name and ignores its type. The load then fails
  // because the entry cannot be read as a file.
  EXPECT_TRUE(store.exists("dir"));
  SessionData record;
  EXPECT_FALSE(store.load("dir", record));  // exists, but cannot be read
}

// Each case writes a file by hand and loads it into a full sampleRecord. It then checks the result
// and the record. The check also runs when the load fails, so the failing cases show how far
// filling got before it stopped.
TEST_F(SessionManagerTest, ReadsStoredFilesLeniently) {
  struct Case {
    const char* label;
    std::string text;
    bool loads;
    std::function<void(const SessionData&)> check;
  };
  // Used by the failing cases whose partial record is not of interest.
  const auto noCheck = [](const SessionData&) {};
  // In short, the reader matches mode text without regard to case, turns JSON booleans and
  // fractions into counts, clamps counts to the 64-bit range, and reads an object given where a
  // list is expected as its member values in key order. It fails on a value of the wrong basic
  // type, such as a string count or a numeric role.
  const Case cases[] = {
      {"mode in capitals", R"({"mode":"AGENT"})", true,
       [](const SessionData& r) { EXPECT_EQ(r.mode, Mode::Agent); }},
      {"mode Unknown", R"({"mode":"Unknown"})", true,
       [](const SessionData& r) { EXPECT_EQ(r.mode, Mode::Question); }},
      {"mode question", R"({"mode":"question"})", true,
       [](const SessionData& r) { EXPECT_EQ(r.mode, Mode::Question); }},
      {"no members", "{}", true,
       [](const SessionData& r) {
         // An empty object resets every member to its default, replacing all of the sample's
         // values.
         EXPECT_EQ(r.mode, Mode::Question);
         EXPECT_TRUE(r.messages.empty());
         EXPECT_TRUE(r.projectNotes.empty());
         EXPECT_TRUE(r.todos.empty());
         EXPECT_EQ(r.totalPromptTokens, 0u);
         EXPECT_EQ(r.totalCompletionTokens, 0u);
       }},
      {"mode not a string", R"({"mode":2})", false, noCheck},
      {"boolean counts", R"({"total_prompt_tokens":true,"total_completion_tokens":false})", true,
       [](const SessionData& r) {
         // true is read as 1 and false as 0.
         EXPECT_EQ(r.totalPromptTokens, 1u);
         EXPECT_EQ(r.totalCompletionTokens, 0u);
       }},
      {"fractional count", R"({"total_prompt_tokens":12.9})", true,
       [](const SessionData& r) { EXPECT_EQ(r.totalPromptTokens, 12u); }},
      {"negative counts clamp to zero", R"({"total_prompt_tokens":-5,"total_completion_tokens":-1.5})", true,
       [](const SessionData& r) {
         // A negative count, whole or fractional, becomes 0 instead of failing or wrapping around.
         EXPECT_EQ(r.totalPromptTokens, 0u);
         EXPECT_EQ(r.totalCompletionTokens, 0u);
       }},
      {"huge counts clamp to the maximum",
       R"({"total_prompt_tokens":1e30,"total_completion_tokens":18446744073709551616})", true,
       [](const SessionData& r) {
         // 1e30, and 2^64 (one more than the largest 64-bit value), both become the maximum.
         EXPECT_EQ(r.totalPromptTokens, std::numeric_limits<std::uint64_t>::max());
         EXPECT_EQ(r.totalCompletionTokens, std::numeric_limits<std::uint64_t>::max());
       }},
      {"count as text", R"({"total_prompt_tokens":"12"})", false, noCheck},
      {"messages as object",
       R"({"messages":{"b":{"role":"user","content":"2"},"a":{"role":"user","content":"1"}}})", true,
       [](const SessionData& r) {
         ASSERT_EQ(r.messages.size(), 2u);
         EXPECT_EQ(r.messages[0].content, "1");  // member values in key order
         EXPECT_EQ(r.messages[1].content, "2");
       }},
      {"messages null", R"({"messages":null})", true,
       [](const SessionData& r) { EXPECT_TRUE(r.messages.empty()); }},
      {"messages as one value", R"({"messages":{"role":"user"}})", false,
       // An object is a list of its member values: here one text, which is no message.
       [](const SessionData& r) { EXPECT_TRUE(r.messages.empty()); }},
      {"message without members", R"({"messages":[{}]})", true,
       [](const SessionData& r) {
         ASSERT_EQ(r.messages.size(), 1u);
         // A message with no members is still a message, with an empty role and content and no
         // tool call id.
         EXPECT_EQ(r.messages[0].role, "");
         EXPECT_EQ(r.messages[0].content, "");
         EXPECT_FALSE(r.messages[0].toolCallId);
       }},
      {"message that is a number", R"({"messages":5})", false, noCheck},
      {"role as number keeps earlier messages", R"({"messages":[{"role":"user","content":"a"},{"role":1}]})",
       false,
       [](const SessionData& r) {
         // Filling stopped at the second message with its numeric role. The first message stays in
         // the list, and the list is not rolled back.
         ASSERT_EQ(r.messages.size(), 1u);
         EXPECT_EQ(r.messages[0].content, "a");
       }},
      {"tool_call_id as number is dropped", R"({"messages":[{"role":"tool","tool_call_id":3}]})", true,
       [](const SessionData& r) {
         ASSERT_EQ(r.messages.size(), 1u);
         // A tool_call_id that is not text is ignored without failing the load, unlike a role that
         // is not text.
         EXPECT_FALSE(r.messages[0].toolCallId);
       }},
      {"tool_calls not an array", R"({"messages":[{"role":"assistant","tool_calls":{"id":"x"}}]})", true,
       [](const SessionData& r) { EXPECT_TRUE(r.messages.at(0).toolCalls.empty()); }},
      {"tool call without members", R"({"messages":[{"tool_calls":[{}]}]})", true,
       [](const SessionData& r) {
         // A tool call object with no members is kept, with empty text in its fields.
         ASSERT_EQ(r.messages.at(0).toolCalls.size(), 1u);
         EXPECT_EQ(r.messages[0].toolCalls[0].arguments, "");
       }},
      {"tool call not an object", R"({"messages":[{"tool_calls":[1]}]})", false, noCheck},
      {"tool call arguments as object", R"({"messages":[{"tool_calls":[{"arguments":{}}]}]})", false,
       noCheck},
      {"notes as one text", R"({"project_notes":"one"})", true,
       [](const SessionData& r) { EXPECT_EQ(r.projectNotes, std::vector<std::string>{"one"}); }},
      {"notes as object", R"({"project_notes":{"z":"2","a":"1"}})", true,
       [](const SessionData& r) {
         // The keys z and a are read in key order, a before z, which gives "1" and then "2".
         EXPECT_EQ(r.projectNotes, (std::vector<std::string>{"1", "2"}));
       }},
      {"note that is a number", R"({"project_notes":["a",1]})", false,
       [](const SessionData& r) { EXPECT_EQ(r.projectNotes, std::vector<std::string>{"a"}); }},
      {"todos as object", R"({"todos":{"id":"x"}})", true,
       [](const SessionData& r) { EXPECT_TRUE(r.todos.empty()); }},
      {"todo without status", R"({"todos":[{"id":"1","title":"t"}]})", true,
       [](const SessionData& r) {
         ASSERT_EQ(r.todos.size(), 1u);
         EXPECT_EQ(r.todos[0].status, "pending");
         EXPECT_EQ(r.todos[0].description, "");
       }},
      {"todo status null", R"({"todos":[{"id":"1","status":null}]})", false, noCheck},
      {"todo not an object", R"({"todos":["x"]})", false, noCheck},
      {"extra keys ignored", R"({"version":3,"messages":[{"role":"user","extra":[1]}]})", true,
       [](const SessionData& r) { EXPECT_EQ(r.messages.size(), 1u); }},
  };
  SessionManager store(sessionsDir());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The same session file is rewritten for each case, so every case sees only its own text.
    writeSession("s", c.text);
    SessionData record = sampleRecord();
    // EXPECT_EQ rather than ASSERT, so every case runs its check even after one case gives the
    // wrong result.
    EXPECT_EQ(store.load("s", record), c.loads);
    c.check(record);
  }
}

TEST_F(SessionManagerTest, FailedFillKeepsMembersNotYetReached) {
  SessionManager store(sessionsDir());
  writeSession("s", R"({"mode":"agent","total_prompt_tokens":9,"messages":[{"role":[]}]})");
  SessionData record = sampleRecord();
  EXPECT_FALSE(store.load("s", record));
  EXPECT_EQ(record.mode, Mode::Agent);
  EXPECT_EQ(record.totalPromptTokens, 9u);
  // The message list was emptied before its first element failed, so the sample's messages are
  // gone as well.
  EXPECT_TRUE(record.messages.empty());
  // Members after the failing one keep what they held.
  EXPECT_EQ(record.projectNotes, sampleRecord().projectNotes);
  EXPECT_EQ(record.todos.size(), 1u);
}

TEST_F(SessionManagerTest, UnparsableFilesFailAndStayAsTheyWere) {
  // A NUL byte after the document must not pass for its end.
  const std::string nulThenJunk = std::string("{\"messages\":[{\"role\":\"user\"}]}") + '\0' + "junk";
  // Each text fails at parsing, before any member is read. The record therefore keeps even its
  // mode, which a root that is not an object would reset.
  const std::string texts[] = {"",
                               "   ",
                               "{} x",
                               "{}{}",
                               "{\"messages\": [",
                               "/* note */ {}",
                               "not json",
                               "{\"a\":1,}",
                               nulThenJunk,
                               std::string("{}") + '\0'};
  SessionManager store(sessionsDir());
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    writeSession("bad", text);
    SessionData record = sampleRecord();
    record.mode = Mode::Agent;
    EXPECT_FALSE(store.load("bad", record));
    EXPECT_EQ(record.mode, Mode::Agent);
    EXPECT_TRUE(sameMessages(record.messages, sampleRecord().messages));
    // A failed load never rewrites or repairs the file it read.
    EXPECT_EQ(tmp.read("sessions/bad/session.json"), text);
  }
}

// "[1,2]" parses but is not an object. The mode is reset to Question before that is found, while
// the messages and other members stay as they were.
TEST_F(SessionManagerTest, RootThatIsNotAnObjectResetsOnlyTheMode) {
  SessionManager store(sessionsDir());
  writeSession("arr", "[1,2]");
  SessionData record = sampleRecord();
  record.mode = Mode::Agent;
  EXPECT_FALSE(store.load("arr", record));
  EXPECT_EQ(record.mode, Mode::Question);
  EXPECT_EQ(record.messages.size(), sampleRecord().messages.size());
}

TEST_F(SessionManagerTest, SaveOfInvalidUtf8FailsAndKeepsTheOldFile) {
  SessionManager store(sessionsDir());
  ASSERT_TRUE(store.save("s", sampleRecord()));
  const std::string before = tmp.read("sessions/s/session.json");
  SessionData bad = sampleRecord();
  // These bytes are not valid UTF-8. Producing the JSON text fails, so the save stops before
  // anything replaces the old file.
  bad.messages[0].content = "broken \xff\xfe";
  EXPECT_FALSE(store.save("s", bad));
  EXPECT_EQ(tmp.read("sessions/s/session.json"), before);
  // No temporary is left behind either.
  EXPECT_EQ(folderEntries(tmp.file("sessions/s")), std::vector<std::string>{"session.json"});
  // A new session whose first save fails leaves no folder behind.
  EXPECT_FALSE(store.save("fresh", bad));
  // A first save that fails also removes the folder it would have created.
  EXPECT_FALSE(fs::exists(tmp.file("sessions/fresh")));
}

// Runs `body` in a child process that may write at most `limitBytes` per file (which
// binds the superuser too) and returns the child's exit code.
int runWithFileSizeLimit(rlim_t limitBytes, const std::function<bool()>& body) {
  const pid_t child = ::fork();
  // In the child, ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of ending
  // the process. _exit then leaves without running the copied test framework's exit handlers.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{limitBytes, limitBytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Returns -1 when the child was ended by a signal and not by _exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SessionManagerTest, WriteFailureLeavesTheOldFileByteIdentical) {
  SessionManager store(sessionsDir());
  ASSERT_TRUE(store.save("s", sampleRecord()));
  const std::string before = tmp.read("sessions/s/session.json");
  SessionData large = sampleRecord();
  // 64 KiB of content cannot fit under the 4096-byte limit, so the child's save must fail, and its
  // exit code 1 reports that.
  large.messages[0].content = std::string(64 * 1024, 'x');
  EXPECT_EQ(runWithFileSizeLimit(4096, [&] { return store.save("s", large); }), 1);
  // The child's half-written data never reached session.json; the file holds the earlier save byte
  // for byte.
  EXPECT_EQ(tmp.read("sessions/s/session.json"), before);
  EXPECT_EQ(folderEntries(tmp.file("sessions/s")), std::vector<std::string>{"session.json"});
}

TEST_F(SessionManagerTest, AFailedWriteGivesTheSystemsReason) {
  SessionManager store(sessionsDir());
  SessionData large = sampleRecord();
  large.messages[0].content = std::string(64 * 1024, 'x');
  // The lock creates the folder "s" but saves nothing into it, so the folder starts empty.
  UniqueFd held;
  ASSERT_EQ(store.lock("s", held), SessionManager::LockResult::Locked);
  // As on a full disk: the writer's own error, not a guess from the folder's mode.
  const int result = runWithFileSizeLimit(4096, [&] {
    std::string whyNot;
    // The reason must be the system's text for EFBIG, naming the session file's path.
    return !store.save(held, "s", large, &whyNot) &&
           whyNot == "could not write " + sessionFile("s") + ": " + std::strerror(EFBIG);
  });
  EXPECT_EQ(result, 0);
  // The folder is empty afterwards, so the locked folder holds no lock file and the failed write
  // left no temporary.
  EXPECT_EQ(folderEntries(tmp.file("sessions/s")), std::vector<std::string>{});
}

TEST_F(SessionManagerTest, KilledWriterLeavesAWholeFile) {
  SessionManager store(sessionsDir());
  const SessionData small = sampleRecord();
  ASSERT_TRUE(store.save("s", small));
  SessionData large = sampleRecord();
  // 200 messages of 10 KiB each make a record of about 2 MB, so a save takes long enough to be cut
  // off partway at each delay below.
  large.messages.assign(200, Message{"tool", std::string(10 * 1024, 'y'), std::string("c"), {}});
  for (int delayMs : {1, 3, 7, 15}) {
    const pid_t child = ::fork();
    if (child == 0) {
      // The child saves the two records in turn and never stops; only the SIGKILL below ends it.
      for (unsigned i = 0;; ++i) store.save("s", (i % 2) ? large : small);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    SessionData loaded;
    ASSERT_TRUE(store.load("s", loaded)) << "after " << delayMs << " ms";
    // Whenever the writer dies, the file is one of the two complete records and never a partial
    // mix.
    EXPECT_TRUE(sameRecord(loaded, small) || sameRecord(loaded, large));
  }
}

TEST_F(SessionManagerTest, ConcurrentSavesLeaveOneCompleteRecord) {
  SessionManager store(sessionsDir());
  SessionData first = sampleRecord();
  SessionData second = sampleRecord();
  second.mode = Mode::Agent;
  // The second record is far larger than the first, so the two writers' saves overlap in time.
  second.messages.assign(50, Message{"user", std::string(2000, 'z'), std::nullopt, {}});
  std::thread a([&] {
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(store.save("race", first));
  });
  std::thread b([&] {
    // A separate store on the same folder, as a second process would have.
    SessionManager other(sessionsDir());
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(other.save("race", second));
  });
  a.join();
  b.join();
  SessionData loaded;
  ASSERT_TRUE(store.load("race", loaded));
  EXPECT_TRUE(sameRecord(loaded, first) || sameRecord(loaded, second));
  // Twenty saves from each side leave exactly one file and no temporaries.
  EXPECT_EQ(folderEntries(tmp.file("sessions/race")), std::vector<std::string>{"session.json"});
}

// Temporaries are named ".session.json.tmp.<pid>.<number>". Before saving, a save removes only
// those whose pid is a process that has ended. It keeps temporaries of live processes, including
// its own, and any name that does not fit the pattern.
TEST_F(SessionManagerTest, SaveRemovesTemporariesOfEndedSavesOnly) {
  SessionManager store(sessionsDir());
  ASSERT_TRUE(store.save("s", sampleRecord()));
  // A process that has ended: its pid is free once it has been waited for.
  const pid_t ended = ::fork();
  // The child exits at once. Once waitpid has reaped it, its pid no longer names a live process.
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const std::string stale = ".session.json.tmp." + std::to_string(ended) + ".1";
  // The parent of the test process is alive, so its temporary is kept.
  const std::string live = ".session.json.tmp." + std::to_string(::getppid()) + ".1";
  const std::string own = ".session.json.tmp." + std::to_string(::getpid()) + ".7";
  for (const std::string& name :
       {stale, live, own, std::string("notes.txt"), std::string(".session.json.tmp.x.1")})
    tmp.write("sessions/s/" + name, std::string(1000, 'x'));

  ASSERT_TRUE(store.save("s", sampleRecord()));
  std::vector<std::string> left = folderEntries(tmp.file("sessions/s"));
  std::sort(left.begin(), left.end());
  // Only the temporary of the ended process is missing.
  std::vector<std::string> expected = {live, own, "notes.txt", ".session.json.tmp.x.1", "session.json"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

TEST_F(SessionManagerTest, LockIsHeldUntilItsHolderIsGone) {
  SessionManager store(sessionsDir());
  UniqueFd first;
  ASSERT_EQ(store.lock("s", first), SessionManager::LockResult::Locked);
  // Taking a lock creates the session's folder when it does not exist yet.
  EXPECT_TRUE(fs::is_directory(tmp.file("sessions/s")));
  {
    // Another store (as in another process: each open has a lock of its own).
    SessionManager other(sessionsDir());
    UniqueFd second;
    EXPECT_EQ(other.lock("s", second), SessionManager::LockResult::InUse);
    // A refused lock leaves the handle empty.
    EXPECT_FALSE(second);
    UniqueFd elsewhere;
    // Locks are per session; another session locks normally beside the held one.
    EXPECT_EQ(other.lock("t", elsewhere), SessionManager::LockResult::Locked);
  }
  // The lock does not keep the session from being saved and read.
  ASSERT_TRUE(store.save("s", sampleRecord()));
  // Closing the descriptor releases the lock, so the same session can be locked again.
  first.reset();
  UniqueFd again;
  EXPECT_EQ(store.lock("s", again), SessionManager::LockResult::Locked);

  std::string whyNot;
  UniqueFd refused;
  EXPECT_EQ(store.lock("a/b", refused, &whyNot), SessionManager::LockResult::Failed);
  // A refused name gives Failed instead of InUse, with the reason in the message.
  EXPECT_NE(whyNot.find("invalid session name"), std::string::npos) << whyNot;
}

// The overloads that take the held descriptor work in the folder that descriptor opened, not the
// folder the path names now. A rename leaves them on the renamed folder, and a removal makes them
// fail.
TEST_F(SessionManagerTest, AHeldSessionIsReadAndSavedInItsFolderWhereverThatFolderWent) {
  SessionManager store(sessionsDir());
  SessionData before = sampleRecord();
  ASSERT_TRUE(store.save("x", before));
  UniqueFd held;
  ASSERT_EQ(store.lock("x", held), SessionManager::LockResult::Locked);
  // After the rename, the path sessions/x names nothing until the second store creates it again.
  fs::rename(tmp.file("sessions/x"), tmp.file("sessions/x-moved"));

  // A second run makes the old name anew and saves there.
  SessionManager other(sessionsDir());
  UniqueFd second;
  ASSERT_EQ(other.lock("x", second), SessionManager::LockResult::Locked);
  // The second run's folder is new and holds no session file yet.
  EXPECT_FALSE(other.exists(second, "x"));
  SessionData fresh;
  fresh.messages.push_back(Message{"user", "second run", std::nullopt, {}});
  ASSERT_TRUE(other.save(second, "x", fresh));

  // The first run still reads and saves its own folder, and leaves the new one alone.
  EXPECT_TRUE(store.exists(held, "x"));
  SessionData loaded;
  ASSERT_TRUE(store.load(held, "x", loaded));
  EXPECT_TRUE(sameRecord(loaded, before));
  loaded.messages.push_back(Message{"assistant", "first run's answer", std::nullopt, {}});
  // This save lands in sessions/x-moved, the folder the first run holds, as the loads below
  // confirm.
  ASSERT_TRUE(store.save(held, "x", loaded));
  SessionData moved;
  ASSERT_TRUE(store.load("x-moved", moved));
  EXPECT_TRUE(sameRecord(moved, loaded));
  SessionData atOldName;
  ASSERT_TRUE(store.load("x", atOldName));
  EXPECT_TRUE(sameRecord(atOldName, fresh));

  // A folder removed under its run takes no file, and the failure says so.
  fs::remove_all(tmp.file("sessions/x-moved"));
  std::string whyNot;
  // The held folder no longer exists, so the save fails. It does not fall back to the path, which
  // would overwrite the second run's file.
  EXPECT_FALSE(store.save(held, "x", loaded, &whyNot));
  EXPECT_NE(whyNot.find("the session's folder was removed while in use"), std::string::npos) << whyNot;
  ASSERT_TRUE(store.load("x", atOldName));
  EXPECT_TRUE(sameRecord(atOldName, fresh));
}

// What runs in the gap between a lock's open of the session folder and its flock.
struct LockGapScript {
  // The hook is a plain function pointer given only the folder, so the script's state lives in
  // static members.
  static inline std::string sessionsDir;
  // Counts the hook's calls; the tests check it to see how many times a lock opened the folder.
  static inline int gaps = 0;

  // A delete of the session, as the session route does it: under the lock, then the
  // folder goes. Only in the first gap: the delete's own lock passes straight through.
  static void deleteSession(const std::string& folder) {
    // Only the first gap acts. The delete's own lock below opens the folder again and so calls
    // this hook a second time, which must return at once.
    if (++gaps != 1) return;
    UniqueFd held;
    // This inner lock succeeds because the outer lock has opened the folder but has not taken its
    // flock yet.
    EXPECT_EQ(SessionManager(sessionsDir).lock("s", held), SessionManager::LockResult::Locked);
    fs::remove_all(folder);
  }
  // Something that removes the folder in every gap.
  static void removeFolder(const std::string& folder) {
    // Counts every gap and deletes the folder each time, so no try can ever keep its folder.
    ++gaps;
    fs::remove_all(folder);
  }
};

// Sets the hook and resets the gap count on construction. It clears the hook on destruction, so a
// failed ASSERT that leaves the test early does not leave the hook set for later tests.
class LockGapGuard {
 public:
  explicit LockGapGuard(void (*script)(const std::string&)) {
    LockGapScript::gaps = 0;
    SessionManager::beforeLockHook = script;
  }
  ~LockGapGuard() { SessionManager::beforeLockHook = nullptr; }
  // Not copyable, so no copy can clear the hook while the original guard is still in scope.
  LockGapGuard(const LockGapGuard&) = delete;
  LockGapGuard& operator=(const LockGapGuard&) = delete;
};

TEST_F(SessionManagerTest, ALockTakenAsTheFolderIsDeletedHoldsTheFolderThatStays) {
  SessionManager store(sessionsDir());
  ASSERT_TRUE(store.save("s", sampleRecord()));
  LockGapScript::sessionsDir = sessionsDir();
  UniqueFd first;
  {
    LockGapGuard script(LockGapScript::deleteSession);
    // Trace: in gap 1 the outer lock has opened the folder, and the delete locks (gap 2, passing
    // straight through) and removes it. The outer lock then finds its opened folder gone, makes
    // the folder again, opens it (gap 3) and takes the flock.
    ASSERT_EQ(store.lock("s", first), SessionManager::LockResult::Locked);
    // The first open, the delete's own, and the first lock's new start on the new folder.
    EXPECT_EQ(LockGapScript::gaps, 3);
  }
  // The lock is on the folder the path names, not on the one the delete removed.
  struct stat held {};
  struct stat named {};
  ASSERT_EQ(::fstat(first.get(), &held), 0);
  ASSERT_EQ(::lstat(tmp.file("sessions/s").c_str(), &named), 0);
  // Same inode: the held descriptor is the folder now at sessions/s, not the deleted one.
  EXPECT_EQ(held.st_ino, named.st_ino);
  // The new folder is empty, so the deleted session's file did not come back.
  EXPECT_FALSE(fs::exists(tmp.file("sessions/s/session.json"))) << "the delete went through";
  // So a second run on the session is refused as busy instead of running beside the first.
  UniqueFd second;
  EXPECT_EQ(SessionManager(sessionsDir()).lock("s", second), SessionManager::LockResult::InUse);
  EXPECT_FALSE(second);

  // A folder that goes in every gap ends the tries with the reason, not in a loop.
  first.reset();
  // This second guard lives until the end of the test and clears the hook there.
  LockGapGuard script(LockGapScript::removeFolder);
  std::string whyNot;
  EXPECT_EQ(store.lock("s", first, &whyNot), SessionManager::LockResult::Failed);
  EXPECT_NE(whyNot.find("removed or replaced while being locked"), std::string::npos) << whyNot;
  // More than one gap shows the lock tried again before giving up with Failed.
  EXPECT_GT(LockGapScript::gaps, 1);
}

TEST_F(SessionManagerTest, FailuresAreExplainedInPlainWordsNamingTheFile) {
  SessionManager store(sessionsDir());
  struct Case {
    std::string text;
    std::string reason;
  };
  // The first text is 14 bytes long, so byte 15 is the position just past its end, where the
  // parser ran out of input. Each reason follows the file's path, as in "<path> is damaged: ...".
  const Case cases[] = {{"{\"messages\": [", "is damaged: it is not valid JSON (near byte 15)"},
                        {R"({"mode": 3})", "is damaged: type must be string, but is number"},
                        {R"({"messages": ["x"]})", "is damaged: message must be an object, but is string"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeSession("bad", c.text);
    SessionData record;
    std::string whyNot;
    EXPECT_FALSE(store.load("bad", record, &whyNot));
    EXPECT_EQ(whyNot, sessionFile("bad") + " " + c.reason);
  }
  std::string whyNot;
  SessionData record;
  EXPECT_FALSE(store.load("missing", record, &whyNot));
  // A missing file gives "does not exist" and not a parse error.
  EXPECT_EQ(whyNot, sessionFile("missing") + " does not exist");

  // A folder that cannot be made: a file stands where the sessions folder belongs.
  tmp.write("blocked", "a file");
  // A file named "blocked" stands where a folder of that name is needed, so creating the sessions
  // folder fails with ENOTDIR.
  SessionManager blocked(tmp.file("blocked/sessions"));
  // ensureDirectory fails on this store, and its reason names the folder it could not make.
  EXPECT_FALSE(blocked.ensureDirectory(&whyNot));
  EXPECT_NE(whyNot.find(tmp.file("blocked/sessions")), std::string::npos) << whyNot;
  EXPECT_NE(whyNot.find("Not a directory"), std::string::npos) << whyNot;
  whyNot.clear();
  // A save on that store fails for the same reason and reports it the same way.
  EXPECT_FALSE(blocked.save("s", sampleRecord(), &whyNot));
  EXPECT_NE(whyNot.find("Not a directory"), std::string::npos) << whyNot;
}

TEST_F(SessionManagerTest, DefaultDirectoryFollowsHome) {
  // Without HOME: the password database's home, never the current folder.
  const std::string own = tmp.file("own");
  fs::create_directories(own);
  struct Case {
    std::optional<std::string> home;
    std::string expected;
  };
  // A trailing slash on HOME does not double the separator. An empty HOME counts as unset, and
  // both fall back to the password database's home.
  const Case cases[] = {{std::string("/home/u"), "/home/u/.reveruroz/sessions"},
                        {std::string("/home/u/"), "/home/u/.reveruroz/sessions"},
                        {std::string(""), own + "/.reveruroz/sessions"},
                        {std::nullopt, own + "/.reveruroz/sessions"}};
  for (const Case& c : cases) {
    // EnvGuard restores the environment at the end of each case, so the cases do not leak HOME
    // into one another.
    EnvGuard env;
    if (c.home)
      env.set("HOME", *c.home);
    else
      env.unset("HOME");
    setPasswordDatabaseHomeForTesting(own);
    EXPECT_EQ(SessionManager::defaultSessionsDir(), c.expected);
  }
}

TEST_F(SessionManagerTest, StateFolderWritableByOthersIsRefused) {
  // HOME points elsewhere, so the shared folder is not treated as the user's own.
  test::IsolatedHome env{tmp.file("own-home")};
  // A state folder in a shared place (not this user's HOME) that others may write to.
  const std::string shared = tmp.file("shared");
  fs::create_directories(shared + "/.reveruroz/sessions/s");
  tmp.write("shared/.reveruroz/sessions/s/session.json", R"({"mode":"agent"})");
  ::chmod((shared + "/.reveruroz").c_str(), 0777);

  SessionManager store(shared + "/.reveruroz/sessions");
  // exists, load and save all refuse while the folder is open to others, and the refused save
  // creates nothing.
  EXPECT_FALSE(store.exists("s"));
  SessionData record;
  EXPECT_FALSE(store.load("s", record));
  // A fresh record, so Question here only shows that the load did not fill it.
  EXPECT_EQ(record.mode, Mode::Question);
  EXPECT_FALSE(store.save("t", sampleRecord()));
  EXPECT_FALSE(fs::exists(shared + "/.reveruroz/sessions/t"));

  ::chmod((shared + "/.reveruroz").c_str(), 0700);
  EXPECT_TRUE(store.exists("s"));
  EXPECT_TRUE(store.load("s", record));
  EXPECT_EQ(record.mode, Mode::Agent);
}

TEST_F(SessionManagerTest, DefaultStoreUnderHomeSavesBesideThePerSessionFiles) {
  test::IsolatedHome env{tmp.path()};
  SessionManager store(SessionManager::defaultSessionsDir());
  ASSERT_TRUE(store.save("demo", sampleRecord()));
  EXPECT_TRUE(fs::exists(tmp.file(".reveruroz/sessions/demo/session.json")));
  // The state folder the default store creates is readable, writable and searchable by its owner
  // only, which is mode 0700.
  EXPECT_EQ(fs::status(tmp.file(".reveruroz")).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace deze

namespace deze {
namespace {

// Text the writer must escape and text it must keep: quotes, backslashes, every control
// character, DEL, and characters of two, three and four bytes.
std::string awkwardText() {
  std::string text = "q\"b\\s/ ";
  // Appends 0x00 through 0x1f, NUL included, since appending a char keeps it in the std::string.
  for (int c = 0; c < 0x20; ++c) text += static_cast<char>(c);
  text += "\x7f caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80";
  return text;
}

// The file a save writes is the one the JSON library writes for the same record, however
// awkward its text; and it reads back as it was.
TEST_F(SessionManagerTest, SavedTextIsTheLibrarysIndentedTextAndReadsBack) {
  SessionManager store(sessionsDir());
  SessionData record = sampleRecord();
  const std::string awkward = awkwardText();
  // The awkward text goes into every string field, including role and tool_call_id. It is joined
  // by a default ToolCall whose fields are all empty.
  record.messages.push_back(Message{awkward, awkward, awkward, {ToolCall{awkward, awkward, awkward}, ToolCall{}}});
  record.projectNotes.push_back(awkward);
  record.todos.push_back(TodoItem{awkward, "", awkward, awkward});
  // Combined with the awkward text, the largest count checks that numbers and strings are written
  // the same way the library writes them.
  record.totalCompletionTokens = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(store.save("awkward", record));
  const std::string text = tmp.read("sessions/awkward/session.json");
  // Parsing the file and dumping it with indent 2 must give the same bytes. The writer's escapes,
  // key order, indentation and raw UTF-8 therefore match the library's own output.
  EXPECT_EQ(nlohmann::json::parse(text).dump(2), text);
  SessionData loaded;
  ASSERT_TRUE(store.load("awkward", loaded));
  EXPECT_TRUE(sameRecord(loaded, record));
}

// Files written by hand or by an older program (compact, members in another order,
// escapes the writer never uses) read as the JSON library reads them; text the library
// refuses is refused.
TEST_F(SessionManagerTest, HandWrittenFilesReadAsTheLibraryReadsThem) {
  struct Case {
    const char* label;
    std::string text;
    bool loads;
  };
  // Accepted texts include compact or blank-padded layouts, repeated keys and every escape form;
  // refused texts break the JSON grammar or contain bad Unicode.
  const Case cases[] = {
      {"compact, other order",
       R"({"total_prompt_tokens":7,"todos":[{"title":"t","id":"1"}],"messages":[{"role":"user","content":"hi"}],"mode":"agent"})",
       true},
      {"escapes", R"({"messages":[{"content":"\u00e9\/\"\\\b\f\n\r\t\u0000\uD83D\ude00","role":"user"}]})", true},
      {"blanks everywhere", " \n{ \"messages\" :\t[ { \"content\" : \"a\" , \"role\" : \"user\" } ] }\r\n", true},
      {"repeated member (the last one counts)", R"({"mode":"plan","mode":"agent"})", true},
      {"empty lists", R"({"messages":[],"project_notes":[],"todos":[]})", true},
      {"zero count", R"({"total_prompt_tokens":0})", true},
      {"lone high surrogate", R"({"messages":[{"content":"\ud800"}]})", false},
      {"lone low surrogate", R"({"messages":[{"content":"\udc00x"}]})", false},
      {"raw control character", "{\"messages\":[{\"content\":\"a\tb\"}]}", false},
      {"invalid UTF-8", "{\"messages\":[{\"content\":\"\xc3\x28\"}]}", false},
      {"unknown escape", R"({"messages":[{"content":"\q"}]})", false},
      {"trailing text", R"({"mode":"plan"} x)", false},
      {"unterminated", R"({"messages":[{"content":"abc)", false},
      {"leading zero", R"({"total_prompt_tokens":012})", false},
      {"comment", R"({/* no */"mode":"plan"})", false},
  };
  SessionManager store(sessionsDir());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeSession("s", c.text);
    SessionData record = sampleRecord();
    // ASSERT stops the test at the first case whose accept or refuse result is wrong, since the
    // member checks below would then make no sense.
    ASSERT_EQ(store.load("s", record), c.loads);
    if (!c.loads) continue;
    // What the library reads, member by member.
    const nlohmann::json root = nlohmann::json::parse(c.text);
    // A repeated "mode" key yields the last value in the library's parse, and the store must agree
    // with it.
    EXPECT_EQ(record.mode, modeFromString(root.value("mode", "question")));
    EXPECT_EQ(record.totalPromptTokens, root.value("total_prompt_tokens", std::uint64_t{0}));
    const nlohmann::json messages = root.value("messages", nlohmann::json::array());
    ASSERT_EQ(record.messages.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(record.messages[i].content, messages[i].value("content", ""));
      EXPECT_EQ(record.messages[i].role, messages[i].value("role", ""));
    }
    const nlohmann::json todos = root.value("todos", nlohmann::json::array());
    ASSERT_EQ(record.todos.size(), todos.size());
    for (std::size_t i = 0; i < todos.size(); ++i) {
      EXPECT_EQ(record.todos[i].status, todos[i].value("status", "pending"));
      EXPECT_EQ(record.todos[i].title, todos[i].value("title", ""));
    }
    // Notes are compared by count only, since every accepted case holds either no notes or an
    // empty list.
    EXPECT_EQ(record.projectNotes.size(), root.value("project_notes", nlohmann::json::array()).size());
  }
}

}  // namespace
}  // namespace deze
