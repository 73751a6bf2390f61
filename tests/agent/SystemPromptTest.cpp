#include "agent/SystemPrompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "guard/StateFolderGuard.h"
#include "records/Records.h"
#include "stores/WorkspaceStores.h"
#include "support/IsolatedHome.h"
#include "support/TempDir.h"

namespace deze {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Byte length of the introduction up to and including "- Workspace: ". Together with kBodyBytes
// and the path length it gives the whole prompt size when no snapshot section is present, so any
// edit to the fixed texts must update both counts.
constexpr std::size_t kIntroductionBytes = 196;
constexpr std::size_t kBodyBytes = 5318;
const std::string kNotesOpen = "\n\n## Project Notes (DEZE_NOTES.md)\n```\n";
const std::string kTodosOpen = "\n## Active TODOs\n```json\n";
const std::string kFenceEnd = "\n```\n";
// Appended directly after the last kept byte of a cut body, with no fence in between.
const std::string kTruncated = "\n... (truncated)";

class SystemPromptTest : public test::TempDirTest {
 protected:
  // TMPDIR is unset so the results do not depend on the runner's environment. The workspace folder
  // must exist before any test writes into it.
  void SetUp() override {
    env.unset("TMPDIR");
    fs::create_directories(workspace());
  }
  std::string workspace() const { return tmp.file("ws"); }
  void writeWorkspace(const std::string& name, const std::string& content) const {
    tmp.write("ws/" + name, content);
  }
  // An empty session name makes the snapshot read only the workspace files.
  std::string snapshot(const std::string& session = "") const {
    return loadContextSnapshot(workspace(), session);
  }

  // Built after the base class has set up tmp, so the isolated home is tmp/home. The store-error
  // test and the program-folder test write into that home directly.
  test::IsolatedHome env{tmp.file("home")};
};

TEST_F(SystemPromptTest, FixedTextsFrameTheWorkspaceAndNameTheCatalogue) {
  const std::string prompt = buildSystemPromptText(workspace(), "");
  ASSERT_EQ(prompt.size(), kIntroductionBytes + workspace().size() + kBodyBytes) << "no snapshot expected";
  EXPECT_TRUE(prompt.starts_with("You are Deze"));
  EXPECT_TRUE(prompt.substr(0, kIntroductionBytes).ends_with(".\n\n## Environment\n- Workspace: "));
  // The path is followed by a single newline, unquoted and unescaped.
  EXPECT_EQ(prompt.substr(kIntroductionBytes, workspace().size() + 1), workspace() + "\n");
  EXPECT_TRUE(prompt.ends_with("\n"));

  for (const char* heading :
       {"## Environment", "## Tools", "## How to behave", "## Making code changes", "## Thinking",
        "## Safety", "## Memory & todo management", "## When you're done"}) {
    // Each heading must stand on its own line, not merely appear inside other text.
    EXPECT_NE(prompt.find(std::string("\n") + heading + "\n"), std::string::npos) << heading;
  }
  const std::vector<std::string> catalogue = {
      "read_file",      "search_files", "list_directory",     "glob_files",     "read_url",
      "web_search",     "x_search",     "edit_file",          "write_file",     "undo_edit",
      "run_shell",      "run_tests",    "read_project_notes", "add_memory",     "search_memory",
      "forget_memory",  "read_todos",   "create_update_todo", "generate_image", "edit_image",
      "generate_video", "ask_user"};
  // Strictly increasing positions check that the tools appear in exactly this order. Only the
  // first occurrence of each name is found.
  std::size_t previous = 0;
  for (const auto& tool : catalogue) {
    std::size_t at = prompt.find("- `" + tool + "` -- ");
    ASSERT_NE(at, std::string::npos) << tool;
    EXPECT_GT(at, previous) << tool << " out of catalogue order";
    previous = at;
  }
  // Names that must not be offered anywhere in the prompt, including any custom tool prefix.
  for (const char* absent : {"relay_to_node", "edit_video", "extend_video", "custom_"}) {
    EXPECT_EQ(prompt.find(absent), std::string::npos) << absent;
  }
  // ThoughtSplitter splits streamed output on this same tag.
  EXPECT_NE(prompt.find("<thought>"), std::string::npos);
}

TEST_F(SystemPromptTest, NotesFileSizesAndBytes) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    const char* label;
    std::string content;
    std::string shown;  // "" means no section
  };
  // The notes limit is 4096 bytes, and a cut inside a multibyte character moves back to that
  // character's start. For example, 4094 'n' plus a three-byte euro sign is 4097 bytes; the cut at
  // 4096 lands inside the sign, so only the 4094 bytes are kept. Each invalid byte becomes one
  // U+FFFD.
  const std::vector<Case> cases = {
      {"exactly the limit is shown whole", std::string(4096, 'n'), std::string(4096, 'n')},
      {"one byte more is cut", std::string(4097, 'n'), std::string(4096, 'n') + kTruncated},
      {"a cut inside a character moves back", std::string(4094, 'n') + euro,
       std::string(4094, 'n') + kTruncated},
      {"invalid bytes are replaced", "ok \xFF\xFE end", "ok \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"an empty file shows nothing", "", ""},
  };
  // The same file is overwritten for each case, so no case depends on an earlier one.
  for (const auto& c : cases) {
    writeWorkspace("DEZE_NOTES.md", c.content);
    const std::string expected = c.shown.empty() ? "" : kNotesOpen + c.shown + kFenceEnd;
    EXPECT_EQ(snapshot(), expected) << c.label;
  }
  fs::remove(workspace() + "/DEZE_NOTES.md");
  EXPECT_EQ(snapshot(), "") << "missing notes";
}

TEST_F(SystemPromptTest, NotesThatAreNotAPlainWorkspaceFileAreSkipped) {
  const std::string notes = workspace() + "/DEZE_NOTES.md";
  ASSERT_EQ(::mkfifo(notes.c_str(), 0600), 0);  // nobody writes: a blocking read would hang
  EXPECT_EQ(snapshot(), "");
  fs::remove(notes);

  // A directory, and a symlink to a file outside the workspace, are both skipped. A relative
  // symlink that resolves inside the workspace is followed and quoted.
  fs::create_directory(notes);
  EXPECT_EQ(snapshot(), "");
  fs::remove(notes);

  // secret.txt sits one level above ws, so the link leaves the workspace.
  tmp.write("secret.txt", "outside secret");
  fs::create_symlink(tmp.file("secret.txt"), notes);
  EXPECT_EQ(snapshot(), "");
  fs::remove(notes);

  writeWorkspace("docs/notes.md", "inside notes");
  // The relative target resolves against the link's own folder, ws, and reaches ws/docs/notes.md.
  fs::create_symlink("docs/notes.md", notes);
  EXPECT_EQ(snapshot(), kNotesOpen + "inside notes" + kFenceEnd);
}

TEST_F(SystemPromptTest, WorkspaceTodoFileWithoutSession) {
  const std::string long8192 = "[" + std::string(9000, ' ') + "]";
  struct Case {
    const char* label;
    std::string content;
    std::string shown;  // "" means no section
  };
  // A valid array has its done items removed, and the rest is re-serialised with two-space indent
  // and keys in alphabetical order. Any other shape is shown byte for byte as read: a non-object
  // element, a status that is not text, a non-array, or non-JSON. A list with nothing left open
  // gives no section.
  const std::vector<Case> cases = {
      {"empty list", "[]", ""},
      {"all done", R"([{"id":"1","status":"done"}])", ""},
      {"done and pending keep every member of the open item",
       R"([{"id":"1","status":"done","title":"a"},{"title":"b","id":"2","status":"pending","extra":{"x":1}}])",
       "[\n  {\n    \"extra\": {\n      \"x\": 1\n    },\n    \"id\": \"2\",\n    \"status\": \"pending\",\n"
       "    \"title\": \"b\"\n  }\n]"},
      {"an item without status stays", R"([{"id":"3"}])", "[\n  {\n    \"id\": \"3\"\n  }\n]"},
      {"an element that is a text is shown unchanged", R"([{"status":"done"},"loose"])",
       R"([{"status":"done"},"loose"])"},
      {"a status that is not text is shown unchanged", R"([{"status":1}])", R"([{"status":1}])"},
      {"not JSON is shown unchanged", "not json", "not json"},
      {"an object is shown unchanged", R"({"status":"done"})", R"({"status":"done"})"},
      {"over 8192 bytes is shown as read", long8192, long8192.substr(0, 8192) + kTruncated},
  };
  for (const auto& c : cases) {
    writeWorkspace("DEZE_TODOS.json", c.content);
    const std::string expected = c.shown.empty() ? "" : kTodosOpen + c.shown + kFenceEnd;
    EXPECT_EQ(snapshot(), expected) << c.label;
  }
}

TEST_F(SystemPromptTest, SessionSectionsInOrderAndWorkspaceTodosIgnored) {
  const std::string session = "s1";
  writeWorkspace("DEZE_NOTES.md", "notes");
  writeWorkspace("DEZE_TODOS.json", R"([{"id":"w","status":"pending"}])");
  saveSessionTodos(session, {{"1", "first", "pending", "hidden description"},
                             {"2", "second", "done", ""},
                             {"3", "third", "in_progress", ""}});
  addMemoryEntry(session, {"a1", "t", "decision", "use fmt", {}, false});
  addMemoryEntry(session, {"a2", "t", "gotcha", "tests run in parallel", {}, true});
  addEditRecord(session, {"src/a.c", "edit", "t", "fix bound"});
  addEditRecord(session, {"src/b.c", "create", "t", ""});

  const std::string expected =
      kNotesOpen + "notes" + kFenceEnd + kTodosOpen +
      "[\n  {\n    \"id\": \"1\",\n    \"status\": \"pending\",\n    \"title\": \"first\"\n  },\n"
      "  {\n    \"id\": \"3\",\n    \"status\": \"in_progress\",\n    \"title\": \"third\"\n  }\n]" +
      kFenceEnd +
      "\n## Session Memory\n- [gotcha] tests run in parallel (pinned)\n- [decision] use fmt\n"
      "\n## Recent File Edits\n- edit src/a.c (fix bound)\n- create src/b.c\n";
  EXPECT_EQ(snapshot(session), expected);
  // A session with no stored data adds nothing beyond the workspace notes.
  EXPECT_EQ(snapshot("other-session"), kNotesOpen + "notes" + kFenceEnd)
      << "an empty session shows no sections";
}

TEST_F(SystemPromptTest, SessionListsAreBounded) {
  const std::string session = "big";
  std::vector<TodoItem> todos;
  for (int i = 1; i <= 25; ++i) todos.push_back({"t" + std::to_string(i), "item", "pending", ""});
  todos.push_back({"d", "finished", "done", ""});
  saveSessionTodos(session, todos);
  // All three pinned entries come first, in insertion order. Then up to 15 unpinned entries
  // follow, newest first: 23, 22, 21, then 19 down to 11, then 9, 8 and 7. Entries 6 down to 1 are
  // dropped.
  for (int i = 1; i <= 23; ++i) {
    bool pinned = i == 2 || i == 10 || i == 20;
    addMemoryEntry(session, {"m" + std::to_string(i), "t", "c", "entry " + std::to_string(i), {}, pinned});
  }
  // Of 20 edits, only the newest 15 (f6 to f20) are shown, oldest first.
  for (int i = 1; i <= 20; ++i) addEditRecord(session, {"f" + std::to_string(i), "edit", "t", ""});

  const std::string text = snapshot(session);
  const json shownTodos =
      json::parse(text.substr(kTodosOpen.size(), text.find(kFenceEnd) - kTodosOpen.size()));
  ASSERT_EQ(shownTodos.size(), 20u);
  EXPECT_EQ(shownTodos.front()["id"], "t6");
  EXPECT_EQ(shownTodos.back()["id"], "t25");

  std::string memory = text.substr(text.find("\n## Session Memory\n"));
  memory = memory.substr(0, memory.find("\n## Recent File Edits\n"));
  std::string expectedMemory =
      "\n## Session Memory\n- [c] entry 2 (pinned)\n- [c] entry 10 (pinned)\n"
      "- [c] entry 20 (pinned)\n";
  int shownUnpinned = 0;
  for (int i = 23; i >= 1 && shownUnpinned < 15; --i) {
    if (i == 2 || i == 10 || i == 20) continue;
    expectedMemory += "- [c] entry " + std::to_string(i) + "\n";
    ++shownUnpinned;
  }
  EXPECT_EQ(memory, expectedMemory);

  std::string edits = text.substr(text.find("\n## Recent File Edits\n"));
  EXPECT_TRUE(edits.starts_with("\n## Recent File Edits\n- edit f6\n")) << edits;
  EXPECT_TRUE(edits.ends_with("- edit f20\n"));
  // The heading contributes two newlines (its leading one and its own), plus one per shown edit.
  EXPECT_EQ(std::count(edits.begin(), edits.end(), '\n'), 2 + 15);
}

TEST_F(SystemPromptTest, AllDoneSessionTodosGiveNoSection) {
  saveSessionTodos("done-only", {{"1", "a", "done", ""}, {"2", "b", "done", ""}});
  EXPECT_EQ(snapshot("done-only"), "");
}

TEST_F(SystemPromptTest, StoreErrorsLeaveTheirSectionsOut) {
  // A session folder that is a link to itself makes every session store throw.
  const std::string sessions = tmp.file("home/.reveruroz/sessions");
  fs::create_directories(sessions);
  // The link points to itself, so resolving anything below it fails. The builder must swallow that
  // failure and still emit the workspace notes.
  fs::create_symlink("loop", sessions + "/loop");
  writeWorkspace("DEZE_NOTES.md", "still here");
  std::string prompt;
  EXPECT_NO_THROW(prompt = buildSystemPromptText(workspace(), "loop"));
  EXPECT_TRUE(prompt.ends_with(kNotesOpen + "still here" + kFenceEnd));
}

TEST_F(SystemPromptTest, InvalidBytesInTheWorkspacePathAreReplaced) {
  // The lone lead byte before "(" is replaced by U+FFFD while "(" survives. The path does not need
  // to exist.
  const std::string prompt = buildSystemPromptText("/no/such/\xC3(dir", "");
  EXPECT_NE(prompt.find("- Workspace: /no/such/\xEF\xBF\xBD(dir\n"), std::string::npos);
}

// The snapshot quotes workspace files in every request: neither a link nor another name
// of a file of the program's own folder, nor a plain file swapped for such a link while
// it is opened, brings any of it along.
TEST_F(SystemPromptTest, WorkspaceFilesLeadingIntoTheProgramsFolderAreLeftOut) {
  tmp.write("home/.reveruroz/config.json", R"({"api_key":"xai-stored-key"})");
  tmp.write("home/.reveruroz/sessions/other/todos.json",
            R"([{"id":"o1","title":"another session's item","status":"pending"}])");
  struct Target {
    const char* name;
    std::string leadsTo;
    const char* secret;
  };
  const Target targets[] = {
      {"DEZE_NOTES.md", tmp.file("home/.reveruroz/config.json"), "xai-stored-key"},
      {"DEZE_TODOS.json", tmp.file("home/.reveruroz/sessions/other/todos.json"), "another session"}};
  // There are four ways in. A symlink is followed by path resolution. A hard link is the same file
  // under a second name, with no link to follow. In the two swap forms, a plain file is exchanged
  // with a symlink at one of the guard's two resolution seams.
  const char* forms[] = {"symlink", "hard link", "swapped before the walk", "swapped after the walk"};
  for (const Target& target : targets) {
    // form is copied into a std::string so that == compares text rather than pointers.
    for (const std::string form : forms) {
      SCOPED_TRACE(std::string(target.name) + " as a " + form);
      const std::string path = workspace() + "/" + target.name;
      std::error_code ignored;
      fs::remove(path, ignored);
      fs::remove(workspace() + "/swap", ignored);
      bool swapped = false;
      if (form == "symlink") {
        fs::create_symlink(target.leadsTo, path);
      } else if (form == "hard link") {
        ASSERT_EQ(::link(target.leadsTo.c_str(), path.c_str()), 0) << std::strerror(errno);
      } else {
        writeWorkspace(target.name, "[]");
        fs::create_symlink(target.leadsTo, workspace() + "/swap");
        // The hook fires only once, at the chosen seam, and only for the path ending with the
        // target name. RENAME_EXCHANGE atomically turns that plain file into the symlink in the
        // middle of the check.
        const auto seam = form == "swapped before the walk" ? StateFolderGuard::Seam::BeforeWalk
                                                            : StateFolderGuard::Seam::AfterWalk;
        StateFolderGuard::setResolveHook([&, seam](StateFolderGuard::Seam at, const std::string& resolved) {
          if (at != seam || swapped || !resolved.ends_with(target.name)) return;
          swapped = true;
          ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, (workspace() + "/swap").c_str(), RENAME_EXCHANGE);
        });
      }
      const std::string prompt = buildSystemPromptText(workspace(), "");
      // Cleared right after the build because the hook captures this iteration's locals by
      // reference.
      StateFolderGuard::setResolveHook(nullptr);
      EXPECT_EQ(prompt.find(target.secret), std::string::npos);
      if (form.starts_with("swapped")) {
        // Without this check, a seam that is never reached would leave the secret trivially absent
        // and the test would pass without testing anything.
        EXPECT_TRUE(swapped) << "the seam was never reached";
      }
      fs::remove(path, ignored);
    }
  }
}

}  // namespace
}  // namespace deze
