#include "stores/WorkspaceStores.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/FileSizeLimit.h"
#include "support/IsolatedHome.h"
#include "support/TempDir.h"

namespace deze {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::TempDirTest;

// Every test keeps its per-user files below its own folder.
class SessionStoreTest : public TempDirTest {
 protected:
  // Absolute path of a session's folder inside the isolated home. It is used with the filesystem
  // calls.
  std::string sessionDir(const std::string& name = "demo") const {
    return tmp.file(".reveruroz/sessions/" + name);
  }
  // The same location relative to the temporary folder, in the form tmp.read and tmp.write expect.
  std::string sessionRelative(const std::string& file, const std::string& name = "demo") const {
    return ".reveruroz/sessions/" + name + "/" + file;
  }
  // Points HOME at the temporary folder, so every per-user file these tests create stays inside
  // it.
  test::IsolatedHome env{tmp.path()};
};

// Lists every entry below dir at any depth. An empty result proves that nothing was created.
std::vector<std::string> treeBelow(const std::string& dir) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) paths.push_back(entry.path().string());
  return paths;
}

// Runs `body` in a child process that may write at most `limitBytes` per file (which
// binds the superuser too); true when the child ran to its end.
bool runWithFileSizeLimit(rlim_t limitBytes, const std::function<void()>& body) {
  // The limit and the ignored SIGXFSZ apply only to the forked child, so the test process keeps
  // writing without a cap. Ignoring the signal turns an over-limit write into a failed call
  // instead of killing the child.
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The soft and hard limits are both set to limitBytes, so body cannot raise its own cap.
    const rlimit limit{limitBytes, limitBytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // If an exception escapes body, the child ends abnormally and the result is false. _exit skips
    // the test framework's exit handlers inside the child.
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // True only when the child exits normally with status 0, meaning body ran to its end without
  // crashing or throwing.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- Session storage folder ----

TEST(SessionStorageDirTest, FollowsTheHomeRules) {
  // A nullopt home or tmpdir means the variable is unset, which is different from set to "".
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> tmpdir;
    std::string name;
    std::string expected;
  };
  // A trailing slash on HOME does not double the separator, and a relative HOME is kept as given.
  // A name that is empty, ".", "..", or contains "/" or a NUL gives "". The four-byte "..\0x"
  // checks that the whole std::string is examined, not just the part before the NUL.
  const Case cases[] = {
      {std::string("/home/user"), std::nullopt, "demo", "/home/user/.reveruroz/sessions/demo"},
      {std::string("/home/user/"), std::nullopt, "demo", "/home/user/.reveruroz/sessions/demo"},
      {std::nullopt, std::nullopt, "demo", "/tmp/.reveruroz/sessions/demo"},
      {std::string(""), std::string("/scratch"), "demo", "/scratch/.reveruroz/sessions/demo"},
      {std::string("rel"), std::nullopt, "demo", "rel/.reveruroz/sessions/demo"},
      {std::string("/h"), std::nullopt, "", ""},
      {std::string("/h"), std::nullopt, ".", ""},
      {std::string("/h"), std::nullopt, "..", ""},
      {std::string("/h"), std::nullopt, "a/b", ""},
      {std::string("/h"), std::nullopt, std::string("..\0x", 4), ""},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    // The conditional is used only for its side effect on the environment. EnvGuard restores the
    // environment at the end of each loop pass.
    c.home ? env.set("HOME", *c.home) : env.unset("HOME");
    c.tmpdir ? env.set("TMPDIR", *c.tmpdir) : env.unset("TMPDIR");
    EXPECT_EQ(sessionStorageDir(c.name), c.expected) << c.name;
  }
}

TEST_F(SessionStoreTest, RefusedNamesTouchNoFile) {
  // Besides the path-like names, an absolute path, a lone NUL and a name holding a tab are all
  // refused.
  const std::string names[] = {
      "", ".", "..", "a/b", "/tmp/x", std::string("..\0x", 4), std::string("\0", 1), "a\tb"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Even the call whose job is to make the folder must create nothing for a refused name.
    ensureSessionStorage(name);
    EXPECT_FALSE(addEditRecord(name, EditRecord{"/w/a", "edit", "", "s"}));
    EXPECT_TRUE(loadEditHistory(name, 15).empty());
    EXPECT_FALSE(addMemoryEntry(name, MemoryEntry{"", "", "c", "x", {}, false}));
    EXPECT_TRUE(loadAllMemory(name).empty());
    EXPECT_TRUE(searchMemory(name, "", "").empty());
    // For a refused name, forget reports NotFound rather than NotSaved.
    EXPECT_EQ(forgetMemory(name, "abc"), MemoryRemoval::NotFound);
    EXPECT_FALSE(saveSessionTodos(name, {TodoItem{"1", "t", "pending", ""}}));
    // The list is filled in advance to show that loading for a refused name clears the output
    // instead of leaving the old contents.
    std::vector<TodoItem> todos{TodoItem{"old", "", "", ""}};
    loadSessionTodos(name, todos);
    EXPECT_TRUE(todos.empty());
    EXPECT_FALSE(updateSessionTodos(name, [](std::vector<TodoItem>& list) { list.push_back(TodoItem{}); }));
  }
  // After every store call for every refused name, the temporary folder is still empty, so not
  // even .reveruroz was made.
  EXPECT_TRUE(treeBelow(tmp.path()).empty());
}

// Creating the folder is idempotent. Failure returns false and, when asked, puts the reason in the
// optional out string.
TEST_F(SessionStoreTest, EnsureStorageCreatesTheFolderAndExplainsWhenItCannot) {
  EXPECT_TRUE(ensureSessionStorage("demo"));
  EXPECT_TRUE(fs::is_directory(sessionDir()));
  EXPECT_TRUE(ensureSessionStorage("demo"));  // an existing folder is fine
  // A regular file where the session folder should be makes directory creation fail.
  tmp.write(".reveruroz/sessions/blocked", "a file where a folder belongs");
  std::string whyNot;
  EXPECT_FALSE(ensureSessionStorage("blocked", &whyNot));
  // The reason text includes the path that could not be made.
  EXPECT_NE(whyNot.find(".reveruroz/sessions/blocked"), std::string::npos) << whyNot;
  // A 256-byte name fails as well. No reason string is passed, so that argument is optional.
  EXPECT_FALSE(ensureSessionStorage(std::string(256, 'n')));
}

TEST_F(SessionStoreTest, EnsureWorkspaceFilesReportsAWorkspaceThatCannotBeMade) {
  tmp.write("plain-file", "not a folder");
  // Two symlinks that point at each other form a loop, so resolving either one fails.
  fs::create_symlink(tmp.file("loop-a"), tmp.file("loop-b"));
  fs::create_symlink(tmp.file("loop-b"), tmp.file("loop-a"));
  struct Case {
    std::string workspace;
    std::string cause;
  };
  // Each cause is the system error text, checked as a substring. The /etc/passwd row fails because
  // a component of the path is a regular file.
  const Case cases[] = {{"/etc/passwd/ws", "Not a directory"},
                        {tmp.file("plain-file"), "Not a directory"},
                        {tmp.file("loop-a"), "Too many levels of symbolic links"},
                        {tmp.file(std::string(5000, 'w')), "File name too long"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workspace.substr(0, 80));
    std::string notesWhy, todosWhy;
    // Both workspace-file helpers return false and fill in the reason for every row.
    EXPECT_FALSE(ensureProjectNotesExist(c.workspace, &notesWhy));
    EXPECT_FALSE(ensureTodosExist(c.workspace, &todosWhy));
    EXPECT_NE(notesWhy.find(c.cause), std::string::npos) << notesWhy;
    EXPECT_NE(todosWhy.find(c.cause), std::string::npos) << todosWhy;
  }
}

// ---- Edit log ----

TEST_F(SessionStoreTest, EditRecordsAreAppendedAsCompactSortedLines) {
  // The summary contains quotes, which must come back escaped. The path holds non-ASCII UTF-8.
  EXPECT_TRUE(
      addEditRecord("demo", EditRecord{"/w/caf\xc3\xa9.txt", "edit", "2025-06-01T12:00:00Z", "1 \"edit\""}));
  EXPECT_TRUE(addEditRecord("demo", EditRecord{"/w/b", "create", "not a time", ""}));
  // Each record is one compact JSON line ending in "\n", with keys in alphabetical order.
  // Non-ASCII is written as raw UTF-8 bytes, and a ts that is not a time is stored as given.
  EXPECT_EQ(
      tmp.read(sessionRelative("edits.jsonl")),
      "{\"action\":\"edit\",\"file\":\"/w/caf\xc3\xa9.txt\",\"summary\":\"1 \\\"edit\\\"\",\"ts\":\"2025-06-"
      "01T12:00:00Z\"}\n"
      "{\"action\":\"create\",\"file\":\"/w/b\",\"summary\":\"\",\"ts\":\"not a time\"}\n");
}

// An empty ts is replaced when the record is added, with the current UTC time in the form
// 2025-06-01T12:00:00Z.
TEST_F(SessionStoreTest, EmptyTimeStampGetsTheCurrentUtcTime) {
  ASSERT_TRUE(addEditRecord("demo", EditRecord{"/w/a", "undo", "", "restored"}));
  const auto records = loadEditHistory("demo", 15);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(std::regex_match(records[0].ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << records[0].ts;
}

// The loader drops blank lines, plain text, an array, and an object whose "file" is a number. It
// ignores the unknown "extra" member and still reads a final line that has no newline.
TEST_F(SessionStoreTest, ReadingSkipsBadLines) {
  tmp.write(
      sessionRelative("edits.jsonl"),
      "{\"action\":\"edit\",\"file\":\"/a\",\"summary\":\"one\",\"ts\":\"t1\"}\n"
      "\n"
      "plain words\n"
      "[1,2]\n"
      "{\"action\":\"edit\",\"file\":5}\n"
      "{\"action\":\"create\",\"file\":\"/b\",\"ts\":\"t2\",\"extra\":1}");  // last line without newline
  const auto records = loadEditHistory("demo", 15);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].file, "/a");
  EXPECT_EQ(records[0].summary, "one");
  EXPECT_EQ(records[1].file, "/b");
  EXPECT_EQ(records[1].action, "create");
  EXPECT_EQ(records[1].summary, "");  // absent member reads as empty
}

// With 20 records and a limit of 15, the result is /f6 through /f20, oldest first. A limit of 0
// gives nothing, a limit above the count gives all 20, and an unknown session gives an empty list.
TEST_F(SessionStoreTest, HistoryKeepsTheLastRecordsOldestFirst) {
  for (int i = 1; i <= 20; ++i) addEditRecord("demo", EditRecord{"/f" + std::to_string(i), "edit", "t", ""});
  const auto last15 = loadEditHistory("demo", 15);
  ASSERT_EQ(last15.size(), 15u);
  EXPECT_EQ(last15.front().file, "/f6");
  EXPECT_EQ(last15.back().file, "/f20");
  EXPECT_TRUE(loadEditHistory("demo", 0).empty());
  EXPECT_EQ(loadEditHistory("demo", 100).size(), 20u);
  EXPECT_TRUE(loadEditHistory("other", 15).empty());
}

// Appending makes the session folder again after it has been removed.
TEST_F(SessionStoreTest, AppendRecreatesADeletedFolder) {
  ensureSessionStorage("demo");
  fs::remove_all(sessionDir());
  EXPECT_TRUE(addEditRecord("demo", EditRecord{"/a", "edit", "t", ""}));
  EXPECT_EQ(loadEditHistory("demo", 15).size(), 1u);
}

TEST_F(SessionStoreTest, AddEditRecordReportsFailureInsteadOfThrowing) {
  tmp.write(".reveruroz/sessions/blocked", "a file where a folder belongs");
  EXPECT_FALSE(addEditRecord("blocked", EditRecord{"/a", "edit", "", ""}));
  EXPECT_FALSE(addEditRecord("demo", EditRecord{"/bad\xff", "edit", "", ""}));
  EXPECT_FALSE(fs::exists(sessionDir() + "/edits.jsonl"));
}

// 4 threads × 50 appends = 200 lines of about 500 bytes each. The loader skips broken lines, so
// getting back all 200 shows that no line was split or interleaved with another.
TEST_F(SessionStoreTest, ConcurrentAppendsStayWholeLines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i)
        addEditRecord("demo", EditRecord{"/f" + std::to_string(t), "edit", "t", std::string(500, 'a' + t)});
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(loadEditHistory("demo", 1000).size(), 200u);
}

// ---- Session memory ----

TEST_F(SessionStoreTest, MemoryEntryLineFormat) {
  // This entry sets every member, including tags and pinned, so each one appears in the expected
  // line.
  addMemoryEntry(
      "demo", MemoryEntry{"fixed", "2025-01-02T03:04:05Z", "decision", "use caf\xc3\xa9", {"a", "b"}, true});
  // A given id is kept even when another entry already has it, so adding does not remove
  // duplicates.
  addMemoryEntry("demo", MemoryEntry{"fixed", "t", "", "", {}, false});  // an existing id is kept
  // Keys are written in sorted order: category, content, id, pinned, tags, ts. An empty tag list
  // is written as [].
  EXPECT_EQ(
      tmp.read(sessionRelative("memory.jsonl")),
      "{\"category\":\"decision\",\"content\":\"use caf\xc3\xa9\",\"id\":\"fixed\",\"pinned\":true,"
      "\"tags\":[\"a\",\"b\"],\"ts\":\"2025-01-02T03:04:05Z\"}\n"
      "{\"category\":\"\",\"content\":\"\",\"id\":\"fixed\",\"pinned\":false,\"tags\":[],\"ts\":\"t\"}\n");
}

// An empty id becomes 12 lowercase hex digits, and an empty ts becomes a time ending in "Z". Ids
// differ from one call to the next.
TEST_F(SessionStoreTest, GeneratedIdsAndTimes) {
  for (int i = 0; i < 3; ++i) addMemoryEntry("demo", MemoryEntry{"", "", "c", "note", {}, false});
  const auto entries = loadAllMemory("demo");
  ASSERT_EQ(entries.size(), 3u);
  for (const MemoryEntry& entry : entries) {
    EXPECT_TRUE(std::regex_match(entry.id, std::regex("[0-9a-f]{12}"))) << entry.id;
    EXPECT_EQ(entry.ts.back(), 'Z');
    EXPECT_FALSE(entry.pinned);
  }
  EXPECT_NE(entries[0].id, entries[1].id);
}

// Only entries with a string id survive. A pinned value given as the string "true" drops the whole
// entry. A tags value that is a string reads as no tags, and a mixed array keeps only its strings,
// here "s" and "t". An absent ts reads as "".
TEST_F(SessionStoreTest, MemoryReaderTable) {
  tmp.write(sessionRelative("memory.jsonl"),
            "{\"id\":\"ok\",\"content\":\"plain\"}\n"
            "{\"id\":\"pin-text\",\"pinned\":\"true\"}\n"
            "{\"id\":\"tags-text\",\"tags\":\"x\"}\n"
            "{\"id\":\"tags-mixed\",\"tags\":[1,\"s\",null,\"t\"]}\n"
            "{\"id\":5}\n"
            "garbage\n"
            "\n"
            "{\"id\":\"pinned\",\"pinned\":true,\"extra\":{}}");
  const auto entries = loadAllMemory("demo");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].id, "ok");
  EXPECT_EQ(entries[0].content, "plain");
  EXPECT_EQ(entries[0].ts, "");
  EXPECT_EQ(entries[1].id, "tags-text");
  EXPECT_TRUE(entries[1].tags.empty());
  EXPECT_EQ(entries[2].tags, (std::vector<std::string>{"s", "t"}));
  EXPECT_TRUE(entries[3].pinned);
}

// The query matches content, tags and category without regard to case. The category argument is an
// exact match that respects case. Both filters apply together. Empty arguments match everything,
// and results keep the order in the file.
TEST_F(SessionStoreTest, SearchMatchesContentTagsAndCategory) {
  addMemoryEntry("demo", MemoryEntry{"1", "t", "notes", "The API key lives in config", {}, false});
  addMemoryEntry("demo", MemoryEntry{"2", "t", "decision", "unrelated", {"Build-System"}, false});
  addMemoryEntry("demo", MemoryEntry{"3", "t", "Notes", "api v2", {}, false});
  addMemoryEntry("demo", MemoryEntry{"4", "t", "preference", "tabs", {}, true});
  struct Case {
    std::string query;
    std::string category;
    std::vector<std::string> ids;
  };
  const Case cases[] = {{"ApI", "", {"1", "3"}},     {"", "", {"1", "2", "3", "4"}},
                        {"build-system", "", {"2"}},  // only in a tag
                        {"PREFER", "", {"4"}},        // only in the category
                        {"", "Notes", {"3"}},         // the category test keeps case
                        {"api", "notes", {"1"}},     {"missing", "", {}},
                        {"", "nothing", {}}};
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    for (const MemoryEntry& entry : searchMemory("demo", c.query, c.category)) ids.push_back(entry.id);
    EXPECT_EQ(ids, c.ids) << "query '" << c.query << "' category '" << c.category << "'";
  }
}

// Both "dup" entries go and the rest keep their order. An unknown id, or a session that has never
// been written, gives NotFound, and in the latter case no folder is created.
TEST_F(SessionStoreTest, ForgetRemovesEveryEntryWithTheId) {
  addMemoryEntry("demo", MemoryEntry{"a", "t", "", "1", {}, false});
  addMemoryEntry("demo", MemoryEntry{"dup", "t", "", "2", {}, false});
  addMemoryEntry("demo", MemoryEntry{"b", "t", "", "3", {}, false});
  addMemoryEntry("demo", MemoryEntry{"dup", "t", "", "4", {}, false});
  EXPECT_EQ(forgetMemory("demo", "dup"), MemoryRemoval::Removed);
  std::vector<std::string> contents;
  for (const MemoryEntry& entry : loadAllMemory("demo")) contents.push_back(entry.content);
  EXPECT_EQ(contents, (std::vector<std::string>{"1", "3"}));

  EXPECT_EQ(forgetMemory("demo", "none"), MemoryRemoval::NotFound);
  contents.clear();
  for (const MemoryEntry& entry : loadAllMemory("demo")) contents.push_back(entry.content);
  EXPECT_EQ(contents, (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(forgetMemory("other", "a"), MemoryRemoval::NotFound);
  EXPECT_FALSE(fs::exists(sessionDir("other")));
}

// An empty id never matches, so the file is not rewritten. Even the unparsable line and the entry
// whose id is "" stay exactly as they were.
TEST_F(SessionStoreTest, ForgetWithEmptyIdLeavesTheFileByteForByte) {
  const std::string text = "{\"id\":\"\",\"content\":\"x\"}\nnot json\n";
  tmp.write(sessionRelative("memory.jsonl"), text);
  EXPECT_EQ(forgetMemory("demo", ""), MemoryRemoval::NotFound);
  EXPECT_EQ(tmp.read(sessionRelative("memory.jsonl")), text);
}

// A successful removal rewrites the file from the parsed entries. Unreadable lines are therefore
// lost, and the surviving entries are written again with every member in sorted order.
TEST_F(SessionStoreTest, ForgetRewritesWithoutUnreadableLines) {
  tmp.write(sessionRelative("memory.jsonl"),
            "{\"id\":\"keep\",\"content\":\"x\"}\nnot json\n{\"id\":\"drop\"}\n");
  EXPECT_EQ(forgetMemory("demo", "drop"), MemoryRemoval::Removed);
  EXPECT_EQ(
      tmp.read(sessionRelative("memory.jsonl")),
      "{\"category\":\"\",\"content\":\"x\",\"id\":\"keep\",\"pinned\":false,\"tags\":[],\"ts\":\"\"}\n");
  // A session folder without a memory file gets an empty one.
  ensureSessionStorage("fresh");
  EXPECT_EQ(forgetMemory("fresh", "x"), MemoryRemoval::NotFound);
  EXPECT_EQ(tmp.read(sessionRelative("memory.jsonl", "fresh")), "");
}

// Invalid UTF-8 makes serialization throw a nlohmann::json exception before anything is written,
// so the single valid entry is still the only one.
TEST_F(SessionStoreTest, InvalidUtf8IsRaisedAndNothingIsAppended) {
  addMemoryEntry("demo", MemoryEntry{"a", "t", "", "good", {}, false});
  EXPECT_THROW(addMemoryEntry("demo", MemoryEntry{"", "", "", "bad \xc3", {}, false}),
               nlohmann::json::exception);
  EXPECT_EQ(loadAllMemory("demo").size(), 1u);
}

// 3 writers × 40 = 120 distinct ids are appended while another thread keeps forgetting and
// re-adding "victim". A rewrite during a forget must not drop appends made at the same moment, so
// all 120 must remain. The number of victim entries is not checked.
TEST_F(SessionStoreTest, AppendsDuringForgetsAreNeverLost) {
  addMemoryEntry("demo", MemoryEntry{"victim", "t", "", "", {}, false});
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 40; ++i)
        addMemoryEntry(
            "demo", MemoryEntry{"w" + std::to_string(t) + "-" + std::to_string(i), "t", "", "", {}, false});
    });
  std::thread forgetter([] {
    for (int i = 0; i < 40; ++i) {
      forgetMemory("demo", "victim");
      addMemoryEntry("demo", MemoryEntry{"victim", "t", "", "", {}, false});
    }
  });
  for (auto& writer : writers) writer.join();
  forgetter.join();
  std::size_t written = 0;
  for (const MemoryEntry& entry : loadAllMemory("demo"))
    if (entry.id != "victim") ++written;
  EXPECT_EQ(written, 120u);
}

// 200 lines of roughly 75 bytes each come to about 15 KB, far beyond the 1024-byte limit, so the
// rewrite cannot finish. The child must still exit cleanly, and the file must stay byte-for-byte
// as it was before.
TEST_F(SessionStoreTest, InterruptedForgetKeepsTheOldMemoryFile) {
  for (int i = 0; i < 200; ++i)
    addMemoryEntry("demo", MemoryEntry{"id" + std::to_string(i), "t", "", "x", {}, false});
  const std::string before = tmp.read(sessionRelative("memory.jsonl"));
  ASSERT_TRUE(runWithFileSizeLimit(1024, [] { forgetMemory("demo", "id0"); }));
  EXPECT_EQ(tmp.read(sessionRelative("memory.jsonl")), before);
}

// Every store write reports failure through its result and leaves the earlier file contents
// unchanged.
TEST_F(SessionStoreTest, EveryStoreWriteReportsWhetherItWasSaved) {
  const std::string ws = tmp.file("ws");
  // The long title makes the saved list larger than the 16-byte limit used below.
  const std::vector<TodoItem> list{TodoItem{"1", "a title long enough not to fit", "pending", ""}};
  const auto addOne = [](std::vector<TodoItem>& todos) {
    todos.push_back(TodoItem{"2", "more", "pending", ""});
  };
  EXPECT_TRUE(addMemoryEntry("demo", MemoryEntry{"a", "t", "", "first entry", {}, false}));
  EXPECT_TRUE(addMemoryEntry("demo", MemoryEntry{"b", "t", "", "second entry", {}, false}));
  EXPECT_TRUE(saveTodosToFile(ws, list));
  EXPECT_TRUE(saveSessionTodos("demo", list));
  // Snapshots are taken before the limit so that later comparisons can show nothing changed.
  const std::string memory = tmp.read(sessionRelative("memory.jsonl"));
  const std::string todos = tmp.read("ws/DEZE_TODOS.json");
  {
    test::FileSizeLimit fullDisk(16);  // every write below fails part-way, as on a full disk
    EXPECT_FALSE(addMemoryEntry("demo", MemoryEntry{"c", "t", "", "lost", {}, false}));
    EXPECT_EQ(forgetMemory("demo", "a"), MemoryRemoval::NotSaved);
    // Under the limit, an unknown id still gives NotFound, because nothing needs rewriting.
    EXPECT_EQ(forgetMemory("demo", "none"), MemoryRemoval::NotFound);
    EXPECT_FALSE(saveTodosToFile(ws, list));
    EXPECT_FALSE(saveSessionTodos("demo", list));
    EXPECT_FALSE(updateTodosFile(ws, addOne));
    EXPECT_FALSE(updateSessionTodos("demo", addOne));
  }
  EXPECT_EQ(tmp.read(sessionRelative("memory.jsonl")), memory);
  EXPECT_EQ(tmp.read("ws/DEZE_TODOS.json"), todos);
  // The session list matches the workspace snapshot byte for byte, because the same list was saved
  // in the same format.
  EXPECT_EQ(tmp.read(sessionRelative("todos.json")), todos);
  // Once the limit is lifted, the same updates and the forget succeed again.
  EXPECT_TRUE(updateTodosFile(ws, addOne));
  EXPECT_TRUE(updateSessionTodos("demo", addOne));
  EXPECT_EQ(forgetMemory("demo", "a"), MemoryRemoval::Removed);
}

// With HOME unset, the stores fall back to TMPDIR. There, a .reveruroz folder that all users can
// write to makes every read come back empty, forget give NotFound and addEditRecord give false.
// The files already present stay as they are, and setting mode 0700 makes them readable again.
// This test uses its own TempDir and EnvGuard instead of the fixture.
TEST(SharedStateFolderTest, UntrustedFolderReadsAsEmptyAndIsNotWritten) {
  test::TempDir tmp;
  EnvGuard env;
  env.unset("HOME").set("TMPDIR", tmp.path());
  tmp.write(".reveruroz/sessions/demo/memory.jsonl", "{\"id\":\"planted\"}\n");
  tmp.write(".reveruroz/sessions/demo/edits.jsonl", "{\"file\":\"/planted\"}\n");
  tmp.write(".reveruroz/sessions/demo/todos.json", "[{\"id\":\"planted\"}]");
  ::chmod(tmp.file(".reveruroz").c_str(), 0777);

  EXPECT_TRUE(loadAllMemory("demo").empty());
  EXPECT_TRUE(loadEditHistory("demo", 15).empty());
  std::vector<TodoItem> todos;
  loadSessionTodos("demo", todos);
  EXPECT_TRUE(todos.empty());
  EXPECT_EQ(forgetMemory("demo", "planted"), MemoryRemoval::NotFound);
  EXPECT_FALSE(addEditRecord("demo", EditRecord{"/a", "edit", "", ""}));
  // Unlike addEditRecord, these two writers report the refused folder by throwing
  // filesystem_error.
  EXPECT_THROW(addMemoryEntry("demo", MemoryEntry{"", "", "", "x", {}, false}), fs::filesystem_error);
  EXPECT_THROW(saveSessionTodos("demo", {}), fs::filesystem_error);
  EXPECT_EQ(tmp.read(".reveruroz/sessions/demo/memory.jsonl"), "{\"id\":\"planted\"}\n");
  EXPECT_EQ(tmp.read(".reveruroz/sessions/demo/todos.json"), "[{\"id\":\"planted\"}]");

  ::chmod(tmp.file(".reveruroz").c_str(), 0700);
  // With the folder private again, the memory file written before the chmod reads back as one
  // entry.
  EXPECT_EQ(loadAllMemory("demo").size(), 1u);
}

// ---- TODO lists and project notes ----

const char* kNotesTemplate =
    "# Project Notes\n\n## Architecture\n\n(Describe the overall architecture.)\n\n## Key Decisions\n\n"
    "(Important decisions and rationale.)\n\n## Gotchas\n\n(Common pitfalls, edge cases, things to watch out "
    "for.)\n\n## Setup Instructions\n\n(How to build, run, configure.)\n\n## Integration Notes\n\n(External "
    "systems, APIs, dependencies.)\n\n## Future Work\n\n(Planned improvements, TODOs.)\n\n";

TEST_F(SessionStoreTest, WorkspaceFilesAreCreatedOnceInAMissingWorkspace) {
  const std::string workspace = tmp.file("new/project");
  ensureProjectNotesExist(workspace);
  ensureTodosExist(workspace);
  // Checking both the byte size and the exact text pins down the template.
  EXPECT_EQ(fs::file_size(workspace + "/DEZE_NOTES.md"), 364u);
  EXPECT_EQ(tmp.read("new/project/DEZE_NOTES.md"), kNotesTemplate);
  EXPECT_EQ(tmp.read("new/project/DEZE_TODOS.json"), "[]");

  // After the files are emptied, the second ensure calls leave them empty.
  tmp.write("new/project/DEZE_NOTES.md", "");
  tmp.write("new/project/DEZE_TODOS.json", "");
  ensureProjectNotesExist(workspace);
  ensureTodosExist(workspace);
  EXPECT_EQ(tmp.read("new/project/DEZE_NOTES.md"), "");
  EXPECT_EQ(tmp.read("new/project/DEZE_TODOS.json"), "");
}

TEST_F(SessionStoreTest, AnyEntryAtTheNotesPathCountsAsExisting) {
  fs::create_directories(tmp.file("ws/DEZE_NOTES.md"));
  fs::create_symlink(tmp.file("elsewhere"), tmp.file("ws/DEZE_TODOS.json"));  // dangling
  EXPECT_NO_THROW(ensureProjectNotesExist(tmp.file("ws")));
  EXPECT_NO_THROW(ensureTodosExist(tmp.file("ws")));
  EXPECT_TRUE(fs::is_directory(tmp.file("ws/DEZE_NOTES.md")));
  EXPECT_FALSE(fs::exists(tmp.file("elsewhere")));
}

TEST_F(SessionStoreTest, TodoListFileText) {
  const std::string ws = tmp.path();
  EXPECT_EQ(todosFilePath(ws), ws + "/DEZE_TODOS.json");
  EXPECT_EQ(todosFilePath(ws + "/"), ws + "/DEZE_TODOS.json");
  saveTodosToFile(ws, {});
  EXPECT_EQ(tmp.read("DEZE_TODOS.json"), "[]");
  saveTodosToFile(ws, {TodoItem{"", "Only a title", "", ""}});
  EXPECT_EQ(tmp.read("DEZE_TODOS.json"),
            "[\n  {\n    \"description\": \"\",\n    \"id\": \"\",\n    \"status\": \"\",\n"
            "    \"title\": \"Only a title\"\n  }\n]");
  saveTodosToFile(ws, {TodoItem{"1", "a", "done", "d"}, TodoItem{"2", "b", "pending", ""}});
  EXPECT_EQ(tmp.read("DEZE_TODOS.json"),
            "[\n  {\n    \"description\": \"d\",\n    \"id\": \"1\",\n    \"status\": \"done\",\n"
            "    \"title\": \"a\"\n  },\n  {\n    \"description\": \"\",\n    \"id\": \"2\",\n"
            "    \"status\": \"pending\",\n    \"title\": \"b\"\n  }\n]");
  std::vector<TodoItem> loaded;
  loadTodosFromFile(ws, loaded);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].description, "d");
  EXPECT_EQ(loaded[1].status, "pending");
}

// A missing status reads as "pending". A null status or an element that is not an object stops
// reading at that point, while earlier items are kept. A root object, invalid JSON or a missing
// file all leave the list empty. In every case the "previous" item is cleared.
TEST_F(SessionStoreTest, TodoReaderTable) {
  struct Case {
    const char* label;
    std::optional<std::string> text;  // nullopt: no file
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"missing status reads as pending", R"([{"id":"1","title":"t"}])", {"1"}},
      {"status null ends the list", R"([{"id":"1"},{"id":"2","status":null},{"id":"3"}])", {"1"}},
      {"number ends the list", R"([{"id":"1"},7,{"id":"3"}])", {"1"}},
      {"extra members ignored", R"([{"id":"1","priority":3}])", {"1"}},
      {"root object", R"({"id":"1"})", {}},
      {"not json", "[{\"id\":", {}},
      {"missing file", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(tmp.file("DEZE_TODOS.json"));
    if (c.text) tmp.write("DEZE_TODOS.json", *c.text);
    std::vector<TodoItem> todos{TodoItem{"previous", "", "", ""}};
    loadTodosFromFile(tmp.path(), todos);
    std::vector<std::string> ids;
    for (const TodoItem& item : todos) ids.push_back(item.id);
    EXPECT_EQ(ids, c.ids);
    // The label picks out the one row whose default status is checked.
    if (c.label == std::string("missing status reads as pending")) {
      EXPECT_EQ(todos.at(0).status, "pending");
    }
  }
}

// The session list and the workspace list are separate files, so saving one leaves the other as it
// was.
TEST_F(SessionStoreTest, SessionAndWorkspaceListsAreSeparate) {
  ensureTodosExist(tmp.path());
  saveSessionTodos("demo", {TodoItem{"s1", "session item", "pending", ""}});
  EXPECT_EQ(tmp.read("DEZE_TODOS.json"), "[]");
  saveTodosToFile(tmp.path(), {TodoItem{"w1", "workspace item", "pending", ""}});
  std::vector<TodoItem> todos;
  loadSessionTodos("demo", todos);
  ASSERT_EQ(todos.size(), 1u);
  EXPECT_EQ(todos[0].id, "s1");
  EXPECT_TRUE(fs::exists(sessionDir() + "/todos.json"));
}

// i % 8 == 1 marks ids 1, 9 and 17 as done. Removing them leaves 22 items, and the limit of 20
// then drops the two oldest, 0 and 2. The front is therefore "3" and the back "24".
TEST_F(SessionStoreTest, PruneDropsDoneItemsThenTheOldest) {
  std::vector<TodoItem> todos;
  for (int i = 0; i < 25; ++i)
    todos.push_back(TodoItem{std::to_string(i), "", (i % 8 == 1) ? "done" : "pending", ""});
  pruneDoneTodos(todos, 20);  // 3 done removed, then the 2 oldest of the other 22
  ASSERT_EQ(todos.size(), 20u);
  EXPECT_EQ(todos.front().id, "3");
  EXPECT_EQ(todos.back().id, "24");
  for (const TodoItem& item : todos) EXPECT_NE(item.status, "done");

  // The status check respects case, so "Done" stays and only "done" is removed. A limit of 0 then
  // removes everything left.
  std::vector<TodoItem> mixedCase{TodoItem{"a", "", "Done", ""}, TodoItem{"b", "", "done", ""}};
  pruneDoneTodos(mixedCase, 20);
  ASSERT_EQ(mixedCase.size(), 1u);
  EXPECT_EQ(mixedCase[0].id, "a");
  pruneDoneTodos(mixedCase, 0);
  EXPECT_TRUE(mixedCase.empty());
}

// 8 threads × 5 = 40 read-modify-write updates go to each list. Finding 40 items in both means no
// update overwrote another's.
TEST_F(SessionStoreTest, ConcurrentUpdatesKeepEveryChange) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        updateSessionTodos("demo", [&](std::vector<TodoItem>& list) {
          list.push_back(TodoItem{id, "", "pending", ""});
        });
        updateTodosFile(tmp.path(), [&](std::vector<TodoItem>& list) {
          list.push_back(TodoItem{id, "", "pending", ""});
        });
      }
    });
  for (auto& thread : threads) thread.join();
  std::vector<TodoItem> session, workspace;
  loadSessionTodos("demo", session);
  loadTodosFromFile(tmp.path(), workspace);
  EXPECT_EQ(session.size(), 40u);
  EXPECT_EQ(workspace.size(), 40u);
}

// An exception from the callback passes through, and the file keeps its old text even though the
// callback cleared the list. Invalid UTF-8 in a save throws a nlohmann::json exception and also
// leaves the file unchanged.
TEST_F(SessionStoreTest, FailedUpdateLeavesTheListAsItWas) {
  saveTodosToFile(tmp.path(), {TodoItem{"1", "a", "pending", ""}});
  const std::string before = tmp.read("DEZE_TODOS.json");
  EXPECT_THROW(updateTodosFile(tmp.path(),
                               [](std::vector<TodoItem>& list) {
                                 list.clear();
                                 throw std::runtime_error("bad element");
                               }),
               std::runtime_error);
  EXPECT_THROW(saveTodosToFile(tmp.path(), {TodoItem{"2", "bad \xff", "pending", ""}}),
               nlohmann::json::exception);
  EXPECT_EQ(tmp.read("DEZE_TODOS.json"), before);

  // A write that fails part-way (file size limit) keeps both old lists whole.
  saveSessionTodos("demo", {TodoItem{"s", "b", "pending", ""}});
  const std::string sessionBefore = tmp.read(sessionRelative("todos.json"));
  // 100 items with 100-character titles come to well over the 512-byte limit, so both saves in the
  // child fail part-way.
  std::vector<TodoItem> many(100, TodoItem{"x", std::string(100, 't'), "pending", ""});
  ASSERT_TRUE(runWithFileSizeLimit(512, [&] {
    saveTodosToFile(tmp.path(), many);
    saveSessionTodos("demo", many);
  }));
  // In the parent, both files still hold exactly the text they had before the child ran.
  EXPECT_EQ(tmp.read("DEZE_TODOS.json"), before);
  EXPECT_EQ(tmp.read(sessionRelative("todos.json")), sessionBefore);
}

}  // namespace
}  // namespace deze
