/*
 * Tests the POST /api/tools/test route, which runs a stored custom tool script on a JSON input and
 * answers with exit_code, timed_out, and either output or error. Each test starts a server through
 * the fixture and writes scripts into the tool folder. It then posts through run and checks both
 * the JSON reply and which files are left in that folder. SetUp points the DODARIRAD_EVUVOV
 * setting at sh, so the .py files hold shell code. The cases cover how output is read, the input
 * file's name and removal, refused names, concurrent runs, the time limit, the output cap, real
 * Python and how the found command is kept.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "process/ProcessRunner.h"
#include "routes/ToolRoutesFixture.h"

namespace deze {
namespace {

using nlohmann::json;

// Test runs of a tool's script. The scripts are shell code run by "sh" (the configured
// Python command), so that no Python is needed, except where Python itself is tried.
class ToolTestRoute : public test::ToolRoutesTest {
 protected:
  // The base fixture is set up first. The home path and the setting are then laid over it.
  void SetUp() override {
    ToolRoutesTest::SetUp();
    // Paths with a space and a quote must reach the script as they are.
    useHome(tmp.path() + "/it's a \"home\"");
    // The one test that needs Python unsets this, so that the route falls back to python3.
    env.set("DODARIRAD_EVUVOV", "sh");
  }
  // Each server gets a fresh PythonCommandCache, so a command found in an earlier test is not
  // reused. ThePythonCommandIsFoundOnceAndKept shows that a cache keeps the first command it
  // finds.
  static ToolRouteOptions ownCache(int timeoutSeconds = kToolTestTimeoutSeconds) {
    return {timeoutSeconds, std::make_shared<PythonCommandCache>()};
  }
  // "input" is sent only when given. Leaving it out lets a test check the route's default, which
  // the "no input" case shows to be an empty object.
  test::Answer run(const std::string& name, const std::optional<json>& input = std::nullopt) const {
    json body = {{"name", name}};
    if (input) body["input"] = *input;
    return post("/api/tools/test", body);
  }
};

TEST_F(ToolTestRoute, RunsTheScriptWithItsInputAndReportsTheOutcome) {
  start(ownCache());
  struct Case {
    const char* what;
    std::string script;
    std::optional<json> input;
    json expected;
  };
  // The scripts read their input file from $1. A JSON reply is parsed into "output", any other
  // text stays a string with its newline, and on a non-zero exit the combined stdout and stderr
  // become "error". The byte 0xFF becomes U+FFFD, which is EF BF BD in UTF-8.
  const Case cases[] = {
      {"JSON output is parsed",
       "cat \"$1\"",
       json{{"b", {1, 2}}, {"a", "é"}},
       {{"exit_code", 0}, {"timed_out", false}, {"output", {{"a", "é"}, {"b", {1, 2}}}}}},
      {"no input gives an empty object",
       "cat \"$1\"; echo",
       std::nullopt,
       {{"exit_code", 0}, {"timed_out", false}, {"output", json::object()}}},
      {"a JSON text is a value too",
       "echo '\"done\"'",
       json::object(),
       {{"exit_code", 0}, {"timed_out", false}, {"output", "done"}}},
      {"plain words are kept as text",
       "echo hello world",
       json::object(),
       {{"exit_code", 0}, {"timed_out", false}, {"output", "hello world\n"}}},
      {"no output", "true", json::object(), {{"exit_code", 0}, {"timed_out", false}, {"output", ""}}},
      {"failure gives the output as error",
       "echo out; echo err >&2; exit 1",
       json::object(),
       {{"exit_code", 1}, {"timed_out", false}, {"error", "out\nerr\n"}}},
      {"bytes that are not UTF-8 are replaced",
       "printf '\\377ok'",
       json::object(),
       {{"exit_code", 0}, {"timed_out", false}, {"output", "\xEF\xBF\xBDok"}}},
      {"the script's own folder is the working folder",
       "basename \"$PWD\"",
       json::object(),
       {{"exit_code", 0}, {"timed_out", false}, {"output", "custom_tools\n"}}},
  };
  // Each case gets its own script name, custom_case0 to custom_case7, so no case runs an earlier
  // case's script.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "custom_case" + std::to_string(index++);
    writeToolFile(name + ".py", c.script);
    const auto answer = run(name, c.input);
    EXPECT_EQ(answer.status, 200);
    // Printing the raw body makes a parse or shape mismatch readable in the failure message.
    EXPECT_EQ(answer.json(), c.expected) << answer.body;
  }
  // Only the scripts remain: every input file is gone after its run.
  for (const auto& entry : toolFolderEntries()) EXPECT_TRUE(entry.ends_with(".py")) << entry;
}

TEST_F(ToolTestRoute, TheInputFileIsWrittenCompactlyAndRemovedAfterwards) {
  start(ownCache());
  // The script reports its input file's name and content and leaves a copy behind.
  writeToolFile("custom_peek.py", "basename \"$1\"; cat \"$1\"; cp \"$1\" seen.copy");
  // The null member shows that null values survive the compact dump.
  const auto answer = run("custom_peek", json{{"k", "v"}, {"n", nullptr}});
  ASSERT_EQ(answer.status, 200);
  // The first line is not JSON, so the whole output comes back as one string.
  const std::string output = answer.json()["output"];
  // The first line is the input file's base name and the rest is its content.
  const auto lineEnd = output.find('\n');
  ASSERT_NE(lineEnd, std::string::npos) << output;
  const std::string inputName = output.substr(0, lineEnd);
  EXPECT_TRUE(inputName.starts_with("custom_peek-")) << inputName;
  EXPECT_TRUE(inputName.ends_with(".test-input")) << inputName;
  // Compact means no spaces after ':' or ','. The copy made at run time shows that the file
  // existed while the script ran.
  EXPECT_EQ(output.substr(lineEnd + 1), R"({"k":"v","n":null})");
  // Files the script created are left alone, while the input file is removed.
  EXPECT_EQ(toolFolderEntries(), (std::set<std::string>{"custom_peek.py", "seen.copy"}));
}

TEST_F(ToolTestRoute, BadNamesAnswer404AndRunNothing) {
  start(ownCache());
  // A script that would leave a mark if it ran.
  writeToolFile("custom_real.py", "touch ran.mark");
  // A folder with a script's name checks that a path which exists but is no file is refused too.
  std::filesystem::create_directories(toolFile("custom_folder.py"));
  const json notFound = {{"error", "tool script not found"}};
  // The names are empty, unknown, a path leaving the folder, a name with the suffix, one with a
  // space, one with a shell command and the folder. Any of them that ran custom_real would leave
  // ran.mark behind.
  const json names[] = {"",
                        "custom_missing",
                        "../custom_tools/custom_real",
                        "custom_real.py",
                        "custom real",
                        "custom_real;touch x",
                        "custom_folder"};
  for (const auto& name : names) {
    const auto answer = post("/api/tools/test", json{{"name", name}, {"input", {{"a", 1}}}});
    EXPECT_EQ(answer.status, 404) << name;
    EXPECT_EQ(answer.json(), notFound) << name;
  }
  // A body with no name is treated like an unknown name, while unparsable JSON has its own error.
  EXPECT_EQ(post("/api/tools/test", json::object()).json(), notFound);
  EXPECT_EQ(postRaw("/api/tools/test", "{nope").json(), (json{{"error", "invalid JSON"}}));
  // Neither ran.mark nor x exists, so no script or shell command ran.
  EXPECT_EQ(toolFolderEntries(), (std::set<std::string>{"custom_folder.py", "custom_real.py"}));
}

TEST_F(ToolTestRoute, ConcurrentRunsOfOneToolEachSeeTheirOwnInput) {
  start(ownCache());
  // Both runs are inside the script at the same time before either reads its input.
  writeToolFile("custom_slow.py",
                "touch \"started.$$\"; n=0; while [ $(ls started.* | wc -l) -lt 2 ] && "
                "[ $n -lt 100 ]; do sleep 0.05; n=$((n+1)); done; cat \"$1\"");
  // Both launches use std::launch::async, so the two requests really overlap. Each run touches
  // started.<pid> and waits for two such files, for at most 100 × 0.05 s = 5 s, before it reads
  // $1. If both runs shared one input file, one of them would print the other's input.
  auto first = std::async(std::launch::async, [&] { return run("custom_slow", json{{"run", 1}}); });
  auto second = std::async(std::launch::async, [&] { return run("custom_slow", json{{"run", 2}}); });
  EXPECT_EQ(first.get().json()["output"], (json{{"run", 1}}));
  EXPECT_EQ(second.get().json()["output"], (json{{"run", 2}}));
}

TEST_F(ToolTestRoute, ALongRunIsKilledAtTheTimeLimit) {
  // The time limit is 1 second, against a script that sleeps 30.
  start(ownCache(1));
  writeToolFile("custom_sleepy.py", "echo begun; sleep 30");
  const auto started = std::chrono::steady_clock::now();
  const auto answer = run("custom_sleepy");
  // Finishing well under 10 s shows that the script was killed rather than waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(answer.status, 200);
  const json reply = answer.json();
  // A killed run reports exit code -1 with an error. It has no output, even though "begun" was
  // printed.
  EXPECT_EQ(reply["exit_code"], -1);
  EXPECT_EQ(reply["timed_out"], true);
  EXPECT_TRUE(reply.contains("error")) << answer.body;
  EXPECT_FALSE(reply.contains("output"));
  // The input file is removed after a killed run as well.
  EXPECT_EQ(toolFolderEntries(), (std::set<std::string>{"custom_sleepy.py"}));
}

TEST_F(ToolTestRoute, LongOutputIsCutAndMarked) {
  start(ownCache());
  // The script writes 6,000,000 'x' bytes. The reply holds exactly kMaxTestOutputBytes of them
  // followed by kTestOutputCutMarker.
  writeToolFile("custom_chatty.py", "head -c 6000000 /dev/zero | tr '\\0' x");
  const auto answer = run("custom_chatty");
  ASSERT_EQ(answer.status, 200);
  const std::string output = answer.json()["output"];
  EXPECT_EQ(output, std::string(kMaxTestOutputBytes, 'x') + std::string(kTestOutputCutMarker));
}

TEST_F(ToolTestRoute, RunsRealPythonWhenNoCommandIsConfigured) {
  env.unset("DODARIRAD_EVUVOV");
  // The test is skipped where python3 cannot run within 5 seconds.
  if (runShellCommand("", "python3 --version", 5).exitCode != 0) GTEST_SKIP() << "no python3 here";
  start(ownCache());
  writeToolFile("custom_double.py",
                "import json, sys\n"
                "data = json.load(open(sys.argv[1]))\n"
                "print(json.dumps({\"result\": data[\"x\"] * 2}))\n");
  const auto answer = run("custom_double", json{{"x", 21}});
  ASSERT_EQ(answer.status, 200);
  // The input x = 21 is doubled to 42 and parsed back from the printed JSON.
  EXPECT_EQ(answer.json(), (json{{"exit_code", 0}, {"timed_out", false}, {"output", {{"result", 42}}}}));

  // SystemExit with a text writes that text to stderr and exits with status 1, which the route
  // reports as the error.
  writeToolFile("custom_broken.py", "raise SystemExit('bad input')\n");
  const auto failed = run("custom_broken");
  EXPECT_EQ(failed.json()["exit_code"], 1);
  EXPECT_EQ(failed.json()["error"], "bad input\n");
}

// The cache is kept outside the server so that the test can read what it holds.
TEST_F(ToolTestRoute, ThePythonCommandIsFoundOnceAndKept) {
  const auto cache = std::make_shared<PythonCommandCache>();
  start({kToolTestTimeoutSeconds, cache});
  writeToolFile("custom_echo.py", "echo ran");
  EXPECT_EQ(run("custom_echo").json()["output"], "ran\n");
  // Later changes of the setting do not reach a command already found.
  env.set("DODARIRAD_EVUVOV", "false");
  // If the command were looked up again, `false` would run, which exits 1 without "ran".
  EXPECT_EQ(run("custom_echo").json()["output"], "ran\n");
  EXPECT_EQ(cache->get(), "sh");
}

}  // namespace
}  // namespace deze
