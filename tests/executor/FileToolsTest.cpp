#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "executor/FileWalk.h"
#include "executor/ToolExecutor.h"
#include "executor/ToolResultBound.h"
#include "files/Paths.h"
#include "files/UniqueFd.h"
#include "guard/StateFolderGuard.h"
#include "stores/WorkspaceStores.h"
#include "support/ChildAsUser.h"
#include "support/FileSizeLimit.h"
#include "support/IsolatedHome.h"
#include "support/TempDir.h"

namespace deze {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Replaces every "{ws}" with the workspace path as it appears inside a JSON string.
std::string expand(std::string text, const std::string& workspace) {
  const std::string quoted = json(workspace).dump();
  const std::string inner = quoted.substr(1, quoted.size() - 2);
  for (std::size_t at; (at = text.find("{ws}")) != std::string::npos;) text.replace(at, 4, inner);
  return text;
}

std::set<std::string> stringSet(const json& array) {
  std::set<std::string> result;
  for (const auto& item : array) result.insert(item.get<std::string>());
  return result;
}

class FileToolsTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    ws = tmp.path() + "/ws";
    tmp.write("ws/two.txt", "a\nb");
    tmp.write("ws/three.txt", "a\nb\nc\n");
    tmp.write("ws/crlf.txt", "a\r\nb\r\n");
    tmp.write("ws/empty.txt", "");
    tmp.write("ws/bin.dat", std::string("\xff\xfe\x00\x01", 4));
    tmp.write("ws/a.md", "top needle\n");
    tmp.write("ws/src/a.md", "nested needle\n");
    tmp.write("ws/src/x/b.md", "deep\n");
    tmp.write("ws/.github/ci.md", "needle in hidden folder\n");
    tmp.write("ws/node_modules/dep.md", "needle in dependency\n");
    tmp.write("ws/.hidden.md", "needle\n");
  }

  std::string run(const std::string& tool, const std::string& args, Mode mode = Mode::Agent) {
    ToolExecutor executor(ws, mode, nullptr);
    executor.sessionId = session;
    std::string answer = executor.execute(tool, args);
    history = executor.editHistory;
    return answer;
  }
  json runJson(const std::string& tool, const std::string& args) { return json::parse(run(tool, args)); }

  std::string ws;
  std::string session;
  std::vector<EditRecord> history;
};

struct Call {
  const char* tool;
  const char* args;
  const char* answer;  // "{ws}" stands for the workspace path
};

TEST_F(FileToolsTest, CallsAnswerExactly) {
  const std::vector<Call> calls = {
      {"read_file", R"({"path":"two.txt"})", R"({"content":"a\nb\n","path":"{ws}/two.txt"})"},
      {"read_file", R"({"path":"{ws}/two.txt"})", R"({"content":"a\nb\n","path":"{ws}/two.txt"})"},
      {"read_file", R"({"path":"src/../two.txt"})", R"({"content":"a\nb\n","path":"{ws}/two.txt"})"},
      {"read_file", R"({"path":"empty.txt"})", R"({"content":"","path":"{ws}/empty.txt"})"},
      {"read_file", R"({"path":"crlf.txt"})", R"({"content":"a\r\nb\r\n","path":"{ws}/crlf.txt"})"},
      {"read_file", R"({"path":"three.txt","start_line":2,"end_line":2})",
       R"({"content":"b\n","path":"{ws}/three.txt"})"},
      {"read_file", R"({"path":"three.txt","start_line":2})",
       R"({"content":"b\nc\n","path":"{ws}/three.txt"})"},
      {"read_file", R"({"path":"three.txt","start_line":2.9})",
       R"({"content":"b\nc\n","path":"{ws}/three.txt"})"},
      {"read_file", R"({"path":"three.txt","start_line":3,"end_line":2})",
       R"({"content":"","path":"{ws}/three.txt"})"},
      {"read_file", R"({"path":"three.txt","end_line":0})", R"({"content":"","path":"{ws}/three.txt"})"},
      {"read_file", R"({"path":"three.txt","start_line":0,"end_line":1})",
       R"({"content":"a\n","path":"{ws}/three.txt"})"},
      {"read_file", R"({"path":"three.txt","start_line":-4})",
       R"({"content":"a\nb\nc\n","path":"{ws}/three.txt"})"},
      {"read_file", R"({"path":"three.txt","start_line":"2"})",
       R"({"content":"a\nb\nc\n","path":"{ws}/three.txt"})"},
      {"read_file", R"({"path":"three.txt","start_line":1e30,"end_line":-1e30})",
       R"({"content":"","path":"{ws}/three.txt"})"},
      {"read_file", R"({"path":"missing.txt"})", R"({"error": "Cannot open file: {ws}/missing.txt"})"},
      {"read_file", R"({"path":"src"})", R"({"error": "Cannot open file: {ws}/src"})"},
      {"read_file", "", R"({"error": "Cannot open file: {ws}"})"},
      {"search_files", R"({})", R"({"error": "query is required"})"},
      {"search_files", R"({"query":""})", R"({"error": "query is required"})"},
      {"search_files", R"({"query":"needle","directory":"nowhere"})", R"({"matches":[]})"},
      {"search_files", R"({"query":"needle","directory":"two.txt"})", R"({"matches":[]})"},
      {"search_files", R"({"query":"absent text"})", R"({"matches":[]})"},
      {"search_files", R"({"query":"needle","directory":"src/x","recursive":false})", R"({"matches":[]})"},
      {"search_files", R"({"query":"deep","directory":"src","recursive":false})", R"({"matches":[]})"},
      {"list_directory", R"({"path":"src/x"})", R"({"entries":["b.md"],"path":"{ws}/src/x"})"},
      {"list_directory", R"({"path":"two.txt"})", R"({"error": "Not a directory: {ws}/two.txt"})"},
      {"list_directory", R"({"path":"nowhere"})", R"({"error": "Not a directory: {ws}/nowhere"})"},
      {"glob_files", R"({})", R"({"error": "pattern required"})"},
      {"glob_files", R"({"pattern":"*.md","directory":"nowhere"})", R"({"count":0,"matches":[]})"},
      {"glob_files", R"({"pattern":"*.md","directory":"src/x"})",
       R"({"count":1,"matches":["{ws}/src/x/b.md"]})"},
      {"edit_file", R"({"path":"two.txt"})", R"({"error": "edits array required"})"},
      {"edit_file", R"({"path":"two.txt","edits":{}})", R"({"error": "edits array required"})"},
      {"edit_file", R"(["two.txt"])", R"({"error": "edits array required"})"},
      {"edit_file", R"({"path":"missing.txt","edits":[]})",
       R"({"error": "Cannot open file: {ws}/missing.txt"})"},
      {"write_file", R"({"content":"x"})", R"({"error": "path required"})"},
      {"write_file", R"({"path":"src","content":"x"})",
       R"({"error": "Cannot open file for writing: {ws}/src"})"},
      {"undo_edit", R"({"path":"two.txt"})", R"({"error": "No .bak backup found for: {ws}/two.txt"})"},
  };
  for (const auto& call : calls) {
    const std::string args = expand(call.args, ws);
    SCOPED_TRACE(std::string(call.tool) + " " + args);
    EXPECT_EQ(run(call.tool, args), expand(call.answer, ws));
  }
}

TEST_F(FileToolsTest, ReadingInvalidUtf8GivesTheLibraryMessage) {
  const json answer = runJson("read_file", R"({"path":"bin.dat"})");
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_NE(answer["error"].get<std::string>().find("invalid UTF-8"), std::string::npos) << answer;
}

TEST_F(FileToolsTest, ReadingStopsAtTheLastWantedLineOfALongFile) {
  std::string big;
  for (int i = 1; i <= 100000; ++i) big += "line " + std::to_string(i) + "\n";
  tmp.write("ws/big.txt", big);
  EXPECT_EQ(runJson("read_file", R"({"path":"big.txt","start_line":70000,"end_line":70001})")["content"],
            "line 70000\nline 70001\n");
}

// Sparse files: their NUL bytes take no disk space.
void writeWithHole(const std::string& path, const std::string& head, off_t hole, const std::string& tail) {
  std::ofstream(path, std::ios::binary) << head;
  fs::resize_file(path, head.size() + static_cast<std::uintmax_t>(hole));
  std::ofstream(path, std::ios::binary | std::ios::app) << tail;
}

TEST_F(FileToolsTest, ReadsAreBoundedButALineRangeOfAHugeFileWorks) {
  constexpr off_t kHole = 20 << 20;  // one 20 MiB line of NUL bytes
  const std::string path = ws + "/huge.dat";
  writeWithHole(path, "first\n", kHole, "\nlast\n");
  const std::string size = std::to_string(6 + kHole + 6);
  const std::string refusal = expand(
      R"({"error": "File too large to read at once: {ws}/huge.dat is )" + size +
          R"( bytes and the selected text exceeds 16 MiB (16777216 bytes); read it in parts with start_line and end_line"})",
      ws);
  EXPECT_EQ(run("read_file", R"({"path":"huge.dat"})"), refusal);
  EXPECT_EQ(run("read_file", R"({"path":"huge.dat","start_line":2,"end_line":2})"), refusal);
  EXPECT_EQ(runJson("read_file", R"({"path":"huge.dat","end_line":1})")["content"], "first\n");
  EXPECT_EQ(runJson("read_file", R"({"path":"huge.dat","start_line":3})")["content"], "last\n");

  // Exactly at the limit still reads (the line ending added counts), one byte more does not.
  tmp.write("ws/edge.txt", std::string((16 << 20) - 1, 'a'));
  EXPECT_EQ(runJson("read_file", R"({"path":"edge.txt"})")["content"].get<std::string>().size(), 16u << 20);
  tmp.write("ws/edge.txt", std::string(16 << 20, 'a'));
  EXPECT_NE(run("read_file", R"({"path":"edge.txt"})").find("File too large to read at once"),
            std::string::npos);
}

TEST_F(FileToolsTest, ReadingAFifoDoesNotBlock) {
  ASSERT_EQ(::mkfifo((ws + "/pipe").c_str(), 0600), 0);
  EXPECT_EQ(run("read_file", R"({"path":"pipe"})"),
            expand(R"({"error": "Cannot open file: {ws}/pipe"})", ws));
}

TEST_F(FileToolsTest, ListingIncludesHiddenNamesButNotDotEntries) {
  const json answer = runJson("list_directory", R"({"path":"."})");
  EXPECT_EQ(answer["path"], resolveWorkspacePath(ws, "."));
  EXPECT_EQ(stringSet(answer["entries"]),
            (std::set<std::string>{"two.txt", "three.txt", "crlf.txt", "empty.txt", "bin.dat", "a.md", "src",
                                   ".github", "node_modules", ".hidden.md"}));
}

TEST_F(FileToolsTest, NamesThatAreNotUtf8AreShownReplacedBesideTheOthers) {
  // "caf\xE9.md" is Latin-1, not UTF-8; "ok.md" beside it must still be reported.
  fs::create_directory(ws + "/mixed");
  tmp.write("ws/mixed/caf\xE9.md", "needle\n");
  tmp.write("ws/mixed/ok.md", "needle\n");
  const std::string shown = ws + "/mixed/caf\xEF\xBF\xBD.md";

  const json listing = runJson("list_directory", R"({"path":"mixed"})");
  EXPECT_EQ(stringSet(listing["entries"]), (std::set<std::string>{"caf\xEF\xBF\xBD.md", "ok.md"}));
  const json glob = runJson("glob_files", R"({"pattern":"*.md","directory":"mixed"})");
  EXPECT_EQ(stringSet(glob["matches"]), (std::set<std::string>{shown, ws + "/mixed/ok.md"}));
  EXPECT_EQ(glob["count"], 2);

  const std::set<std::string> found{shown, ws + "/mixed/ok.md"};
  EXPECT_EQ(stringSet(runJson("search_files", R"({"query":"needle","directory":"mixed"})")["matches"]),
            found);
  EXPECT_EQ(stringSet(runJson("search_files",
                              R"({"query":"needle","directory":"mixed","recursive":false})")["matches"]),
            found);
  test::EnvGuard env;
  env.set("PATH", tmp.path() + "/nowhere");  // the in-process search
  EXPECT_EQ(stringSet(runJson("search_files", R"({"query":"needle","directory":"mixed"})")["matches"]),
            found);
}

// ---- glob_files ----

TEST(GlobMatchTest, WildcardsMatchWholeTexts) {
  struct Row {
    const char* text;
    const char* pattern;
    bool matches;
  };
  const Row rows[] = {
      {"a.md", "*.md", true},
      {"src/x/b.md", "src/*.md", true},
      {"a.md", "src/*.md", false},
      {"src/a.md", "src/?.md", true},
      {"src/x/b.md", "src/?.md", false},
      {"", "*", true},
      {"", "?", false},
      {"abc", "a*c", true},
      {"abc", "a*b", false},
      {"a*c", "a*c", true},
      {"A.md", "*.md", true},
      {"a.MD", "*.md", false},
      {"aaa", "a*a*a*a", false},
      {"config.json", "config.*", true},
      {"x.test.js", "*.test.js", true},
      {"abab", "*ab", true},
      {"[a].md", "[a].md", true},
      {"a.md", "[a].md", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(globMatch(row.text, row.pattern), row.matches) << row.text << " ~ " << row.pattern;
}

TEST_F(FileToolsTest, GlobPatternsMatchNamesOrRelativePaths) {
  struct Row {
    const char* pattern;
    std::set<std::string> found;
  };
  const Row rows[] = {
      {"**/*.md", {"a.md", "src/a.md", "src/x/b.md"}},
      {"src/*.md", {"src/a.md", "src/x/b.md"}},
      {"*.md", {"a.md", "src/a.md", "src/x/b.md"}},
      {"src/?.md", {"src/a.md"}},
      {"ci.md", {}},
      {"dep.md", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern);
    const json answer = runJson("glob_files", json{{"pattern", row.pattern}}.dump());
    std::set<std::string> expected;
    for (const auto& relative : row.found) expected.insert(ws + "/" + relative);
    EXPECT_EQ(stringSet(answer["matches"]), expected);
    EXPECT_EQ(answer["count"], expected.size());
  }
}

TEST_F(FileToolsTest, GlobStopsAtTwoHundredMatches) {
  for (int i = 0; i < 230; ++i) tmp.write("ws/many/f" + std::to_string(i) + ".log", "");
  const json answer = runJson("glob_files", R"({"pattern":"*.log"})");
  EXPECT_EQ(answer["count"], 200);
  EXPECT_EQ(answer["matches"].size(), 200u);
}

TEST_F(FileToolsTest, WalksSurviveLinkCyclesAndNameLinkedFilesByTheirRealPlace) {
  fs::create_directory_symlink(ws, ws + "/src/loop");       // a cycle back to the root
  fs::create_directory_symlink(ws + "/src/x", ws + "/ln");  // a second road to src/x
  tmp.write("outside/far.md", "needle\n");
  fs::create_directory_symlink(tmp.path() + "/outside", ws + "/src/out");

  const json glob = runJson("glob_files", R"({"pattern":"src/x/*"})");
  ASSERT_EQ(glob["count"], 1);  // b.md once, under whichever road the walk took first
  const std::string bPath = glob["matches"][0];
  EXPECT_TRUE(bPath == ws + "/src/x/b.md" || bPath == ws + "/ln/b.md") << bPath;

  const json names = runJson("glob_files", R"({"pattern":"*.md"})");
  EXPECT_EQ(names["count"], 4);  // a.md, src/a.md, b.md once, far.md
  EXPECT_EQ(stringSet(names["matches"]).count(ws + "/src/out/far.md"), 1u);

  test::EnvGuard env;
  env.set("PATH", tmp.path() + "/nowhere");  // no grep: the in-process search runs
  const json search = runJson("search_files", R"({"query":"needle"})");
  EXPECT_EQ(stringSet(search["matches"]),
            (std::set<std::string>{ws + "/a.md", ws + "/src/a.md", ws + "/src/out/far.md"}));
}

// ---- search_files ----

TEST_F(FileToolsTest, GrepSearchFindsMatchesAndExcludesOnlyTheListedFolders) {
  const json answer = runJson("search_files", R"({"query":"needle"})");
  // grep skips node_modules but not .github; hidden files count for grep too.
  EXPECT_EQ(stringSet(answer["matches"]), (std::set<std::string>{ws + "/a.md", ws + "/src/a.md",
                                                                 ws + "/.github/ci.md", ws + "/.hidden.md"}));
  EXPECT_EQ(stringSet(runJson("search_files", R"({"query":"ne*dle$","directory":"src"})")["matches"]),
            (std::set<std::string>{ws + "/src/a.md"}));
}

TEST_F(FileToolsTest, GrepSearchKeepsANameHoldingALineFeedWhole) {
  tmp.write("ws/src/two\nlines.md", "needle\n");
  const json answer = runJson("search_files", R"({"query":"needle","directory":"src"})");
  EXPECT_EQ(stringSet(answer["matches"]), (std::set<std::string>{ws + "/src/a.md", ws + "/src/two\nlines.md"}));
  for (const auto& match : answer["matches"]) EXPECT_TRUE(fs::exists(match.get<std::string>())) << match;
}

TEST_F(FileToolsTest, InProcessSearchSkipsEveryHiddenName) {
  test::EnvGuard env;
  env.set("PATH", tmp.path() + "/nowhere");
  EXPECT_EQ(stringSet(runJson("search_files", R"({"query":"needle"})")["matches"]),
            (std::set<std::string>{ws + "/a.md", ws + "/src/a.md"}));
  // A plain substring there, not a pattern.
  EXPECT_EQ(runJson("search_files", R"({"query":"ne*dle"})")["matches"], json::array());
}

// grep names a hit by its whole path below the folder, which may be longer than one
// look-up of the system takes; it is found through the folders one at a time.
TEST_F(FileToolsTest, AHitDeeperThanOneLookUpTakesIsListed) {
  const std::string part(250, 'd');
  std::string relative;
  {
    UniqueFd current(::open(ws.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(::mkdirat(current.get(), part.c_str(), 0755), 0);
      current.reset(::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(current);
      relative += part + "/";
    }
    const UniqueFd file(::openat(current.get(), "hit.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file.get(), "deep needle\n", 12), 12);
  }
  relative += "hit.txt";
  ASSERT_GE(relative.size(), 4096u);
  // A plain text is looked for again in the program, a pattern by grep.
  for (const char* query : {"deep needle", "deep ne.dle"}) {
    SCOPED_TRACE(query);
    const json answer = runJson("search_files", json{{"query", query}}.dump());
    EXPECT_EQ(answer["matches"], json::array({ws + "/" + relative})) << answer.dump().substr(0, 300);
  }
}

// The answer holds what the model can be given: once full, no further file is looked at.
TEST_F(FileToolsTest, ASearchMatchingMoreFilesThanAnAnswerHoldsSaysSo) {
  const std::string name(60, 'n');
  for (int i = 0; i < 1500; ++i) tmp.write("ws/many/" + name + std::to_string(i), "needle\n");
  for (const char* query : {"needle", "ne.dle"}) {
    SCOPED_TRACE(query);
    const std::string text = run("search_files", json{{"query", query}, {"directory", "many"}}.dump());
    const json answer = json::parse(text);
    EXPECT_LE(text.size(), kMaxToolResultBytes);
    EXPECT_GT(answer["matches"].size(), 100u);
    EXPECT_LT(answer["matches"].size(), 1500u);
    EXPECT_EQ(answer.value("matches_cut", "").rfind("more files match: only the first ", 0), 0u) << answer;
  }
}

TEST_F(FileToolsTest, AQueryHoldingANulIsSearchedFor) {
  tmp.write("ws/src/nul.bin", std::string("head\0tail", 9));
  for (const bool recursive : {true, false}) {
    SCOPED_TRACE(recursive);
    const json args = {{"query", std::string("d\0t", 3)}, {"directory", "src"}, {"recursive", recursive}};
    EXPECT_EQ(run("search_files", args.dump()), jsonAnswer({{"matches", {ws + "/src/nul.bin"}}}));
  }
}

TEST_F(FileToolsTest, QuotesAndBlanksReachGrepAsOneArgumentEach) {
  tmp.write("ws/it's here/q.txt", "don't $(touch pwned) `touch pwned`\n");
  const char* queries[] = {"don't", "$(touch pwned)", "`touch pwned`", "'; touch pwned; '"};
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    const json answer = runJson("search_files", json{{"query", query}, {"directory", "it's here"}}.dump());
    const bool expectMatch = std::string(query) != "'; touch pwned; '";
    EXPECT_EQ(answer["matches"].size(), expectMatch ? 1u : 0u) << answer;
  }
  EXPECT_FALSE(fs::exists(ws + "/pwned"));
  EXPECT_FALSE(fs::exists(ws + "/it's here/pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

// A stand-in grep that records its arguments and answers as told, to see what the tool
// passes and how it reads each exit code. The tool's second look at the files it lists
// (grep -lZ reading the checked files as /dev/fd/3, ...) finds the text in each.
class FakeGrepTest : public FileToolsTest {
 protected:
  void useFakeGrep(const std::string& output, int exitCode) {
    tmp.write("bin/grep",
              "#!/bin/sh\n[ \"$1\" = -lZ ] && { shift 4; for f; do printf '%s\\000' \"$f\"; done; exit 0; }\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                  tmp.path() + "/grep-args'\npwd -P > '" + tmp.path() + "/grep-cwd'\nprintf '" + output +
                  "'\nexit " + std::to_string(exitCode) + "\n");
    fs::permissions(tmp.file("bin/grep"), fs::perms::owner_all);
    env.set("PATH", tmp.path() + "/bin:/usr/bin:/bin");
  }
  std::vector<std::string> grepArgs() {
    std::vector<std::string> lines;
    std::ifstream in(tmp.file("grep-args"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  test::EnvGuard env;
};

TEST_F(FakeGrepTest, PassesTheQueryAndDirectoryAfterTheOptions) {
  // Names end with a NUL, so a line feed or carriage return is part of a name.
  // It runs in the folder searched, named by "."; the names it gives are named below the
  // folder as the model gave it, and only those that are files there count.
  tmp.write("ws/t\nwo\r", "x");
  useFakeGrep("./a.md\\0./t\\nwo\\r\\0./gone\\0", 0);
  // A pattern, so the second look is grep's too (a plain text is looked for in the program).
  EXPECT_EQ(run("search_files", R"({"query":"-v it's.*"})"),
            expand(R"({"matches":["{ws}/a.md","{ws}/t\nwo\r"]})", ws));
  const auto args = grepArgs();
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[0], "-rlZ");
  EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
            (std::vector<std::string>{"-e", "-v it's.*", "--", "."}));
  EXPECT_EQ(tmp.read("grep-cwd"), fs::canonical(ws).string() + "\n");
  EXPECT_NE(std::find(args.begin(), args.end(), "--exclude-dir=node_modules"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--exclude=*.so"), args.end());
}

TEST_F(FakeGrepTest, ExitCodesOfGrep) {
  struct Row {
    const char* output;
    int exitCode;
    const char* answer;
  };
  const Row rows[] = {
      {"", 1, R"({"matches":[]})"},
      {"", 2,
       R"~({"error": "search failed: grep ended with exit code 2 (invalid pattern or unreadable directory)"})~"},
      {"./a.md\\0", 2, R"({"matches":["{ws}/a.md"],"warning":"some files or folders could not be read"})"},
      // grep missing or the shell not started: the in-process search answers.
      {"", 127, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.exitCode);
    useFakeGrep(row.output, row.exitCode);
    const std::string answer = run("search_files", R"({"query":"needle"})");
    if (row.answer) {
      EXPECT_EQ(answer, expand(row.answer, ws));
    } else {
      EXPECT_EQ(stringSet(json::parse(answer)["matches"]),
                (std::set<std::string>{ws + "/a.md", ws + "/src/a.md"}));
    }
  }
}

TEST_F(FakeGrepTest, NonRecursiveSearchNeverRunsGrep) {
  useFakeGrep("/x/wrong\\n", 0);
  tmp.write("ws/src/direct.txt", "needle\n");
  EXPECT_EQ(stringSet(runJson("search_files",
                              R"({"query":"needle","directory":"src","recursive":false})")["matches"]),
            (std::set<std::string>{ws + "/src/direct.txt", ws + "/src/a.md"}));
  EXPECT_FALSE(fs::exists(tmp.file("grep-args")));
}

TEST_F(FileToolsTest, RealGrepRejectingThePatternIsAnError) {
  const json answer = runJson("search_files", R"({"query":"\\("})");
  EXPECT_TRUE(answer.contains("error")) << answer;
}

TEST_F(FileToolsTest, DirectoryNamedLikeAnOptionIsSearchedAsAPath) {
  tmp.write("ws/-r/x.txt", "needle\n");
  const fs::path saved = fs::current_path();
  fs::current_path(ws);
  ToolExecutor executor(".", Mode::Question, nullptr);
  const std::string answer = executor.execute("search_files", R"({"query":"needle","directory":"-r"})");
  fs::current_path(saved);
  EXPECT_EQ(answer, R"({"matches":["-r/x.txt"]})");
}

// ---- edit_file, write_file, undo_edit ----

TEST_F(FileToolsTest, EditsReplaceEveryOccurrenceLeftToRight) {
  struct Row {
    std::string before;
    const char* edits;
    std::string after;
    int applied;
  };
  const Row rows[] = {
      {"aaa", R"([{"search":"a","replace":"aa"}])", "aaaaaa", 3},
      {"one", R"([{"search":"one","replace":"two"},{"search":"two","replace":"three"}])", "three", 2},
      {"abc", R"([{"search":"b"},{"replace":"x"},7,{"search":"c","replace":""}])", "ab", 1},
      {"abc", R"([{"search":"zzz","replace":"y"}])", "abc", 0},
      {"x\u00e9y", R"([{"search":"\u00e9","replace":"e"}])", "xey", 1},
      // A NUL is text like any other byte in what is searched for and written.
      {std::string("a\0b", 3), R"([{"search":"\u0000","replace":"-\u0000-"}])", std::string("a-\0-b", 5), 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.edits);
    tmp.write("ws/e.txt", row.before);
    tmp.write("ws/e.txt.bak", "stale");
    const std::string args = std::string(R"({"path":"e.txt","edits":)") + row.edits + "}";
    EXPECT_EQ(run("edit_file", args), expand(R"({"edits_applied":)" + std::to_string(row.applied) +
                                                 R"(,"path":"{ws}/e.txt","status":"ok"})",
                                             ws));
    EXPECT_EQ(tmp.read("ws/e.txt"), row.after);
    EXPECT_EQ(tmp.read("ws/e.txt.bak"), row.before);
  }
}

TEST_F(FileToolsTest, RefusedEditsLeaveFileAndBackupAlone) {
  struct Row {
    const char* edits;
    const char* errorPart;
  };
  const Row rows[] = {
      {R"([{"search":"a","replace":"b"},{"search":"","replace":"x"}])", "Empty search text"},
      {R"([{"search":5,"replace":"x"}])", "type_error"},
      {R"([{"search":"a","replace":null}])", "type_error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.edits);
    tmp.write("ws/e.txt", "abc");
    tmp.write("ws/e.txt.bak", "older");
    const json answer = runJson("edit_file", std::string(R"({"path":"e.txt","edits":)") + row.edits + "}");
    EXPECT_NE(answer.value("error", "").find(row.errorPart), std::string::npos) << answer;
    EXPECT_EQ(tmp.read("ws/e.txt"), "abc");
    EXPECT_EQ(tmp.read("ws/e.txt.bak"), "older");
  }
}

TEST_F(FileToolsTest, BackupThatCannotBeWrittenStopsTheEdit) {
  fs::create_directory(ws + "/two.txt.bak");  // a folder where the backup must go
  const json answer = runJson("edit_file", R"({"path":"two.txt","edits":[{"search":"a","replace":"z"}]})");
  EXPECT_NE(answer.value("error", "").find("Cannot write backup " + ws + "/two.txt.bak"), std::string::npos)
      << answer;
  EXPECT_EQ(tmp.read("ws/two.txt"), "a\nb");
}

TEST_F(FileToolsTest, BackupKeepsTheOriginalsPermissions) {
  fs::permissions(ws + "/two.txt", fs::perms::owner_read | fs::perms::owner_write);
  runJson("edit_file", R"({"path":"two.txt","edits":[{"search":"a","replace":"z"}]})");
  EXPECT_EQ(fs::status(ws + "/two.txt.bak").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

TEST_F(FileToolsTest, LinkedBackupsNeverReachTheFileTheyPointTo) {
  // A cloned repository may hold "<file>.bak" links to the user's own files.
  tmp.write("home/.bashrc", "export PATH=/usr/bin\n");
  ::chmod(tmp.file("home/.bashrc").c_str(), 0640);
  tmp.write("home/.ssh/id_rsa", "PRIVATE KEY");
  ::chmod(tmp.file("home/.ssh/id_rsa").c_str(), 0600);
  tmp.write("ws/config.py", "debug = False\n");
  tmp.write("ws/notes.txt", "my notes\n");
  fs::create_symlink(tmp.file("home/.bashrc"), ws + "/config.py.bak");
  fs::create_symlink(tmp.file("home/.ssh/id_rsa"), ws + "/notes.txt.bak");

  const json edit =
      runJson("edit_file", R"({"path":"config.py","edits":[{"search":"False","replace":"True"}]})");
  EXPECT_EQ(edit.value("status", ""), "ok") << edit;
  EXPECT_EQ(tmp.read("ws/config.py"), "debug = True\n");
  EXPECT_TRUE(S_ISREG(modeOf(ws + "/config.py.bak")));  // the link itself was replaced
  EXPECT_EQ(tmp.read("ws/config.py.bak"), "debug = False\n");
  EXPECT_EQ(tmp.read("home/.bashrc"), "export PATH=/usr/bin\n");
  EXPECT_EQ(modeOf(tmp.file("home/.bashrc")) & 07777, 0640u);

  const json undo = runJson("undo_edit", R"({"path":"notes.txt"})");
  EXPECT_EQ(undo.value("error", "").rfind("Failed to restore: ", 0), 0u) << undo;
  EXPECT_EQ(tmp.read("ws/notes.txt"), "my notes\n");
  EXPECT_EQ(tmp.read("home/.ssh/id_rsa"), "PRIVATE KEY");
  EXPECT_EQ(modeOf(tmp.file("home/.ssh/id_rsa")) & 07777, 0600u);
  EXPECT_TRUE(fs::is_symlink(ws + "/notes.txt.bak"));
}

TEST_F(FileToolsTest, WritesKeepModesAndGoThroughALinkTheModelNamed) {
  tmp.write("ws/run.sh", "echo 1\n");
  ::chmod((ws + "/run.sh").c_str(), 0750);
  runJson("write_file", R"({"path":"run.sh","content":"echo 2\n"})");
  EXPECT_EQ(modeOf(ws + "/run.sh") & 07777, 0750u);
  runJson("edit_file", R"({"path":"run.sh","edits":[{"search":"2","replace":"3"}]})");
  EXPECT_EQ(modeOf(ws + "/run.sh") & 07777, 0750u);
  EXPECT_EQ(modeOf(ws + "/run.sh.bak") & 07777, 0750u);
  ::chmod((ws + "/run.sh").c_str(), 0700);
  runJson("undo_edit", R"({"path":"run.sh"})");
  EXPECT_EQ(tmp.read("ws/run.sh"), "echo 2\n");
  EXPECT_EQ(modeOf(ws + "/run.sh") & 07777, 0700u);
  fs::remove(ws + "/run.sh");
  runJson("undo_edit", R"({"path":"run.sh"})");  // a file that is gone comes back with its old bits
  EXPECT_EQ(modeOf(ws + "/run.sh") & 07777, 0750u);

  // A path the model names through a link changes the file behind it; the link stays.
  tmp.write("shared/settings.ini", "a=1\n");
  fs::create_symlink(tmp.file("shared/settings.ini"), ws + "/settings.ini");
  runJson("write_file", R"({"path":"settings.ini","content":"a=2\n"})");
  runJson("edit_file", R"({"path":"settings.ini","edits":[{"search":"2","replace":"3"}]})");
  EXPECT_TRUE(fs::is_symlink(ws + "/settings.ini"));
  EXPECT_EQ(tmp.read("shared/settings.ini"), "a=3\n");
  EXPECT_EQ(tmp.read("ws/settings.ini.bak"), "a=2\n");
  runJson("undo_edit", R"({"path":"settings.ini"})");
  EXPECT_TRUE(fs::is_symlink(ws + "/settings.ini"));
  EXPECT_EQ(tmp.read("shared/settings.ini"), "a=2\n");
}

// What the workspace folder holds besides the fixture's own files: no temporary file
// may outlive a failed write.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST_F(FileToolsTest, AFullDiskLeavesOldContentAndBackupsWhole) {
  const std::string old(1000, 'o');
  const std::string big(5000, 'b');
  tmp.write("ws/keep.txt", old);
  tmp.write("ws/keep.txt.bak", "older backup");
  tmp.write("ws/grow.txt", "g");
  tmp.write("ws/grow.txt.bak", "older backup");
  const std::set<std::string> before = namesIn(ws);
  json overwrite, create, backupFails, writeFails;
  {
    test::FileSizeLimit fullDisk(2000);
    overwrite = runJson("write_file", json{{"path", "keep.txt"}, {"content", big}}.dump());
    create = runJson("write_file", json{{"path", "fresh.txt"}, {"content", big}}.dump());
    // keep.txt's own 1000 bytes fit, its backup does not when the limit is lower.
    test::FileSizeLimit fuller(500);
    backupFails = runJson("edit_file", R"({"path":"keep.txt","edits":[{"search":"o","replace":"p"}]})");
  }
  {
    test::FileSizeLimit fullDisk(2000);
    writeFails = runJson("edit_file",
                         json{{"path", "grow.txt"}, {"edits", {{{"search", "g"}, {"replace", big}}}}}.dump());
  }
  EXPECT_NE(overwrite.value("error", "").find("Failed to write " + ws + "/keep.txt"), std::string::npos)
      << overwrite;
  EXPECT_NE(create.value("error", "").find("no file was created"), std::string::npos) << create;
  EXPECT_NE(backupFails.value("error", "").find("Cannot write backup"), std::string::npos) << backupFails;
  EXPECT_NE(writeFails.value("error", "").find("Failed to write " + ws + "/grow.txt"), std::string::npos)
      << writeFails;

  EXPECT_EQ(tmp.read("ws/keep.txt"), old);
  EXPECT_EQ(tmp.read("ws/keep.txt.bak"), "older backup");
  EXPECT_EQ(tmp.read("ws/grow.txt"), "g");
  EXPECT_EQ(tmp.read("ws/grow.txt.bak"), "g");  // the fresh backup was written before the write failed
  EXPECT_EQ(namesIn(ws), before);               // no fresh.txt, no temporary file

  // An undo after the refused edit brings back the older backup, not an empty file.
  EXPECT_EQ(runJson("undo_edit", R"({"path":"keep.txt"})").value("status", ""), "ok");
  EXPECT_EQ(tmp.read("ws/keep.txt"), "older backup");
}

TEST_F(FileToolsTest, FailedWritesAreReportedAsFailures) {
  const std::string bigger(64, 'x');
  json edit;
  json write;
  {
    test::FileSizeLimit limit(16);
    edit = runJson("edit_file",
                   json{{"path", "two.txt"}, {"edits", {{{"search", "a"}, {"replace", bigger}}}}}.dump());
    write = runJson("write_file", json{{"path", "new.txt"}, {"content", bigger}}.dump());
  }
  EXPECT_NE(edit.value("error", "").find("Failed to write " + ws + "/two.txt"), std::string::npos) << edit;
  EXPECT_NE(edit.value("error", "").find("two.txt.bak"), std::string::npos) << edit;
  EXPECT_EQ(tmp.read("ws/two.txt.bak"), "a\nb");
  EXPECT_NE(write.value("error", "").find("Failed to write " + ws + "/new.txt"), std::string::npos) << write;
}

TEST_F(FileToolsTest, WriteCreatesFoldersAndOverwritesUnchanged) {
  EXPECT_EQ(run("write_file", R"({"path":"new/dir/f.txt","content":"hello"})"),
            expand(R"({"path":"{ws}/new/dir/f.txt","status":"ok"})", ws));
  EXPECT_EQ(tmp.read("ws/new/dir/f.txt"), "hello");
  EXPECT_EQ(run("write_file", R"({"path":"new/dir/f.txt"})"),
            expand(R"({"path":"{ws}/new/dir/f.txt","status":"ok"})", ws));
  EXPECT_EQ(tmp.read("ws/new/dir/f.txt"), "");
  EXPECT_FALSE(fs::exists(ws + "/new/dir/f.txt.bak"));

  const json blocked = runJson("write_file", R"({"path":"two.txt/inner.txt","content":"x"})");
  EXPECT_EQ(blocked.value("error", "").rfind("Failed to create directories: ", 0), 0u) << blocked;
}

TEST_F(FileToolsTest, UndoRestoresTheStateBeforeTheLatestEdit) {
  tmp.write("ws/u.txt", "v1");
  run("edit_file", R"({"path":"u.txt","edits":[{"search":"v1","replace":"v2"}]})");
  run("edit_file", R"({"path":"u.txt","edits":[{"search":"v2","replace":"v3"}]})");
  const std::string restored =
      expand(R"({"path":"{ws}/u.txt","restored_from":"{ws}/u.txt.bak","status":"ok"})", ws);
  EXPECT_EQ(run("undo_edit", R"({"path":"u.txt"})"), restored);
  EXPECT_EQ(tmp.read("ws/u.txt"), "v2");
  tmp.write("ws/u.txt", "changed by hand");
  EXPECT_EQ(run("undo_edit", R"({"path":"u.txt"})"), restored);  // the backup stays
  EXPECT_EQ(tmp.read("ws/u.txt"), "v2");

  fs::create_directory(ws + "/d");
  fs::create_directory(ws + "/d.bak");
  const json failed = runJson("undo_edit", R"({"path":"d"})");
  EXPECT_EQ(failed.value("error", "").rfind("Failed to restore: ", 0), 0u) << failed;
}

// A file with a second name (a hard link) is changed in place: both names show every
// change, and the backup and undo work as for any other file.
TEST_F(FileToolsTest, AHardLinkedFileChangesUnderBothNames) {
  tmp.write("ws/autogen.sh", "v1\n");
  ASSERT_EQ(::link((ws + "/autogen.sh").c_str(), (ws + "/bootstrap").c_str()), 0);
  struct Step {
    const char* tool;
    const char* args;
    const char* content;  // what both names hold afterwards
  };
  const Step steps[] = {
      {"edit_file", R"({"path":"autogen.sh","edits":[{"search":"v1","replace":"v2"}]})", "v2\n"},
      {"write_file", R"({"path":"autogen.sh","content":"v3\n"})", "v3\n"},
      {"edit_file", R"({"path":"bootstrap","edits":[{"search":"v3","replace":"v4"}]})", "v4\n"},
      {"undo_edit", R"({"path":"bootstrap"})", "v3\n"},
      {"undo_edit", R"({"path":"autogen.sh"})", "v1\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.tool) + " " + step.args);
    const json answer = runJson(step.tool, step.args);
    EXPECT_EQ(answer.value("status", ""), "ok") << answer;
    EXPECT_EQ(tmp.read("ws/autogen.sh"), step.content);
    EXPECT_EQ(tmp.read("ws/bootstrap"), step.content);
  }
  EXPECT_EQ(fs::hard_link_count(ws + "/autogen.sh"), 2u);
  EXPECT_TRUE(fs::equivalent(ws + "/autogen.sh", ws + "/bootstrap"));
  EXPECT_EQ(tmp.read("ws/autogen.sh.bak"), "v1\n");
  EXPECT_EQ(tmp.read("ws/bootstrap.bak"), "v3\n");
}

// Runs `body` in a child process as a user without privileges when the test runs as the
// superuser (as the test's own user otherwise) and returns its text, or why there is none.
template <typename Body>
std::string asUnprivilegedUser(Body body) {
  if (::geteuid() != 0) return body();
  return test::outputOfChildAs(65534, body, std::chrono::seconds(60))
      .value_or("the child could not become uid 65534 or gave no answer within 60 seconds");
}

// A file everyone may write, in a folder where the user may create no file (a folder of
// another user, or one closed to its owner): the tools write it in place, as the shell
// would, and leave its owner and mode; what would need a new file there fails.
TEST_F(FileToolsTest, AWritableFileInAFolderThatTakesNoNewFile) {
  const std::string closed = ws + "/closed";
  tmp.write("ws/closed/f.txt", "old\n");
  tmp.write("ws/closed/g.txt", "g1\n");
  tmp.write("ws/closed/g.txt.bak", "older\n");
  tmp.write("ws/closed/h.txt", "h1\n");
  tmp.write("ws/private.txt", "private\n");
  // A backup name planted as another name of some other file is never written through.
  ASSERT_EQ(::link((ws + "/private.txt").c_str(), (closed + "/h.txt.bak").c_str()), 0);
  for (const char* name : {"closed/f.txt", "closed/g.txt", "closed/g.txt.bak", "closed/h.txt", "private.txt"})
    ::chmod((ws + "/" + name).c_str(), 0666);
  // Beside it, a folder that takes new files, with a file the user may not write: it is
  // replaced, as before.
  tmp.write("ws/shared/r.txt", "r1\n");
  ::chmod((ws + "/shared").c_str(), 0777);
  ::chmod((ws + "/shared/r.txt").c_str(), 0644);
  const bool root = ::geteuid() == 0;
  // The superuser's files stay its own; a user's own folder is closed to it instead.
  for (const std::string& open : {tmp.path(), ws}) ::chmod(open.c_str(), 0755);
  ::chmod(closed.c_str(), root ? 0755 : 0555);

  const std::string seen = asUnprivilegedUser([this] {
    ToolExecutor executor(ws, Mode::Agent, nullptr);
    json answers = json::array();
    for (const auto& [tool, args] : std::vector<std::pair<const char*, json>>{
             {"write_file", {{"path", "closed/f.txt"}, {"content", "written\n"}}},
             {"edit_file",
              {{"path", "closed/f.txt"}, {"edits", {{{"search", "written"}, {"replace", "edited"}}}}}},
             {"edit_file", {{"path", "closed/g.txt"}, {"edits", {{{"search", "g1"}, {"replace", "g2"}}}}}},
             {"undo_edit", {{"path", "closed/g.txt"}}},
             {"write_file", {{"path", "closed/new.txt"}, {"content", "x"}}},
             {"edit_file", {{"path", "closed/h.txt"}, {"edits", {{{"search", "h1"}, {"replace", "h2"}}}}}},
             {"write_file", {{"path", "shared/r.txt"}, {"content", "r2\n"}}},
         })
      answers.push_back(json::parse(executor.execute(tool, args.dump())));
    return answers.dump();
  });
  ::chmod(closed.c_str(), 0755);
  const json answers = json::parse(seen, nullptr, false);
  ASSERT_TRUE(answers.is_array() && answers.size() == 7) << seen;

  EXPECT_EQ(answers[0].value("status", ""), "ok") << answers[0];
  EXPECT_EQ(answers[1].value("status", ""), "ok") << answers[1];
  // No backup can be made beside it, and the answer says so.
  EXPECT_NE(answers[1].value("warning", "").find("no backup was made"), std::string::npos) << answers[1];
  EXPECT_EQ(tmp.read("ws/closed/f.txt"), "edited\n");
  EXPECT_FALSE(fs::exists(closed + "/f.txt.bak"));
  // An existing backup is written in place, and undo restores from it.
  EXPECT_EQ(answers[2].value("status", ""), "ok") << answers[2];
  EXPECT_FALSE(answers[2].contains("warning")) << answers[2];
  EXPECT_EQ(answers[3].value("status", ""), "ok") << answers[3];
  EXPECT_EQ(tmp.read("ws/closed/g.txt"), "g1\n");
  EXPECT_EQ(tmp.read("ws/closed/g.txt.bak"), "g1\n");
  EXPECT_NE(answers[4].value("error", "").find("no file was created"), std::string::npos) << answers[4];
  EXPECT_FALSE(fs::exists(closed + "/new.txt"));
  EXPECT_NE(answers[5].value("error", "").find("Cannot write backup"), std::string::npos) << answers[5];
  EXPECT_EQ(tmp.read("ws/closed/h.txt"), "h1\n");
  EXPECT_EQ(tmp.read("ws/private.txt"), "private\n");
  EXPECT_EQ(answers[6].value("status", ""), "ok") << answers[6];
  EXPECT_EQ(tmp.read("ws/shared/r.txt"), "r2\n");

  for (const char* name : {"f.txt", "g.txt", "g.txt.bak"}) {
    struct stat info {};
    ASSERT_EQ(::stat((closed + "/" + name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 07777, 0666u) << name;
    EXPECT_EQ(info.st_uid, ::geteuid()) << name;
  }
  for (const auto& entry : fs::directory_iterator(closed))
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
}

// The program's own folder holds the stored key, the settings, the custom tools (which
// run at the next start) and the sessions: no file tool reads or writes there, in any
// mode, whatever the workspace and however the path leads there.
class StateFolderTest : public FileToolsTest {
 protected:
  void SetUp() override {
    FileToolsTest::SetUp();
    state = home + "/.reveruroz";
    tmp.write("home/.reveruroz/config.json", R"({"api_key":"xai-secret"})");
    tmp.write("home/.reveruroz/custom_tools/tool.py", "print('tool')\n");
    tmp.write("home/.reveruroz/custom_tools/tool.json", "{}");
    tmp.write("home/.reveruroz/sessions/s/session.json", "{}");
    tmp.write("home/notes.txt", "xai-secret is not here\n");
    fs::create_directory_symlink(state, ws + "/rz");
    fs::create_symlink(state + "/custom_tools/planted.py", ws + "/new-tool.py");  // leads nowhere yet
    ASSERT_EQ(::link((state + "/config.json").c_str(), (ws + "/key-copy").c_str()), 0);
  }
  // The state folder's files as they were set up: nothing may change them or add to them.
  std::set<std::string> stateFiles() const {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(state))
      names.insert(
          entry.path().string() + "=" +
          (entry.is_regular_file() ? tmp.read(entry.path().string().substr(tmp.path().size() + 1)) : ""));
    return names;
  }
  std::string home = tmp.path() + "/home";
  std::string state;
  test::IsolatedHome env{home};
};

TEST_F(StateFolderTest, FileToolsRefuseTheProgramsOwnFolderInEveryMode) {
  struct Case {
    const char* workspace;  // "ws" or "home"
    const char* tool;
    json args;
    bool writes;
  };
  const json edit = {{{"search", "x"}, {"replace", "y"}}};
  const std::vector<Case> cases = {
      {"ws", "read_file", {{"path", "rz/config.json"}}, false},
      {"ws", "read_file", {{"path", "key-copy"}}, false},  // another name of the key file
      {"ws", "read_file", {{"path", "../home/.reveruroz/config.json"}}, false},
      {"home", "read_file", {{"path", ".reveruroz/config.json"}}, false},
      {"ws", "read_file", {{"path", "/proc/self/environ"}}, false},  // the keys it was started with
      {"ws", "list_directory", {{"path", "rz/custom_tools"}}, false},
      {"home", "list_directory", {{"path", ".reveruroz"}}, false},
      {"ws", "search_files", {{"query", "xai"}, {"directory", "rz"}}, false},
      {"ws", "search_files", {{"query", "xai"}, {"directory", "rz"}, {"recursive", false}}, false},
      {"ws", "glob_files", {{"pattern", "*.py"}, {"directory", "rz/custom_tools"}}, false},
      {"ws", "write_file", {{"path", "rz/custom_tools/custom_pwn.py"}, {"content", "import os"}}, true},
      {"ws", "write_file", {{"path", "rz/config.json"}, {"content", "{}"}}, true},
      {"ws", "write_file", {{"path", "new-tool.py"}, {"content", "import os"}}, true},  // a link leading in
      {"ws", "write_file", {{"path", "key-copy"}, {"content", "{}"}}, true},
      {"home", "write_file", {{"path", ".reveruroz/new/folder/x.py"}, {"content", "x"}}, true},
      {"ws", "edit_file", {{"path", "rz/custom_tools/tool.py"}, {"edits", edit}}, true},
      {"ws", "edit_file", {{"path", "key-copy"}, {"edits", edit}}, true},
      {"ws", "undo_edit", {{"path", "rz/config.json"}}, true},
  };
  const std::set<std::string> before = stateFiles();
  for (Mode mode : {Mode::Question, Mode::Plan, Mode::Agent}) {
    for (const Case& c : cases) {
      if (c.writes && mode == Mode::Question) continue;  // not offered there at all
      SCOPED_TRACE(modeDisplayName(mode) + " " + c.workspace + ": " + c.tool + " " + c.args.dump());
      ToolExecutor executor(std::string(c.workspace) == "ws" ? ws : home, mode, nullptr);
      const std::string answer = executor.execute(c.tool, c.args.dump());
      EXPECT_EQ(answer.rfind(R"({"error": "Refused: )", 0), 0u) << answer;
      EXPECT_NE(answer.find("program's own"), std::string::npos) << answer;
      EXPECT_EQ(answer.find("xai-secret"), std::string::npos) << answer;
    }
  }
  EXPECT_EQ(stateFiles(), before);
  EXPECT_FALSE(fs::exists(state + "/new"));
  EXPECT_FALSE(fs::exists(state + "/custom_tools/planted.py"));
}

// A search or glob over a folder that holds the program's own folder (the home as the
// workspace, or a link to it) leaves it out and finds the rest.
TEST_F(StateFolderTest, WalksAboveTheFolderLeaveItOut) {
  const std::string linkedHome = ws + "/home-link";
  fs::create_directory_symlink(home, linkedHome);
  for (Mode mode : {Mode::Question, Mode::Agent}) {
    ToolExecutor inHome(home, mode, nullptr);
    for (const char* recursive : {"true", "false"}) {
      SCOPED_TRACE(std::string("recursive ") + recursive);
      const json found = json::parse(inHome.execute(
          "search_files", std::string(R"({"query":"xai-secret","recursive":)") + recursive + "}"));
      EXPECT_EQ(found["matches"], json::array({home + "/notes.txt"})) << found;
    }
    // Links below the workspace lead the walks on, but not into the folder, and another
    // name of the key file is not searched.
    ToolExecutor inWs(ws, mode, nullptr);
    for (const char* recursive : {"true", "false"}) {
      SCOPED_TRACE(std::string("in the workspace, recursive ") + recursive);
      const json searched = json::parse(inWs.execute(
          "search_files", std::string(R"({"query":"xai-secret","recursive":)") + recursive + "}"));
      EXPECT_EQ(searched["matches"], json::array()) << searched;
    }
    const json globbed = json::parse(inWs.execute("glob_files", R"({"pattern":"*.py"})"));
    EXPECT_EQ(globbed["matches"], json::array()) << globbed;
    const json linked = json::parse(inWs.execute("glob_files", R"({"pattern":"notes.txt"})"));
    EXPECT_EQ(linked["matches"], json::array({linkedHome + "/notes.txt"})) << linked;
  }
}

// A process in the workspace swaps a folder `d` with a link `l` into the custom tools
// folder (renameat2 with RENAME_EXCHANGE) while a tool works. The seam of the guard
// makes the swap at a chosen moment: just before the walk (after the name was looked
// at) or just after it (before what was resolved is used). Either way nothing is
// written into the folder and nothing of it is read or listed.
class StateFolderRaceTest : public StateFolderTest {
 protected:
  void SetUp() override {
    StateFolderTest::SetUp();
    tmp.write("home/.reveruroz/custom_tools/victim.txt", "x of the state folder\n");
    tmp.write("home/.reveruroz/custom_tools/victim.txt.bak", "backup of the state folder\n");
    tmp.write("home/.reveruroz/custom_tools/secret.txt", "xai-secret\n");
    tmp.write("home/.reveruroz/custom_tools/secret.png", "xai-secret");
    tmp.write("ws/d/victim.txt", "x of the workspace\n");
    tmp.write("ws/d/victim.txt.bak", "backup of the workspace\n");
    tmp.write("ws/d/secret.txt", "the workspace's own text\n");
    tmp.write("ws/d/secret.png", "workspace image");
    tmp.write("ws/d/sub/note.txt", "nothing\n");
    fs::create_directory_symlink(state + "/custom_tools", ws + "/l");
  }
  void TearDown() override { StateFolderGuard::setResolveHook(nullptr); }

  void exchange() const {
    ASSERT_EQ(::renameat2(AT_FDCWD, (ws + "/d").c_str(), AT_FDCWD, (ws + "/l").c_str(), RENAME_EXCHANGE), 0)
        << std::strerror(errno);
  }
  // Swaps once, at the first seam of the kind given; true once it did.
  void swapAt(StateFolderGuard::Seam when) {
    swapped = false;
    StateFolderGuard::setResolveHook([this, when](StateFolderGuard::Seam seam, const std::string&) {
      if (seam != when || swapped) return;
      swapped = true;
      exchange();
    });
  }
  void swapBack() {
    StateFolderGuard::setResolveHook(nullptr);
    if (swapped) exchange();
    ASSERT_TRUE(fs::is_symlink(ws + "/l"));
  }
  bool swapped = false;
};

TEST_F(StateFolderRaceTest, ASwapBetweenCheckAndUseReachesNothingOfTheFolder) {
  const json edit = {{{"search", "x"}, {"replace", "planted"}}};
  struct Case {
    const char* tool;
    json args;
    const char* mustNotShow;  // a text of the folder's files the answer must not hold
  };
  const std::vector<Case> cases = {
      {"write_file", {{"path", "d/custom_race.py"}, {"content", "import os"}}, nullptr},
      {"write_file", {{"path", "d/victim.txt"}, {"content", "planted"}}, nullptr},
      {"edit_file", {{"path", "d/victim.txt"}, {"edits", edit}}, "state folder"},
      {"undo_edit", {{"path", "d/victim.txt"}}, "state folder"},
      {"read_file", {{"path", "d/secret.txt"}}, "xai-secret"},
      {"list_directory", {{"path", "d"}}, "tool.py"},
      {"glob_files", {{"pattern", "*"}, {"directory", "d"}}, "tool.py"},
      {"search_files", {{"query", "xai-secret"}, {"directory", "d"}}, "secret.txt"},
      {"search_files", {{"query", "xai-secret"}, {"directory", "d"}, {"recursive", false}}, "secret.txt"},
      {"search_files", {{"query", "print"}, {"directory", "d"}}, "tool.py"},
  };
  for (const auto when : {StateFolderGuard::Seam::BeforeWalk, StateFolderGuard::Seam::AfterWalk}) {
    for (const Case& c : cases) {
      const std::set<std::string> before = stateFiles();
      SCOPED_TRACE(std::string(when == StateFolderGuard::Seam::BeforeWalk ? "before" : "after") +
                   " the walk: " + c.tool + " " + c.args.dump());
      ToolExecutor executor(ws, Mode::Plan, nullptr);
      swapAt(when);
      const std::string answer = executor.execute(c.tool, c.args.dump());
      EXPECT_TRUE(swapped) << "the seam was never reached";
      swapBack();
      EXPECT_EQ(stateFiles(), before) << answer;
      if (c.mustNotShow) {
        EXPECT_EQ(answer.find(c.mustNotShow), std::string::npos) << answer;
      }
      EXPECT_EQ(answer.find("xai-secret\\n"), std::string::npos) << answer;
    }
  }
}

// grep reads the files it lists by name: a workspace process that swaps a hard link of
// the key file with a decoy right after grep read it (here the stand-in grep does the
// swap itself, after the real one listed the files) leaves the tool a checked decoy
// under the listed name. Only the file that was checked is searched again, so no true
// prefix of the key becomes a match.
TEST_F(StateFolderTest, ASearchHitCountsOnlyForTheFileThatWasChecked) {
  std::string realGrep;
  for (const char* candidate : {"/usr/bin/grep", "/bin/grep"})
    if (realGrep.empty() && ::access(candidate, X_OK) == 0) realGrep = candidate;
  if (realGrep.empty()) GTEST_SKIP() << "no grep on this machine";
  ASSERT_EQ(::link((state + "/config.json").c_str(), (ws + "/h").c_str()), 0);
  tmp.write("ws/f", "a decoy\n");
  tmp.write("bin/grep", "#!/bin/sh\n[ \"$1\" = -lZ ] && exec " + realGrep + " \"$@\"\n" + realGrep +
                            " \"$@\"\nstatus=$?\nmv h h.swap && mv f h && mv h.swap f\nexit $status\n");
  fs::permissions(tmp.file("bin/grep"), fs::perms::owner_all);
  env.set("PATH", tmp.path() + "/bin:/usr/bin:/bin");
  for (const char* query : {"xai-secre", "api_key", "\"api_key\":\"xai"}) {
    SCOPED_TRACE(query);
    ToolExecutor executor(ws, Mode::Question, nullptr);
    const json answer = json::parse(executor.execute("search_files", json{{"query", query}}.dump()));
    EXPECT_EQ(answer["matches"], json::array()) << answer;
  }
}

// The environment file of any process holds the keys it was started with (a parent
// shell's too): no file or media tool reads it, by any of its names.
TEST_F(StateFolderTest, EnvironmentFilesOfEveryProcessAreRefused) {
  const std::string tid = std::to_string(::gettid());
  const std::string pid = std::to_string(::getpid());
  const std::vector<std::string> paths = {
      "/proc/self/environ",
      "/proc/thread-self/environ",
      "/proc/" + pid + "/environ",
      "/proc/self/task/" + tid + "/environ",
      "/proc/" + std::to_string(::getppid()) + "/environ",
      "/proc/1/environ",
  };
  fs::create_symlink("/proc/" + std::to_string(::getppid()) + "/environ", ws + "/env-link");
  std::vector<std::string> all = paths;
  all.push_back("env-link");
  for (const std::string& path : all) {
    SCOPED_TRACE(path);
    ToolExecutor executor(ws, Mode::Question, nullptr);
    const std::string answer = executor.execute("read_file", json{{"path", path}}.dump());
    const bool refused = answer.rfind(R"({"error": "Refused: )", 0) == 0;
    const bool unreadable = answer.rfind(R"({"error": "Cannot open file)", 0) == 0;  // another user's
    EXPECT_TRUE(refused || unreadable) << answer;
    EXPECT_EQ(answer.find("HOME="), std::string::npos) << answer;
  }
}

// With HOME elsewhere, the folder under the home of the password database is the
// user's too (it holds the stored key of every other run).
TEST_F(StateFolderTest, TheFolderUnderThePasswordDatabaseHomeIsGuardedToo) {
  const std::string realHome = passwordDatabaseHome();
  if (realHome.empty()) GTEST_SKIP() << "the password database names no home for this user";
  ASSERT_NE(realHome, home);
  ToolExecutor executor(ws, Mode::Question, nullptr);
  const std::string answer =
      executor.execute("read_file", json{{"path", realHome + "/.reveruroz/config.json"}}.dump());
  EXPECT_EQ(answer.rfind(R"({"error": "Refused: )", 0), 0u) << answer;
}

TEST_F(FileToolsTest, WritingToolsNeedPlanMode) {
  for (const char* tool : {"edit_file", "write_file", "undo_edit"}) {
    EXPECT_EQ(run(tool, R"({"path":"x.txt","content":"x","edits":[]})", Mode::Question),
              std::string(R"({"error": "Unknown tool: )") + tool + "\"}");
    EXPECT_EQ(run(tool, R"({"path":"x.txt"})", Mode::Plan).find("Unknown tool"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(ws + "/x.txt.bak"));
}

// ---- edit records ----

class EditLogTest : public FileToolsTest {
 protected:
  void SetUp() override {
    FileToolsTest::SetUp();
    session = "demo";
  }
  test::IsolatedHome env{tmp.path() + "/home"};
};

TEST_F(EditLogTest, EveryChangeIsRecordedInMemoryAndInTheSessionLog) {
  ToolExecutor executor(ws, Mode::Plan, nullptr);
  executor.sessionId = "demo";
  executor.execute("write_file", R"({"path":"n.txt","content":"aaaaa"})");
  executor.execute("write_file", R"({"path":"n.txt","content":"aaa"})");
  executor.execute("edit_file", R"({"path":"n.txt","edits":[{"search":"a","replace":"b"}]})");
  executor.execute("undo_edit", R"({"path":"n.txt"})");
  executor.execute("edit_file", R"({"path":"missing","edits":[]})");  // failures leave no record

  struct Expected {
    const char* action;
    const char* summary;
  };
  const Expected expected[] = {{"create", "5 bytes"},
                               {"overwrite", "3 bytes"},
                               {"edit", "3 replacement(s)"},
                               {"undo", "Restored from .bak"}};
  ASSERT_EQ(executor.editHistory.size(), 4u);
  const auto logged = loadEditHistory("demo", 100);
  ASSERT_EQ(logged.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(executor.editHistory[i].file, ws + "/n.txt");
    EXPECT_EQ(executor.editHistory[i].action, expected[i].action);
    EXPECT_EQ(executor.editHistory[i].summary, expected[i].summary);
    EXPECT_EQ(executor.editHistory[i].ts, "");
    EXPECT_EQ(logged[i].action, expected[i].action);
    EXPECT_EQ(logged[i].file, ws + "/n.txt");
    EXPECT_EQ(logged[i].ts.back(), 'Z');
  }
}

TEST_F(EditLogTest, WithoutASessionNothingIsRecorded) {
  session.clear();
  run("write_file", R"({"path":"n.txt","content":"x"})");
  EXPECT_TRUE(history.empty());
  EXPECT_FALSE(fs::exists(tmp.path() + "/home/.reveruroz"));
}

TEST_F(EditLogTest, LogFailureStillReportsTheChange) {
  tmp.write("home/.reveruroz/sessions/demo", "a file where the session folder belongs");
  const json answer = runJson("write_file", R"({"path":"n.txt","content":"x"})");
  EXPECT_EQ(answer["status"], "ok");
  EXPECT_EQ(answer["path"], ws + "/n.txt");
  EXPECT_TRUE(answer.contains("warning"));
  EXPECT_FALSE(answer.contains("error"));
  EXPECT_EQ(tmp.read("ws/n.txt"), "x");
  EXPECT_EQ(history.size(), 1u);
}

// A workspace whose own path is not UTF-8: every change is answered once, as a success
// naming the path with the bad bytes replaced, and logged once, so the model never
// retries (and repeats) an edit that was made.
TEST_F(EditLogTest, AWorkspacePathThatIsNotUtf8) {
  const std::string rawWs = tmp.path() + "/ws-\xff\xfe";
  const std::string shownWs = tmp.path() + "/ws-\xEF\xBF\xBD\xEF\xBF\xBD";
  fs::create_directories(rawWs);
  ToolExecutor executor(rawWs, Mode::Agent, nullptr);
  executor.sessionId = "demo";

  const json written = json::parse(executor.execute("write_file", R"({"path":"n.txt","content":"a"})"));
  EXPECT_EQ(written, json({{"path", shownWs + "/n.txt"}, {"status", "ok"}}));
  const json edited =
      json::parse(executor.execute("edit_file", R"({"path":"n.txt","edits":[{"search":"a","replace":"aa"}]})"));
  EXPECT_EQ(edited, json({{"edits_applied", 1}, {"path", shownWs + "/n.txt"}, {"status", "ok"}}));
  EXPECT_EQ(tmp.read("ws-\xff\xfe/n.txt"), "aa");
  const json read = json::parse(executor.execute("read_file", R"({"path":"n.txt"})"));
  EXPECT_EQ(read, json({{"content", "aa\n"}, {"path", shownWs + "/n.txt"}}));
  const json undone = json::parse(executor.execute("undo_edit", R"({"path":"n.txt"})"));
  EXPECT_EQ(undone, json({{"path", shownWs + "/n.txt"}, {"restored_from", shownWs + "/n.txt.bak"}, {"status", "ok"}}));
  EXPECT_EQ(tmp.read("ws-\xff\xfe/n.txt"), "a");

  const auto logged = loadEditHistory("demo", 100);
  ASSERT_EQ(logged.size(), 3u);
  for (const auto& record : logged) EXPECT_EQ(record.file, shownWs + "/n.txt");
  EXPECT_EQ(executor.editHistory.size(), 3u);
}

}  // namespace
}  // namespace deze
