/*
 * Tests formatToolResultForDisplay, which turns a tool name and its raw result text into a "[Tool]
 * name: ..." display text. A table of cases fixes the rules. An error text takes priority over
 * every tool rule. Edit, shell, read, search and directory tools each pull fixed fields from a
 * JSON object, and a result of the wrong shape falls back to the raw text. The compact form cuts
 * long output at fixed byte limits on whole UTF-8 characters, while the full form shows
 * everything.
 */
#include "agent/ToolActivity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace deze {
namespace {

using nlohmann::json;

struct LineCase {
  const char* label;
  std::string tool;
  std::string result;
  bool full;
  std::string expected;
};

// Builds {"matches":["m0",...]} with count items for the match-list limit cases.
std::string matchesResult(int count) {
  json matches = json::array();
  for (int i = 0; i < count; ++i) matches.push_back("m" + std::to_string(i));
  return json{{"matches", matches}}.dump();
}

// Builds {"entries":["e0",...]} with count items for the directory-listing limit cases.
std::string entriesResult(int count) {
  json entries = json::array();
  for (int i = 0; i < count; ++i) entries.push_back("e" + std::to_string(i));
  return json{{"entries", entries}}.dump();
}

std::vector<LineCase> lineCases() {
  // Dumps to more than 200 bytes, so the general compact cut applies.
  const std::string glob300 = json{{"files", std::string(280, 'g')}}.dump();
  // Limits: 200 bytes plus "..." for raw or unrecognised results, 400 bytes for read content with
  // "\n..." on its own line, 8 matches, and 12 entries before "...". Errors are never cut. A shell
  // exit code is truncated toward zero (-3.7 gives -3), true becomes 1, and values beyond int are
  // clamped. An exit code given as text falls back to the raw result.
  return {
      {"not JSON, short", "read_file", "plain words", false, "[Tool] read_file: plain words"},
      {"not JSON, cut at the general limit", "run_shell", std::string(250, 'x'), false,
       "[Tool] run_shell: " + std::string(200, 'x') + "..."},
      {"error message is never cut", "read_file", json{{"error", std::string(300, 'e')}}.dump(), false,
       "[Tool] read_file: error: " + std::string(300, 'e')},
      {"error rule comes before the tool rules", "edit_file", R"({"error":"no match","path":"a"})", false,
       "[Tool] edit_file: error: no match"},
      {"error that is an object falls back to raw text", "edit_file", R"({"error":{"code":1}})", false,
       R"([Tool] edit_file: {"error":{"code":1}})"},
      {"null error falls back to raw text", "custom_x", R"({"error":null})", false,
       R"([Tool] custom_x: {"error":null})"},
      {"edit ok with path", "edit_file", R"({"path":"src/a.c","status":"ok"})", false,
       "[Tool] edit_file: ok (src/a.c)"},
      {"edit status of any type", "edit_file", R"({"status":false})", false, "[Tool] edit_file: ok"},
      {"edit without status or path", "edit_file", R"({"other":1})", false, "[Tool] edit_file: "},
      {"edit result that is an array", "edit_file", R"([1,2])", false, "[Tool] edit_file: "},
      {"edit path that is a number", "edit_file", R"({"path":5,"status":"ok"})", false,
       R"([Tool] edit_file: {"path":5,"status":"ok"})"},
      {"shell exit and two lines", "run_shell", R"({"exit_code":0,"stdout":"a\nb\n"})", false,
       "[Tool] run_shell: exit 0\n    a\n    b"},
      {"shell keeps an empty line unindented", "run_tests", R"({"exit_code":1,"stdout":"a\n\nb"})", false,
       "[Tool] run_tests: exit 1\n    a\n\n    b"},
      {"shell without output", "run_shell", R"({"exit_code":2,"stdout":""})", false,
       "[Tool] run_shell: exit 2"},
      {"shell fractional and boolean exit codes", "run_shell", R"({"exit_code":-3.7})", false,
       "[Tool] run_shell: exit -3"},
      {"shell boolean exit code", "run_shell", R"({"exit_code":true})", false, "[Tool] run_shell: exit 1"},
      {"shell huge exit code is clamped", "run_shell", R"({"exit_code":1e300})", false,
       "[Tool] run_shell: exit 2147483647"},
      {"shell exit code as text falls back", "run_shell", R"({"exit_code":"0"})", false,
       R"([Tool] run_shell: {"exit_code":"0"})"},
      {"shell stdout only", "run_shell", R"({"stdout":"x"})", false, "[Tool] run_shell: \n    x"},
      {"shell result that is not an object", "run_shell", R"("done")", false, "[Tool] run_shell: "},
      {"read content on the next line", "read_file", R"({"content":"abc"})", false,
       "[Tool] read_file: \nabc"},
      {"read content of exactly the compact limit", "read_file",
       json{{"content", std::string(400, 'c')}}.dump(), false,
       "[Tool] read_file: \n" + std::string(400, 'c')},
      {"read content over the compact limit", "read_file", json{{"content", std::string(401, 'c')}}.dump(),
       false, "[Tool] read_file: \n" + std::string(400, 'c') + "\n..."},
      {"read content over the compact limit, full", "read_file",
       json{{"content", std::string(401, 'c')}}.dump(), true, "[Tool] read_file: \n" + std::string(401, 'c')},
      {"notes without content", "read_project_notes", R"({"memory":[]})", false,
       "[Tool] read_project_notes: "},
      {"ten matches in compact form", "search_files", matchesResult(10), false,
       "[Tool] search_files: \n    m0\n    m1\n    m2\n    m3\n    m4\n    m5\n    m6\n    m7\n    ..."},
      {"exactly eight matches", "search_files", matchesResult(8), false,
       "[Tool] search_files: \n    m0\n    m1\n    m2\n    m3\n    m4\n    m5\n    m6\n    m7"},
      {"ten matches in full form", "search_files", matchesResult(10), true,
       "[Tool] search_files: \n    m0\n    m1\n    m2\n    m3\n    m4\n    m5\n    m6\n    m7\n    m8\n    "
       "m9"},
      {"null matches", "search_files", R"({"matches":null})", false, "[Tool] search_files: "},
      {"matches that are a number", "search_files", R"({"matches":3})", false,
       R"([Tool] search_files: {"matches":3})"},
      {"match that is not text", "search_files", R"({"matches":["a",1]})", false,
       R"([Tool] search_files: {"matches":["a",1]})"},
      {"search without matches shows the raw text", "search_files", R"({"count":0})", false,
       R"([Tool] search_files: {"count":0})"},
      {"three entries", "list_directory", R"({"entries":["a","b","c"]})", false,
       "[Tool] list_directory: \n    a b c"},
      {"thirteen entries in compact form", "list_directory", entriesResult(13), false,
       "[Tool] list_directory: \n    e0 e1 e2 e3 e4 e5 e6 e7 e8 e9 e10 e11 ..."},
      {"entries that are an empty object", "list_directory", R"({"entries":{}})", false,
       "[Tool] list_directory: "},
      {"other tool, 300 bytes in compact form", "glob_files", glob300, false,
       "[Tool] glob_files: " + glob300.substr(0, 200) + "..."},
      {"other tool, not re-serialised", "custom_tool", "{ \"b\": 1,  \"a\": 2 }", false,
       "[Tool] custom_tool: { \"b\": 1,  \"a\": 2 }"},
      {"names compare case-sensitively", "Read_File", R"({"content":"abc"})", false,
       R"([Tool] Read_File: {"content":"abc"})"},
  };
}

TEST(ToolActivityTest, ResultLines) {
  for (const auto& c : lineCases()) {
    // The label names the rule a failing case exercises.
    EXPECT_EQ(formatToolResultForDisplay(c.tool, c.result, c.full), c.expected) << c.label;
  }
}

TEST(ToolActivityTest, CompactShellOutputEndsWithIndentedMarker) {
  std::string output;
  for (int i = 0; i < 100; ++i) output += "line" + std::to_string(i % 10) + "\n";  // 600 bytes
  std::string line = formatToolResultForDisplay("run_shell", json{{"stdout", output}}.dump(), false);
  // 500 bytes are 83 whole lines and "li"; the marker is indented like every line.
  EXPECT_TRUE(line.ends_with("\n    line2\n    li\n        ...")) << line;
  // There is one newline before each of the 84 kept lines (83 whole lines and "li"), plus one
  // before the marker.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 85);
  std::string full = formatToolResultForDisplay("run_shell", json{{"stdout", output}}.dump(), true);
  // The full form keeps all 100 lines and adds no marker.
  EXPECT_EQ(full.find("..."), std::string::npos);
}

TEST(ToolActivityTest, CutsEndOnWholeCharacters) {
  // 199 ASCII bytes, then a three-byte character straddling the 200-byte limit.
  std::string raw = std::string(199, 'a') + "\xE2\x82\xAC" + "tail";
  // The cut backs off to 199 bytes rather than splitting the euro sign, and "..." follows
  // directly.
  EXPECT_EQ(formatToolResultForDisplay("glob_files", raw, false),
            "[Tool] glob_files: " + std::string(199, 'a') + "...");

  // A two-byte character straddles the 400-byte read limit, so only 399 bytes are kept and the
  // marker goes on its own line.
  std::string content = std::string(399, 'c') + "\xC3\xA9" + "more";
  std::string line = formatToolResultForDisplay("read_file", json{{"content", content}}.dump(), false);
  EXPECT_EQ(line, "[Tool] read_file: \n" + std::string(399, 'c') + "\n...");
}

}  // namespace
}  // namespace deze
