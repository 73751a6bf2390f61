/*
 * Tests how ToolExecutor admits, parses and answers tool calls, and the argument and answer
 * helpers its branches use. A call is checked against the Mode first: a refused tool gets the same
 * answer as a name that does not exist. The argument text is then parsed as one strict JSON
 * document with a depth limit, and names are checked for NUL before any tool runs. An exception
 * thrown inside a branch comes back as its message. getIntArg, getBoolArg and getStringArg read
 * arguments by JSON type, and fixedError and jsonAnswer build the answers.
 */
#include "executor/ToolExecutor.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/IsolatedHome.h"
#include "support/TempDir.h"
#include "tools/ToolRegistry.h"

namespace deze {
namespace {

using nlohmann::json;

class ToolExecutorTest : public test::TempDirTest {
 protected:
  // Each call builds a fresh executor rooted at the test's temp directory, so no state carries
  // from one call to the next.
  std::string run(const std::string& tool, const std::string& args, Mode mode = Mode::Agent) {
    ToolExecutor executor(tmp.path(), mode, nullptr);
    return executor.execute(tool, args);
  }
};

TEST_F(ToolExecutorTest, GateAnswersUnknownToolForNamesAndModesAlike) {
  struct Row {
    const char* name;
    Mode mode;
    bool admitted;
  };
  // Each row pairs a tool with a mode and says whether the gate lets it through. A refused call
  // must be indistinguishable from a call to a missing tool.
  const Row rows[] = {
      {"edit_file", Mode::Question, false},  {"edit_file", Mode::Plan, true},
      {"run_shell", Mode::Plan, false},      {"run_shell", Mode::Agent, true},
      {"generate_video", Mode::Plan, false}, {"update_project_notes", Mode::Agent, false},
      {"read_file", Mode::Question, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Arguments that no branch can act on, so an admitted call touches nothing.
    const std::string answer = run(row.name, R"({"path":""})", row.mode);
    // The expected text is built by hand so that the exact layout, with a space after the colon,
    // is checked. None of these names holds a character that would need escaping.
    const std::string unknown = std::string(R"({"error": "Unknown tool: )") + row.name + "\"}";
    // An admitted call may answer anything else, including an error from its own branch. Only
    // equality with the unknown-tool text is ruled out.
    if (row.admitted) {
      EXPECT_NE(answer, unknown);
    } else {
      EXPECT_EQ(answer, unknown);
    }
  }
}

// The registry offers the tools and the executor runs them from one table: every built-in
// of the catalogue reaches a branch of its own. Empty arguments make each branch refuse
// at once (a required argument missing, no key, no link), so nothing leaves the test.
TEST_F(ToolExecutorTest, EveryBuiltinOfTheCatalogueHasABranch) {
  test::IsolatedHome env{tmp.path() + "/home"};
  // The executor works in a workspace subfolder, kept apart from the home folder set up under the
  // same temp directory.
  std::filesystem::create_directories(tmp.file("workspace"));
  ToolExecutor executor(tmp.file("workspace"), Mode::Agent, nullptr);
  std::size_t builtins = 0;
  for (const auto& tool : ToolRegistry::getAllTools()) {
    // Each catalogue entry keeps its name under function.name. Custom tools are neither counted
    // nor called.
    const std::string name = tool["function"]["name"];
    if (ToolRegistry::isCustomTool(name)) continue;
    ++builtins;
    SCOPED_TRACE(name);
    const std::string answer = executor.execute(name, "{}");
    // With exceptions off, an answer that is not JSON parses to a discarded value, which is not an
    // object, so the assertion fails and prints the answer instead of throwing.
    const json parsed = json::parse(answer, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << answer;
    // value("error", "") gives an empty string when there is no error member, so a successful
    // answer passes too. Only a "not implemented" error fails.
    EXPECT_EQ(parsed.value("error", "").find("not implemented"), std::string::npos) << answer;
  }
  // Without this check an empty catalogue would pass with no branch ever tried.
  EXPECT_GT(builtins, 0u);
}

TEST_F(ToolExecutorTest, UnknownToolNameIsEscaped) {
  // The name holds a quote, a backslash, a newline and a control byte, and each must be escaped
  // for the answer to parse.
  const std::string name = "a\"b\\c\n\x01";
  const std::string answer = run(name, "{}");
  // rfind at position 0 tests for a prefix; the error layout keeps its space after the colon.
  EXPECT_EQ(answer.rfind(R"({"error": )", 0), 0u);
  // Parsing the answer back yields the exact name, so the escaping loses nothing.
  EXPECT_EQ(json::parse(answer)["error"], "Unknown tool: " + name);
}

TEST_F(ToolExecutorTest, ArgumentTextIsParsedWhole) {
  // The answer to "{}" is the baseline: read_file with every argument at its default.
  const std::string defaults = run("read_file", "{}");
  EXPECT_EQ(run("read_file", ""), defaults);  // empty text is an empty object
  // Valid JSON that is not an object is accepted, and each getter then falls back to its default.
  for (const char* other : {"[1,2]", "42", "\"two.txt\"", "null"}) {
    EXPECT_EQ(run("read_file", other), defaults) << other;  // getters fall back to defaults
  }
  // Whitespace only, an unclosed object, two documents, a trailing comma, a comment and single
  // quotes are all refused, so only one strict document is taken.
  for (const char* bad : {"   ", "{", "{} {}", "{\"path\": 1,}", "/* c */ {}", "{'path':'x'}"}) {
    SCOPED_TRACE(bad);
    const json answer = json::parse(run("read_file", bad));
    // An error answer carries the error member and nothing else.
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(
        answer["error"].get<std::string>().rfind("Invalid JSON arguments: [json.exception.parse_error", 0),
        0u)
        << answer;
  }
}

TEST_F(ToolExecutorTest, ArgumentsNestedTooDeepAreInvalidWithoutRecursing) {
  // There are 30,000 opening brackets around a string holding a NUL. Only the depth message proves
  // that the depth check fired before the NUL check and before any deep recursion.
  const std::string deep = std::string(30'000, '[') + R"("x\u0000")" + std::string(30'000, ']');
  // The deep value is tried both as a member of an object and as the whole argument text.
  for (const std::string& args : {R"({"path": )" + deep + "}", deep}) {
    const json answer = json::parse(run("read_file", args));
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer["error"].get<std::string>().rfind("Invalid JSON arguments: nested deeper than", 0), 0u)
        << answer;
  }
  // A shallow text of the same kind is parsed and meets the NUL check.
  const json shallow = json::parse(run("read_file", R"({"path": [[["x\u0000"]]]})"));
  // Three levels of nesting pass the depth check, and the NUL check still finds the string inside
  // the nested arrays.
  EXPECT_NE(shallow.value("error", "").find("NUL"), std::string::npos) << shallow;
}

TEST_F(ToolExecutorTest, NamesHoldingNulAreRefusedBeforeAnyToolRuns) {
  // secret.txt exists, and a name cut at its NUL would open it, so the refusal cannot be blamed on
  // a missing file.
  tmp.write("secret.txt", "s");
  for (const auto& [tool, args] : std::vector<std::pair<std::string, std::string>>{
           {"read_file", R"({"path":"secret.txt\u0000.png"})"},
           {"write_file", R"({"path":"new.txt\u0000x","content":"c"})"},
           {"list_directory", R"({"path":".\u0000"})"}}) {
    const auto answer = nlohmann::json::parse(run(tool, args, Mode::Agent));
    EXPECT_NE(answer.value("error", "").find("NUL"), std::string::npos) << tool << ": " << answer.dump();
  }
  // write_file is refused before anything is created.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("new.txt")));
  // Content is data: it may hold any character.
  const auto written =
      nlohmann::json::parse(run("write_file", R"({"path":"ok.txt","content":"a\u0000b"})", Mode::Agent));
  // The NUL refusal covers names only. The written content keeps its NUL.
  EXPECT_FALSE(written.contains("error")) << written.dump();
}

TEST_F(ToolExecutorTest, ExceptionsOutOfABranchBecomeTheirMessage) {
  tmp.write("f.txt", "abc");
  // search is a number, so reading it as a string throws type_error 302. The executor answers with
  // that exception's message as the error.
  const std::string typeError = run("edit_file", R"({"path":"f.txt","edits":[{"search":5,"replace":"x"}]})");
  EXPECT_EQ(typeError.rfind(R"({"error": "[json.exception.type_error.302])", 0), 0u) << typeError;

  // The file's bytes are not valid UTF-8, so building the answer throws type_error 316, which
  // again becomes the error.
  tmp.write("bin", "\xc3\x28");
  const std::string utf8 = run("read_file", R"({"path":"bin"})");
  EXPECT_EQ(utf8.rfind(R"({"error": "[json.exception.type_error.316] invalid UTF-8 byte)", 0), 0u) << utf8;
}

TEST(ToolArgumentTest, IntegersConvertOnlyFromNumbersAndClamp) {
  struct Row {
    const char* args;
    int expected;
  };
  // Only JSON numbers convert. Strings, booleans, null, a missing key and a non-object argument
  // all give the default 60. Floats truncate toward zero (12.9 gives 12, -3.5 gives -3). Values
  // beyond int, such as 2^32, the largest unsigned 64-bit value or ±1e300, clamp to INT_MAX or
  // INT_MIN.
  const Row rows[] = {
      {R"({"timeout":30})", 30},
      {R"({"timeout":"30"})", 60},
      {R"({"timeout":true})", 60},
      {R"({"timeout":null})", 60},
      {R"({"timeout":12.9})", 12},
      {R"({"timeout":-3.5})", -3},
      {R"({"other":5})", 60},
      {R"({"timeout":1e300})", INT_MAX},
      {R"({"timeout":-1e300})", INT_MIN},
      {R"({"timeout":4294967296})", INT_MAX},
      {R"({"timeout":18446744073709551615})", INT_MAX},
      {R"({"timeout":-9223372036854775808})", INT_MIN},
      {R"([30])", 60},
  };
  for (const auto& row : rows)
    EXPECT_EQ(getIntArg(json::parse(row.args), "timeout", 60), row.expected) << row.args;
}

TEST(ToolArgumentTest, BooleansAndTextsKeepTheirJsonType) {
  // The string "false" and the number 0 are not booleans, so the default true stands.
  EXPECT_TRUE(getBoolArg(json::parse(R"({"recursive":"false"})"), "recursive", true));
  EXPECT_TRUE(getBoolArg(json::parse(R"({"recursive":0})"), "recursive", true));
  EXPECT_FALSE(getBoolArg(json::parse(R"({"recursive":false})"), "recursive", true));
  EXPECT_TRUE(getBoolArg(json::parse(R"({"recursive":true})"), "recursive", false));
  EXPECT_EQ(getStringArg(json::parse(R"({"path":"a"})"), "path", "d"), "a");
  // 7 is not a string, and a bare string is not an object, so both give the default "d".
  EXPECT_EQ(getStringArg(json::parse(R"({"path":7})"), "path", "d"), "d");
  EXPECT_EQ(getStringArg(json::parse(R"("path")"), "path", "d"), "d");
}

TEST(FixedErrorTest, MessagesAreEscapedAndAlwaysParse) {
  EXPECT_EQ(fixedError("query is required"), R"({"error": "query is required"})");
  EXPECT_EQ(fixedError("Cannot open file: /a \"b\"\\c"), R"({"error": "Cannot open file: /a \"b\"\\c"})");
  // A tab and a control byte survive the round trip through escaping.
  EXPECT_EQ(json::parse(fixedError("tab\there\x01")).at("error"), "tab\there\x01");
  // Even an invalid byte yields text that parses; it is not discarded.
  EXPECT_FALSE(json::parse(fixedError("bad \xff byte"), nullptr, false).is_discarded());
  EXPECT_EQ(fixedError("caf\xc3\xa9"), "{\"error\": \"caf\xc3\xa9\"}");  // UTF-8 stays unescaped
}

TEST(JsonAnswerTest, CompactSortedAndStrict) {
  // jsonAnswer dumps compact JSON with keys in sorted order, content before path, as nlohmann's
  // default std::map object gives.
  EXPECT_EQ(jsonAnswer({{"path", "p"}, {"content", "caf\xc3\xa9"}}),
            "{\"content\":\"caf\xc3\xa9\",\"path\":\"p\"}");
  // Unlike fixedError, an invalid byte here throws type_error instead of being mended, and the
  // executor turns such an exception into the answer's error.
  EXPECT_THROW(jsonAnswer({{"content", "\xff"}}), json::type_error);
}

}  // namespace
}  // namespace deze
