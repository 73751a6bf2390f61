#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "executor/ToolHandlers.h"
#include "executor/ToolExecutor.h"
#include "guard/StateFolderGuard.h"
#include "stores/WorkspaceStores.h"
#include "support/FileSizeLimit.h"
#include "support/IsolatedHome.h"
#include "support/TempDir.h"
#include "tools/ToolRegistry.h"

namespace deze {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The base TempDirTest supplies `tmp`; `env` is declared before `executor`, so the isolated home
// is already in place when the fixture's executor is built.
class KnowledgeToolsTest : public test::TempDirTest {
 protected:
  // The executor is built on a `ws` path that the constructor body only then creates.
  KnowledgeToolsTest() : executor(tmp.file("ws"), Mode::Agent, nullptr) {
    fs::create_directories(tmp.file("ws"));
  }
  // Each call builds a separate executor on the same workspace, so two executors with one session
  // id share that session's files on disk, which the concurrency test relies on.
  ToolExecutor withSession(const std::string& session) {
    ToolExecutor e(tmp.file("ws"), Mode::Agent, nullptr);
    e.sessionId = session;
    return e;
  }
  std::string sessionFolder(const std::string& session) const {
    return tmp.file("home/.reveruroz/sessions/" + session);
  }

  test::IsolatedHome env{tmp.file("home")};
  ToolExecutor executor;
};

TEST_F(KnowledgeToolsTest, ProjectNotesAreCutAtFourKilobytes) {
  const std::string marker = "\n... (truncated)";
  struct Case {
    std::string notes;
    std::string shown;
  };
  // 4096 bytes pass unchanged and 4097 are cut to 4096 plus the marker. With 4094 bytes the
  // two-byte character ends exactly at 4096 and is kept. With 4095 it would cross the limit, so
  // the cut backs off to 4095 rather than keep its first byte. A byte that is no valid sequence
  // comes back as the three bytes shown, and empty notes stay empty.
  const Case cases[] = {
      {std::string(4096, 'n'), std::string(4096, 'n')},
      {std::string(4097, 'n'), std::string(4096, 'n') + marker},
      {std::string(4094, 'n') + "\xC3\xA9", std::string(4094, 'n') + "\xC3\xA9"},
      {std::string(4095, 'n') + "\xC3\xA9", std::string(4095, 'n') + marker},  // no half character
      {"caf\xE9", "caf\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases) {
    tmp.write("ws/DEZE_NOTES.md", c.notes);
    // The dumped string is compared, so key order and escaping must match the handler's output
    // exactly; the size in the failure message tells which case failed.
    EXPECT_EQ(handlers::readProjectNotesTool(executor, json::object()), json({{"project_notes", c.shown}}).dump())
        << c.notes.size();
  }
  fs::remove(tmp.file("ws/DEZE_NOTES.md"));
  // A missing notes file is a normal answer with a placeholder text, not an error.
  EXPECT_EQ(handlers::readProjectNotesTool(executor, json::object()),
            R"~({"project_notes":"(DEZE_NOTES.md not found)"})~");
}

TEST_F(KnowledgeToolsTest, ProjectNotesListTheSessionMemory) {
  // With a session the answer also carries `memory_count` and `session_memory`; without one, as in
  // the previous test, only `project_notes` appears.
  ToolExecutor session = withSession("s1");
  EXPECT_EQ(handlers::readProjectNotesTool(session, json::object()),
            R"~({"memory_count":0,"project_notes":"(DEZE_NOTES.md not found)","session_memory":[]})~");

  // Entries are written straight to the store, bypassing the tool, and come back in insertion
  // order with their id, category, content, tags and pinned flag; the timestamp is left out of
  // this listing.
  addMemoryEntry("s1", {"aaaaaaaaaaaa", "2026-01-01T00:00:00Z", "decision", "use fmt", {"style"}, true});
  addMemoryEntry("s1", {"bbbbbbbbbbbb", "2026-01-02T00:00:00Z", "custom", "second", {}, false});
  tmp.write("ws/DEZE_NOTES.md", "# Notes");
  EXPECT_EQ(
      handlers::readProjectNotesTool(session, json::object()),
      R"~({"memory_count":2,"project_notes":"# Notes","session_memory":[)~"
      R"~({"category":"decision","content":"use fmt","id":"aaaaaaaaaaaa","pinned":true,"tags":["style"]},)~"
      R"~({"category":"custom","content":"second","id":"bbbbbbbbbbbb","pinned":false,"tags":[]}]})~");
}

TEST_F(KnowledgeToolsTest, MemoryToolsNeedASession) {
  const char* noSession = R"~({"error": "No session - memory requires --session flag"})~";
  ToolExecutor refused = withSession("..");  // a refused name is no session either
  for (ToolExecutor* e : {&executor, &refused}) {
    // The content check runs before the session check, so a call with no content reports that
    // first even without a session.
    EXPECT_EQ(handlers::addMemoryTool(*e, json::object()), R"~({"error": "content required"})~");
    EXPECT_EQ(handlers::addMemoryTool(*e, {{"content", "x"}}), noSession);
    EXPECT_EQ(handlers::searchMemoryTool(*e, json::object()), noSession);
    EXPECT_EQ(handlers::forgetMemoryTool(*e, json::object()), noSession);
    // forget reports the missing session even when an id is given, and also when it is not, so its
    // session check comes first.
    EXPECT_EQ(handlers::forgetMemoryTool(*e, {{"id", "abc"}}), noSession);
  }
  // No refused call may create the sessions folder.
  EXPECT_FALSE(fs::exists(tmp.file("home/.reveruroz/sessions")));
}

TEST_F(KnowledgeToolsTest, AddSearchAndForgetMemory) {
  ToolExecutor session = withSession("s1");
  // Non-string tags are dropped (the 3 vanishes), the category defaults to `custom`, and the id is
  // reported only as `(auto)`.
  EXPECT_EQ(handlers::addMemoryTool(session, {{"content", "prefers tabs"}, {"tags", {"style", 3, "Editor"}}}),
            R"~({"category":"custom","id":"(auto)","status":"ok"})~");
  EXPECT_EQ(
      handlers::addMemoryTool(session, {{"content", "ship on friday"}, {"category", "plan"}, {"pinned", true}}),
      R"~({"category":"plan","id":"(auto)","status":"ok"})~");
  // An empty category falls back to `custom`, and tags that are not a list are stored as an empty
  // list.
  EXPECT_EQ(handlers::addMemoryTool(session, {{"content", "x"}, {"category", ""}, {"tags", "not-a-list"}}),
            R"~({"category":"custom","id":"(auto)","status":"ok"})~");

  const json all = json::parse(handlers::searchMemoryTool(session, json::object()));
  ASSERT_EQ(all["count"], 3u);
  const json& first = all["results"][0];
  // Generated ids are twelve lowercase hex digits; timestamps are UTC to the second with a
  // trailing Z.
  EXPECT_TRUE(std::regex_match(first["id"].get<std::string>(), std::regex("[0-9a-f]{12}"))) << first;
  EXPECT_TRUE(
      std::regex_match(first["ts"].get<std::string>(), std::regex(R"~(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)~")));
  EXPECT_EQ(first, json({{"category", "custom"},
                         {"content", "prefers tabs"},
                         {"id", first["id"]},
                         {"pinned", false},
                         {"tags", {"style", "Editor"}},
                         {"ts", first["ts"]}}));
  EXPECT_EQ(all["results"][1]["pinned"], true);
  EXPECT_EQ(all["results"][2]["tags"], json::array());

  // The category filter matches exactly. The query matches without regard to case and also
  // searches tags: `EDITOR` finds the entry tagged `Editor`, whose content lacks the word. Two
  // filters must both match, so `friday` under `custom` finds nothing.
  const std::pair<json, std::vector<std::string>> searches[] = {
      {{{"category", "plan"}}, {"ship on friday"}},
      {{{"query", "EDITOR"}}, {"prefers tabs"}},
      {{{"query", "friday"}, {"category", "custom"}}, {}},
  };
  for (const auto& [arguments, contents] : searches) {
    const json found = json::parse(handlers::searchMemoryTool(session, arguments));
    std::vector<std::string> got;
    for (const auto& entry : found["results"]) got.push_back(entry["content"]);
    EXPECT_EQ(got, contents) << arguments;
    EXPECT_EQ(found["count"], contents.size());
  }

  const std::string id = first["id"];
  EXPECT_EQ(handlers::forgetMemoryTool(session, json::object()), R"~({"error": "id required"})~");
  // An unknown id answers `not_found`, and so does a second forget of an id already removed.
  EXPECT_EQ(handlers::forgetMemoryTool(session, {{"id", "000000000000"}}), R"~({"status":"not_found"})~");
  EXPECT_EQ(handlers::forgetMemoryTool(session, {{"id", id}}), R"~({"status":"ok"})~");
  EXPECT_EQ(handlers::forgetMemoryTool(session, {{"id", id}}), R"~({"status":"not_found"})~");
  EXPECT_EQ(json::parse(handlers::searchMemoryTool(session, json::object()))["count"], 2u);
}

json todo(const std::string& id, const std::string& status, const std::string& title = "t") {
  return {{"id", id}, {"title", title}, {"status", status}};
}

// Returns the ids of a readTodos answer in list order.
std::vector<std::string> todoIds(const std::string& answer) {
  std::vector<std::string> ids;
  const json parsed = json::parse(answer);
  for (const auto& item : parsed["todos"]) ids.push_back(item["id"]);
  return ids;
}

TEST_F(KnowledgeToolsTest, TodosWithoutSessionUseTheWorkspaceList) {
  EXPECT_EQ(handlers::readTodosTool(executor, json::object()), R"~({"todos":[]})~");
  EXPECT_EQ(
      handlers::createUpdateTodoTool(
          executor,
          {{"todos", {{{"id", "1"}, {"title", "write"}, {"status", "pending"}, {"description", "d"}}}}}),
      R"~({"count":1,"status":"ok"})~");
  EXPECT_EQ(handlers::readTodosTool(executor, json::object()),
            R"~({"todos":[{"description":"d","id":"1","status":"pending","title":"write"}]})~");
  // Without a session the list is the workspace file, and nothing is written under the home.
  EXPECT_TRUE(fs::exists(tmp.file("ws/DEZE_TODOS.json")));
  EXPECT_FALSE(fs::exists(tmp.file("home/.reveruroz")));

  // A session without its own list reads empty, whatever the workspace list holds.
  ToolExecutor session = withSession("s1");
  EXPECT_EQ(handlers::readTodosTool(session, json::object()), R"~({"todos":[]})~");
  EXPECT_EQ(handlers::createUpdateTodoTool(session, {{"todos", {todo("9", "pending")}}}),
            R"~({"count":1,"status":"ok"})~");
  EXPECT_TRUE(fs::exists(sessionFolder("s1") + "/todos.json"));
  // Writing the session list leaves the workspace list as it was.
  EXPECT_EQ(todoIds(handlers::readTodosTool(executor, json::object())), std::vector<std::string>{"1"});
}

TEST_F(KnowledgeToolsTest, CreateUpdateTodoUpserts) {
  ToolExecutor session = withSession("s1");
  // Starts the session list as a, b, c, all pending.
  handlers::createUpdateTodoTool(session,
                             {{"todos", {todo("a", "pending"), todo("b", "pending"), todo("c", "pending")}}});

  // Updates keep their place, new items are appended, done items leave the list.
  EXPECT_EQ(
      handlers::createUpdateTodoTool(
          session, {{"todos", {todo("b", "in_progress", "B"), todo("d", "pending"), todo("c", "done")}}}),
      R"~({"count":3,"status":"ok"})~");
  // a keeps first place, b is updated in place with its new title, d is appended and c, now done,
  // is dropped: three items. A missing description reads back as an empty string.
  EXPECT_EQ(handlers::readTodosTool(session, json::object()),
            R"~({"todos":[{"description":"","id":"a","status":"pending","title":"t"},)~"
            R"~({"description":"","id":"b","status":"in_progress","title":"B"},)~"
            R"~({"description":"","id":"d","status":"pending","title":"t"}]})~");

  // Incomplete elements are passed over; a repeated id in one call ends as its last version.
  EXPECT_EQ(handlers::createUpdateTodoTool(session,
                                       {{"todos",
                                         {json{{"id", "x"}, {"title", "no status"}}, "text", 5,
                                          todo("e", "pending", "first"), todo("e", "pending", "second")}}}),
            R"~({"count":4,"status":"ok"})~");
  // Of the five elements, the object without status, the string and the number are skipped, and
  // the two `e` collapse into one, so the count is 4 (a, b, d, e).
  const json items = json::parse(handlers::readTodosTool(session, json::object()))["todos"];
  EXPECT_EQ(items.back()["title"], "second");

  // Twenty-five open items keep the last twenty.
  json many = json::array();
  for (int i = 0; i < 25; ++i) many.push_back(todo("n" + std::to_string(i), "pending"));
  // The file is removed so that only the 25 new items count; 25 minus 20 leaves n5 first.
  std::filesystem::remove(sessionFolder("s1") + "/todos.json");
  EXPECT_EQ(handlers::createUpdateTodoTool(session, {{"todos", many}}), R"~({"count":20,"status":"ok"})~");
  EXPECT_EQ(todoIds(handlers::readTodosTool(session, json::object())).front(), "n5");
}

TEST_F(KnowledgeToolsTest, CreateUpdateTodoRefusals) {
  const json refusals[] = {json::object(),
                           {{"todos", "a"}},
                           {{"todos", {{"id", "1"}}}},
                           {{"todo", json::array()}},
                           json::array({json::array()})};
  for (const auto& arguments : refusals) {
    EXPECT_EQ(handlers::createUpdateTodoTool(executor, arguments), R"~({"error": "todos array required"})~")
        << arguments;
  }
  // A value of the wrong type stops the call before anything is saved.
  handlers::createUpdateTodoTool(executor, {{"todos", {todo("keep", "pending")}}});
  // A number as id or as description makes the handler throw a json::exception. The valid `new`
  // element before it must not be saved either, so only `keep` remains.
  const json wrongTypes[] = {
      {{"id", 1}, {"title", "t"}, {"status", "pending"}},
      {{"id", "2"}, {"title", "t"}, {"status", "pending"}, {"description", 7}},
  };
  for (const auto& element : wrongTypes) {
    EXPECT_THROW(handlers::createUpdateTodoTool(executor, {{"todos", {todo("new", "pending"), element}}}),
                 json::exception);
  }
  EXPECT_EQ(todoIds(handlers::readTodosTool(executor, json::object())), std::vector<std::string>{"keep"});
}

TEST_F(KnowledgeToolsTest, ConcurrentTodoUpdatesKeepEveryChange) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // Each thread adds eight distinct ids to one shared session; all 16 must survive, so no
    // thread's read-modify-write may overwrite another's.
    threads.emplace_back([this, t] {
      ToolExecutor session = withSession("shared");
      for (int i = 0; i < 8; ++i) {
        handlers::createUpdateTodoTool(
            session, {{"todos", {todo(std::to_string(t) + "-" + std::to_string(i), "pending")}}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ToolExecutor session = withSession("shared");
  EXPECT_EQ(todoIds(handlers::readTodosTool(session, json::object())).size(), 16u);
}

TEST_F(KnowledgeToolsTest, WritesThatFailAreAnsweredAsErrors) {
  ToolExecutor session = withSession("s1");
  const json todo = {{"id", "t1"}, {"title", "first"}, {"status", "pending"}};
  ASSERT_EQ(json::parse(handlers::addMemoryTool(session, {{"content", "kept"}}))["status"], "ok");
  ASSERT_EQ(json::parse(handlers::addMemoryTool(session, {{"content", "also kept"}}))["status"], "ok");
  const std::string id =
      json::parse(handlers::searchMemoryTool(session, {{"query", "also"}}))["results"][0]["id"];
  for (ToolExecutor* e : {&session, &executor})
    ASSERT_EQ(json::parse(handlers::createUpdateTodoTool(*e, {{"todos", {todo}}}))["status"], "ok");
  const std::string memoryBefore = tmp.read("home/.reveruroz/sessions/s1/memory.jsonl");
  const std::string todosBefore = handlers::readTodosTool(session, json::object());
  const std::string workspaceTodosBefore = handlers::readTodosTool(executor, json::object());

  const json bigger = {{"id", "t2"}, {"title", std::string(400, 't')}, {"status", "pending"}};
  {
    // Room for no more than a few bytes per file: every store write fails as on a full disk.
    test::FileSizeLimit fullDisk(16);
    // While the size limit holds, each write to a store fails, and each tool answers with its own
    // error and saves nothing.
    EXPECT_EQ(handlers::addMemoryTool(session, {{"content", "lost"}}),
              R"({"error": "Could not write the session memory: the entry was not saved"})");
    EXPECT_EQ(handlers::forgetMemoryTool(session, {{"id", id}}),
              R"({"error": "Could not rewrite the session memory: the entry was not forgotten"})");
    for (ToolExecutor* e : {&session, &executor})
      EXPECT_EQ(handlers::createUpdateTodoTool(*e, {{"todos", {bigger}}}),
                R"({"error": "Could not save the TODO list: it was not changed"})");
  }
  EXPECT_EQ(tmp.read("home/.reveruroz/sessions/s1/memory.jsonl"), memoryBefore);
  EXPECT_EQ(handlers::readTodosTool(session, json::object()), todosBefore);
  EXPECT_EQ(handlers::readTodosTool(executor, json::object()), workspaceTodosBefore);
  // Once the limit is lifted the entry that the failed forget targeted is still there and can be
  // removed.
  EXPECT_EQ(json::parse(handlers::forgetMemoryTool(session, {{"id", id}}))["status"], "ok");
}

TEST_F(KnowledgeToolsTest, AskUser) {
  // A missing question is reported before the missing callback is.
  EXPECT_EQ(handlers::askUserTool(executor, json::object()), R"~({"error": "question required"})~");
  EXPECT_EQ(handlers::askUserTool(executor, {{"question", "Which one?"}}),
            R"~({"error": "ask_user not configured - no UI callback"})~");
  std::string asked;
  executor.askUser = [&](const std::string& question) {
    asked = question;
    return std::string("the second");
  };
  // The callback receives the question unchanged, and its return value becomes `answer`.
  EXPECT_EQ(handlers::askUserTool(executor, {{"question", "Which one?"}}), R"~({"answer":"the second"})~");
  EXPECT_EQ(asked, "Which one?");
}

TEST_F(KnowledgeToolsTest, ThroughTheExecutor) {
  // Registers the tools so that execute can find them; which tools are available depends on the
  // executor's mode.
  ToolRegistry::registerAll();
  executor.mode = Mode::Question;
  // In Question mode `read_todos` is unknown while `read_project_notes` works; an empty argument
  // string is taken as no arguments.
  EXPECT_EQ(executor.execute("read_todos", ""), R"~({"error": "Unknown tool: read_todos"})~");
  EXPECT_EQ(executor.execute("read_project_notes", ""), R"~({"project_notes":"(DEZE_NOTES.md not found)"})~");
  executor.mode = Mode::Plan;
  EXPECT_EQ(executor.execute("read_todos", ""), R"~({"todos":[]})~");
  // A wrong type inside an accepted element becomes the executor's exception answer.
  const json answer = json::parse(
      executor.execute("create_update_todo", R"~({"todos":[{"id":1,"title":"t","status":"pending"}]})~"));
  // execute catches the handler's exception and puts the library's type error message into
  // `error`.
  EXPECT_NE(answer["error"].get<std::string>().find("type must be string"), std::string::npos) << answer;
}

// The notes and the TODO list are workspace files that a cloned repository can ship as
// links into the program's own folder: a link, another name of a file there, or a plain
// file that a workspace process swaps for such a link between the guard's look at the
// name and its walk (or after the walk, before the file is opened). None is read, none
// is copied into the workspace, and the tool answers with the file tools' refusal.
class WorkspaceFileLinkTest : public KnowledgeToolsTest {
 protected:
  void SetUp() override {
    // The files the planted links aim at: a config with a stored key and another session's list,
    // whose texts the tests search the answers for.
    tmp.write("home/.reveruroz/config.json", R"({"api_key":"xai-stored-key"})");
    tmp.write("home/.reveruroz/sessions/other/todos.json",
              R"([{"id":"o1","title":"another session's item","status":"pending"}])");
  }
  void TearDown() override { StateFolderGuard::setResolveHook(nullptr); }

  enum class Form { Symlink, HardLink, SwappedBeforeWalk, SwappedAfterWalk };

  // Makes `name` of the workspace lead to `target` in the given form.
  void plant(const std::string& name, const std::string& target, Form form) {
    // Any earlier entry is removed and the previous hook cleared first, so one plant's swap never
    // fires during the next.
    const std::string path = tmp.file("ws/" + name);
    std::error_code ignored;
    fs::remove(path, ignored);
    StateFolderGuard::setResolveHook(nullptr);
    switch (form) {
      case Form::Symlink: fs::create_symlink(target, path); return;
      case Form::HardLink: ASSERT_EQ(::link(target.c_str(), path.c_str()), 0) << std::strerror(errno); return;
      case Form::SwappedBeforeWalk:
      case Form::SwappedAfterWalk: break;
    }
    // For the swapped forms the name starts as a plain decoy file, and `ws/swap` is a link to the
    // target. At the first resolve of the name at the chosen seam the hook exchanges the two, so
    // the guard looks at a plain file and later meets the link.
    tmp.write("ws/" + name, name == "DEZE_NOTES.md" ? "decoy notes" : "[]");
    fs::remove(tmp.file("ws/swap"), ignored);
    fs::create_symlink(target, tmp.file("ws/swap"));
    const auto seam = form == Form::SwappedBeforeWalk ? StateFolderGuard::Seam::BeforeWalk
                                                      : StateFolderGuard::Seam::AfterWalk;
    StateFolderGuard::setResolveHook(
        [this, name, path, seam](StateFolderGuard::Seam at, const std::string& resolved) {
          // Only a resolve whose path ends in the planted name triggers the swap, and only once
          // per plant.
          if (at != seam || swapped || !resolved.ends_with(name)) return;
          swapped = true;
          ASSERT_EQ(
              ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, tmp.file("ws/swap").c_str(), RENAME_EXCHANGE), 0)
              << std::strerror(errno);
        });
    // The flag is reset after the hook is set; the hook reads it through `this`.
    swapped = false;
  }

  static const char* label(Form form) {
    switch (form) {
      case Form::Symlink: return "a symlink";
      case Form::HardLink: return "a hard link";
      case Form::SwappedBeforeWalk: return "swapped for a link before the walk";
      case Form::SwappedAfterWalk: return "swapped for a link after the walk";
    }
    return "";
  }

  // An answer is a refusal only if it begins with the file tools' refusal prefix.
  static bool isRefusal(const std::string& answer) { return answer.rfind(R"({"error": "Refused: )", 0) == 0; }

  bool swapped = false;
};

TEST_F(WorkspaceFileLinkTest, NotesAndTodosLeadingIntoTheProgramsFolderAreRefused) {
  const std::string key = tmp.file("home/.reveruroz/config.json");
  const std::string otherTodos = tmp.file("home/.reveruroz/sessions/other/todos.json");
  const std::string keyBefore = tmp.read("home/.reveruroz/config.json");
  const std::string todosBefore = tmp.read("home/.reveruroz/sessions/other/todos.json");
  const json todo = {{"id", "t1"}, {"title", "mine"}, {"status", "pending"}};
  for (const Form form : {Form::Symlink, Form::HardLink, Form::SwappedBeforeWalk, Form::SwappedAfterWalk}) {
    SCOPED_TRACE(label(form));
    plant("DEZE_NOTES.md", key, form);
    const std::string notes = handlers::readProjectNotesTool(executor, json::object());
    EXPECT_TRUE(isRefusal(notes)) << notes;
    EXPECT_EQ(notes.find("xai-stored-key"), std::string::npos) << notes;

    plant("DEZE_TODOS.json", otherTodos, form);
    const std::string read = handlers::readTodosTool(executor, json::object());
    EXPECT_TRUE(isRefusal(read)) << read;
    EXPECT_EQ(read.find("another session"), std::string::npos) << read;

    // Planted again because the read may have used up the swap, leaving the name in another state.
    plant("DEZE_TODOS.json", otherTodos, form);
    const std::string update = handlers::createUpdateTodoTool(executor, {{"todos", {todo}}});
    EXPECT_TRUE(isRefusal(update)) << update;
    struct stat entry {};
    ASSERT_EQ(::lstat(tmp.file("ws/DEZE_TODOS.json").c_str(), &entry), 0);
    // A symlink is not a regular file and a hard link has two links. A plain file with one link
    // therefore means that the update replaced the link with a copy.
    EXPECT_FALSE(S_ISREG(entry.st_mode) && entry.st_nlink == 1) << "the list was copied into the workspace";
    // Neither target may be changed through the link.
    EXPECT_EQ(tmp.read("home/.reveruroz/config.json"), keyBefore);
    EXPECT_EQ(tmp.read("home/.reveruroz/sessions/other/todos.json"), todosBefore);
  }
}

// A link to a file of the workspace's own is read as before.
TEST_F(WorkspaceFileLinkTest, LinksWithinTheWorkspaceStillWork) {
  // A relative link resolves against `ws`, so its target stays inside the workspace and is read
  // like a plain file.
  tmp.write("ws/docs/notes.md", "linked notes");
  fs::create_symlink("docs/notes.md", tmp.file("ws/DEZE_NOTES.md"));
  EXPECT_EQ(handlers::readProjectNotesTool(executor, json::object()), R"({"project_notes":"linked notes"})");
  tmp.write("ws/docs/todos.json", R"([{"id":"d1","title":"docs item","status":"pending"}])");
  fs::create_symlink("docs/todos.json", tmp.file("ws/DEZE_TODOS.json"));
  EXPECT_EQ(json::parse(handlers::readTodosTool(executor, json::object()))["todos"][0]["id"], "d1");
}

}  // namespace
}  // namespace deze
