/*
 * Tests the shell-running tools (run_shell, run_tests with its runner detection, and custom Python
 * tools) and the helpers isDangerousCommand, shellQuote, generateUuid and the Python command
 * lookup. Most tests put stub scripts on a temporary PATH that echo their name and arguments, so
 * the exact command chosen and the JSON answer text can be checked without real toolchains.
 * Fixtures change PATH, HOME and DODARIRAD_EVUVOV through EnvGuard. getPythonCommand keeps its
 * first result for the whole process, so every test here that sets that variable sets python3.
 * Timeouts, stops, output cutting, isolation from the caller's standard input and removal of
 * custom tool argument files are covered as well.
 */
#include "executor/ShellTools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "executor/ToolHandlers.h"
#include "executor/ToolExecutor.h"
#include "executor/ToolStop.h"
#include "process/ProcessRunner.h"
#include "support/EnvGuard.h"
#include "support/StopAfter.h"
#include "support/TempDir.h"
#include "tools/ToolRegistry.h"

namespace deze {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::EnvGuard;
using test::TempDir;

// Parses the argument text; invalid JSON throws, so test argument strings must be valid JSON.
nlohmann::json args(const std::string& text) { return nlohmann::json::parse(text); }

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes an executable shell script.
void writeScript(const TempDir& tmp, const std::string& relative, const std::string& body) {
  // The shebang plus mode 0755 let PATH lookups run the script directly.
  tmp.write(relative, "#!/bin/sh\n" + body + "\n");
  ::chmod(tmp.file(relative).c_str(), 0755);
}

class ShellToolsTest : public test::TempDirTest {
 protected:
  // Agent mode is the mode in which the executor offers run_shell and run_tests, as the last test
  // shows; the helpers below call the handlers directly.
  ShellToolsTest() : executor(tmp.path(), Mode::Agent, nullptr) {}
  std::string shell(const std::string& arguments) { return handlers::runShellTool(executor, args(arguments)); }
  std::string tests(const std::string& arguments) { return handlers::runTestsTool(executor, args(arguments)); }
  ToolExecutor executor;
};

struct ShellCase {
  // For custom tools this holds the tool name rather than argument JSON.
  const char* arguments;
  const char* answer;
};

TEST_F(ShellToolsTest, RunShellAnswers) {
  tmp.write("sub/marker.txt", "x");
  // Standard error is merged into stdout. The error answers are fixed text with a space after the
  // colon, unlike the dumped JSON of a run.
  const ShellCase cases[] = {
      {R"({"command":"echo hi"})", R"({"exit_code":0,"stdout":"hi\n"})"},
      {R"({"command":"exit 3"})", R"({"exit_code":3,"stdout":""})"},
      {R"({"command":"echo out; echo err >&2; exit 1"})", R"({"exit_code":1,"stdout":"out\nerr\n"})"},
      {R"({"command":"ls","working_dir":"sub"})", R"({"exit_code":0,"stdout":"marker.txt\n"})"},
      // A directory that cannot be entered is an ordinary answer with the runner's 127.
      {R"({"command":"echo hi","working_dir":"missing"})", R"({"exit_code":127,"stdout":""})"},
      // Binary output keeps its exit code; the stray byte becomes U+FFFD.
      {R"({"command":"printf 'a\\377b'; exit 4"})",
       "{\"exit_code\":4,\"stdout\":\"a\xEF\xBF\xBD"
       "b\"}"},
      {R"({})", R"({"error": "command required"})"},
      {R"({"command":""})", R"({"error": "command required"})"},
      {R"({"command":42})", R"({"error": "command required"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell(c.arguments), c.answer) << c.arguments;
}

TEST_F(ShellToolsTest, RunShellTimeOutsStopTheCommand) {
  // 0 and negative time-outs count as one second.
  for (const char* timeout : {"1", "0", "-5"}) {
    const auto start = std::chrono::steady_clock::now();
    const auto answer = nlohmann::json::parse(
        shell(std::string(R"({"command":"echo started; sleep 5","timeout":)") + timeout + "}"));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer["exit_code"], -1) << timeout;
    EXPECT_EQ(answer["timed_out"], true) << timeout;
    EXPECT_EQ(answer["stdout"], "started\n") << timeout;
    // Finishing well under the 5-second sleep shows the command was killed rather than waited for.
    EXPECT_LT(elapsed, std::chrono::seconds(4)) << timeout;
  }
  // timed_out appears only when the limit was hit.
  EXPECT_FALSE(nlohmann::json::parse(shell(R"({"command":"true","timeout":1})")).contains("timed_out"));
}

TEST(DangerousCommand, Patterns) {
  // The checks are case-insensitive for sudo, catch rm with a combined -rf anywhere, redirection
  // onto /dev/, dd, mkfs, the fork bomb and chmod 777. Split "-r -f", plain "rm -r" and "-rf"
  // after another program are not flagged.
  const std::pair<const char*, bool> cases[] = {
      {"SUDO apt install x", true},
      {"rm x -rf", true},
      {"ls > /dev/null", true},
      {"ls >/dev/sda", true},
      {"rm -rf /", true},
      {"dd if=/dev/zero of=x", true},
      {"mkfs.ext4 /dev/x", true},
      {":(){ :|:& };:", true},
      {"chmod 777 x", true},
      {"echo | sudo tee", true},
      {"rm -r -f x", false},
      {"rm -r x", false},
      {"ls", false},
      {"chmod 755 x", false},
      {"grep -rf pattern", false},
  };
  for (const auto& [command, dangerous] : cases) EXPECT_EQ(isDangerousCommand(command), dangerous) << command;
}

TEST_F(ShellToolsTest, DangerousCommandAsksTheCallbackWhenThereIsOne) {
  std::vector<std::string> questions;
  std::string reply;
  executor.askUser = [&](const std::string& question) {
    questions.push_back(question);
    return reply;
  };
  // "rm -rf" appears only as arguments to true, so running it is harmless while still matching the
  // pattern.
  const std::string command = R"({"command":"echo ran; true rm -rf nothing"})";

  reply = "Yes";  // the test is case-sensitive
  EXPECT_EQ(shell(command), R"({"error": "User declined to run dangerous command"})");
  reply = "no";
  EXPECT_EQ(shell(command), R"({"error": "User declined to run dangerous command"})");
  // "yes please" runs the command, so the reply need not be exactly "yes".
  reply = "yes please";
  EXPECT_EQ(shell(command), R"({"exit_code":0,"stdout":"ran\n"})");
  // One question per dangerous call, including the declined ones.
  ASSERT_EQ(questions.size(), 3u);
  EXPECT_EQ(questions[0],
            "Dangerous command detected: \"echo ran; true rm -rf nothing\". Run anyway? (yes/no)");

  EXPECT_EQ(shell(R"({"command":"echo safe"})"), R"({"exit_code":0,"stdout":"safe\n"})");
  EXPECT_EQ(questions.size(), 3u) << "a harmless command asks nothing";

  // Without a callback the command runs without asking.
  executor.askUser = nullptr;
  EXPECT_EQ(shell(command), R"({"exit_code":0,"stdout":"ran\n"})");
}

// Stub runners on a temporary PATH print their name and arguments.
class RunTestsTest : public ShellToolsTest {
 protected:
  void SetUp() override {
    for (const char* runner : {"make", "cargo", "npm", "go", "cmake", "ctest", "pytest", "python3"}) {
      // Each stub prints its own name followed by its arguments, so the output shows exactly what
      // was invoked.
      writeScript(tmp, std::string("bin/") + runner, std::string("echo ") + runner + " \"$@\"");
    }
    // The Python command is found once per process; every test of this program that
    // finds it names python3, so whichever runs first, it is python3.
    env.set("PATH", tmp.file("bin")).set("DODARIRAD_EVUVOV", "python3");
  }
  // Restores PATH and the Python setting when the test ends.
  EnvGuard env;
};

struct DetectionCase {
  std::vector<std::pair<std::string, std::string>> files;  // path -> content
  const char* command;
  const char* output;
};

// Prefers pytest on PATH and falls back to the module form only when pytest is missing; stderr is
// discarded either way.
constexpr const char* kPytest =
    "if command -v pytest >/dev/null 2>&1; then pytest -v 2>/dev/null; else python3 -m pytest -v "
    "2>/dev/null; fi";

// Builds the existing build folder, then reads ctest --help: a ctest that lists --test-dir is
// pointed at build, an older one is run from inside build.
constexpr const char* kCtestCommand =
    "cmake --build build 2>/dev/null && case \"$(ctest --help 2>/dev/null)\" in *--test-dir*) ctest --test-dir "
    "build 2>/dev/null;; *) cd build && ctest 2>/dev/null;; esac";

TEST_F(RunTestsTest, DetectsTheRunnerFromMarkerFiles) {
  // The order encodes precedence: Makefile over package.json, Cargo over package.json,
  // package.json over go.mod, go.mod over CMake. A Makefile target named unittest or check picks
  // "make test" or "make check". The ctest stub's help lacks --test-dir, so the old form runs and
  // prints "ctest" with no arguments. Without CMakeCache.txt the project is configured first.
  const DetectionCase cases[] = {
      {{{"Makefile", "all:\n\techo\n"}, {"package.json", "{}"}}, "make", "make\n"},
      {{{"Makefile", "unittest:\n\techo\n"}}, "make test", "make test\n"},
      {{{"Makefile", "check:\n\techo\n"}}, "make check", "make check\n"},
      {{{"Cargo.toml", ""}, {"package.json", "{}"}}, "cargo test", "cargo test\n"},
      {{{"package.json", "{}"}, {"go.mod", ""}}, "npm test", "npm test\n"},
      {{{"go.mod", ""}, {"CMakeLists.txt", ""}}, "go test ./...", "go test ./...\n"},
      {{{"CMakeLists.txt", ""}, {"build/CMakeCache.txt", ""}},
       kCtestCommand, "cmake --build build\nctest\n"},
      {{{"CMakeLists.txt", ""}},
       "cmake -B build -S . 2>/dev/null && cmake --build build 2>/dev/null",
       "cmake -B build -S .\ncmake --build build\n"},
      {{{"setup.py", ""}}, kPytest, "pytest -v\n"},
      {{{"pytest.ini", ""}}, kPytest, "pytest -v\n"},
      {{{"pyproject.toml", ""}}, kPytest, "pytest -v\n"},
  };
  int index = 0;
  for (const auto& c : cases) {
    // Each case gets its own project folder so marker files from earlier cases do not interfere.
    const std::string project = "p" + std::to_string(index++);
    for (const auto& [path, content] : c.files) tmp.write(project + "/" + path, content);
    const nlohmann::json expected = {{"command", c.command}, {"exit_code", 0}, {"stdout", c.output}};
    EXPECT_EQ(tests(R"({"working_dir":")" + project + "\"}"), expected.dump()) << c.command;
  }
}

TEST_F(RunTestsTest, FailingTestsAreAnOrdinaryAnswer) {
  // Exit code 101 from the runner is reported without an error key.
  writeScript(tmp, "bin/cargo", "echo 1 failed; exit 101");
  tmp.write("Cargo.toml", "");
  EXPECT_EQ(tests("{}"), R"({"command":"cargo test","exit_code":101,"stdout":"1 failed\n"})");
}

// ctest's own exit code comes back, from a ctest that knows --test-dir and from an old
// one run inside the build folder; the old form runs only when the option is unknown.
TEST_F(RunTestsTest, CtestGivesItsOwnExitCode) {
  struct Case {
    const char* label;
    const char* ctest;
    int exitCode;
    const char* output;
  };
  const Case cases[] = {
      {"a failing suite", "case \"$1\" in --help) echo '  --test-dir <dir>';; *) echo failed in \"$2\"; exit 8;; esac",
       8, "cmake --build build\nfailed in build\n"},
      {"a passing suite", "case \"$1\" in --help) echo '  --test-dir <dir>';; *) echo passed;; esac", 0,
       "cmake --build build\npassed\n"},
      {"an old ctest, failing", "case \"$1\" in --help) echo '  --help';; *) echo old in \"$(pwd)\"; exit 8;; esac",
       8, "cmake --build build\nold in BUILD\n"},
  };
  tmp.write("project/CMakeLists.txt", "");
  tmp.write("project/build/CMakeCache.txt", "");
  // pwd in the stub prints the resolved path, so the expected text uses the canonical folder
  // rather than the temp path.
  const std::string buildFolder = fs::canonical(tmp.file("project/build")).string();
  for (const Case& c : cases) {
    writeScript(tmp, "bin/ctest", c.ctest);
    std::string output = c.output;
    // Replaces the BUILD placeholder with the real build folder path.
    if (const std::size_t at = output.find("BUILD"); at != std::string::npos) output.replace(at, 5, buildFolder);
    const nlohmann::json expected = {{"command", kCtestCommand}, {"exit_code", c.exitCode}, {"stdout", output}};
    EXPECT_EQ(tests(R"({"working_dir":"project"})"), expected.dump()) << c.label;
  }
}

// The module form runs only where pytest itself is missing, with the Python command
// the custom tools use (python3 where there is no "python"), and the answer carries the
// exit code of whichever runner ran, so a failing suite is neither run twice nor
// reported as a missing program.
// A real CMake project whose one test fails: run_tests must not report it as passing.
TEST_F(ShellToolsTest, RunTestsOfACMakeProjectWithAFailingTestFails) {
  // Checks that real cmake and ctest are installed, and skips the test without them.
  const ShellResult probe = runShellCommand("", "cmake --version && ctest --version", 30);
  if (probe.exitCode != 0) GTEST_SKIP() << "cmake and ctest are not installed";
  tmp.write("project/CMakeLists.txt",
            "cmake_minimum_required(VERSION 3.16)\nproject(fixture NONE)\nenable_testing()\n"
            "add_test(NAME passes COMMAND ${CMAKE_COMMAND} -E true)\n"
            "add_test(NAME fails COMMAND ${CMAKE_COMMAND} -E false)\n");
  // Configuring first leaves a CMakeCache.txt, so run_tests takes the build-and-ctest path.
  const ShellResult configured =
      runShellCommand(tmp.file("project"), "cmake -S . -B build >/dev/null 2>&1", 120);
  ASSERT_EQ(configured.exitCode, 0) << configured.output;
  const nlohmann::json failing = nlohmann::json::parse(
      handlers::runTestsTool(executor, args(R"({"working_dir":"project"})")));
  EXPECT_NE(failing["exit_code"], 0) << failing.dump();
  EXPECT_NE(failing["stdout"].get<std::string>().find("fails"), std::string::npos) << failing.dump();

  // Rewriting CMakeLists.txt with only the passing test relies on cmake --build reconfiguring a
  // changed project before ctest runs.
  tmp.write("project/CMakeLists.txt",
            "cmake_minimum_required(VERSION 3.16)\nproject(fixture NONE)\nenable_testing()\n"
            "add_test(NAME passes COMMAND ${CMAKE_COMMAND} -E true)\n");
  const nlohmann::json passing = nlohmann::json::parse(
      handlers::runTestsTool(executor, args(R"({"working_dir":"project"})")));
  EXPECT_EQ(passing["exit_code"], 0) << passing.dump();
}

TEST_F(RunTestsTest, ThePytestFallbackRunsOnlyWithoutPytest) {
  // The cached command must be python3, or the module-form case below cannot match.
  ASSERT_EQ(getPythonCommand(), "python3") << "another test of this program found another Python command";
  struct Case {
    const char* label;
    const char* pytest;  // the script, or nullptr for none on PATH
    const char* python3;
    int exitCode;
    const char* output;
  };
  // When pytest is on PATH its exit code is reported even if python3 exists. With only python3 the
  // module form runs and its code 5 comes back. With neither, the shell's 127 comes back with
  // empty stdout, since stderr is discarded.
  const Case cases[] = {
      {"a failing suite, no python3", "echo pytest ran; exit 1", nullptr, 1, "pytest ran\n"},
      {"a failing suite, python3 too", "echo pytest ran; exit 1", "echo python3 ran; exit 0", 1,
       "pytest ran\n"},
      {"a passing suite", "echo pytest ran; exit 0", "echo python3 ran; exit 1", 0, "pytest ran\n"},
      {"only python3, no python", nullptr, "echo python3 \"$@\"; exit 5", 5, "python3 -m pytest -v\n"},
      {"neither", nullptr, nullptr, 127, ""},
  };
  tmp.write("project/pytest.ini", "");
  for (const Case& c : cases) {
    // Removes both stubs each round so one case's scripts do not leak into the next.
    fs::remove(tmp.file("bin/pytest"));
    fs::remove(tmp.file("bin/python3"));
    if (c.pytest) writeScript(tmp, "bin/pytest", c.pytest);
    if (c.python3) writeScript(tmp, "bin/python3", c.python3);
    const nlohmann::json expected = {{"command", kPytest}, {"exit_code", c.exitCode}, {"stdout", c.output}};
    EXPECT_EQ(tests(R"({"working_dir":"project"})"), expected.dump()) << c.label;
  }
}

// What the caller's standard input holds while a tool runs a command.
class CallerInput {
 public:
  // Saves the real standard input first so the destructor can put it back.
  explicit CallerInput(const std::string& text) : saved_(::dup(STDIN_FILENO)) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // The text is written before anyone reads, so it must fit in the pipe's buffer or the write
    // would block.
    if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("write failed");
    ::close(fds[1]);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  ~CallerInput() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  // Copies are deleted because two objects would restore and close the same saved descriptor.
  CallerInput(const CallerInput&) = delete;
  CallerInput& operator=(const CallerInput&) = delete;

 private:
  int saved_;
};

// A command that reads its input gets the end of it at once, never the program's own.
TEST_F(RunTestsTest, CommandsReadNothingOfTheCallersInput) {
  const CallerInput input("meant for the program\n");
  const char* reader = "if read -r line; then echo \"read: $line\"; else echo \"end of input\"; fi";
  // The reader prints the line it read, or "end of input" if there was none.
  const nlohmann::json shell = nlohmann::json::parse(handlers::runShellTool(executor, {{"command", reader}}));
  EXPECT_EQ(shell["stdout"], "end of input\n") << shell.dump();
  writeScript(tmp, "bin/cargo", reader);
  tmp.write("Cargo.toml", "");
  const nlohmann::json tests = nlohmann::json::parse(handlers::runTestsTool(executor, nlohmann::json::object()));
  EXPECT_EQ(tests["stdout"], "end of input\n") << tests.dump();
}

TEST_F(RunTestsTest, Errors) {
  tmp.write("file.txt", "x");
  tmp.write("empty/readme", "x");
  EXPECT_EQ(tests(R"({"working_dir":"missing"})"), R"({"error":"Working directory does not exist"})");
  // A path that is a file is reported the same way as a missing folder.
  EXPECT_EQ(tests(R"({"working_dir":"file.txt"})"), R"({"error":"Working directory does not exist"})");
  EXPECT_EQ(
      tests(R"({"working_dir":"empty"})"),
      R"({"error":"No supported test framework detected","hint":"Use run_shell with a specific command instead"})");
}

TEST(ShellQuote, PassesAnyTextAsOneUnchangedArgument) {
  TempDir tmp;
  // Each text holds quotes, spaces, backslashes or command substitutions; printf must print it
  // back unchanged, and no "pwned" file may appear.
  for (const std::string text : {"plain", "it's", "a b", "$(touch pwned)", "`touch pwned`",
                                 "x'; touch pwned; '", "\"quoted\"", "back\\slash", "''"}) {
    const ShellResult result = runShellCommand(tmp.path(), "printf '%s' " + shellQuote(text), 5);
    EXPECT_EQ(result.output, text);
    EXPECT_FALSE(fs::exists(tmp.file("pwned"))) << text;
  }
  // An embedded single quote closes the quoting, adds an escaped quote, and reopens it.
  EXPECT_EQ(shellQuote("a'b"), "'a'\\''b'");
}

TEST(GenerateUuid, SixteenHexCharactersFreshEachTime) {
  const std::regex shape("[0-9a-f]{16}");
  std::set<std::string> seen;
  std::mutex mutex;
  std::vector<std::thread> threads;
  // Four threads of 250 calls give 1000 ids, and all must be distinct. The mutex guards both the
  // set and the gtest assertions.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        const std::string id = generateUuid();
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(seen.size(), 1000u);
}

struct ProbeCase {
  const char* name;
  const char* configured;  // DODARIRAD_EVUVOV, nullptr: unset
  const char* python3;     // stub body, nullptr: no such program
  const char* python;
  const char* expected;
};

TEST(FindPythonCommand, ProbesInOrder) {
  // A configured path is used as given, without probing. An empty setting is ignored. A candidate
  // is taken only when it exits 0 and prints a Python version line, trying python3 before python,
  // and python3 is the fallback when nothing qualifies.
  const ProbeCase cases[] = {
      {"configured wins", "/opt/py/bin/python3.12", "echo Python 3.11.2", nullptr, "/opt/py/bin/python3.12"},
      {"empty setting is ignored", "", "echo Python 3.11.2", "echo Python 2.7", "python3"},
      {"python3 first", nullptr, "echo Python 3.11.2", "echo Python 2.7", "python3"},
      {"python3 failing", nullptr, "echo Python 3.11.2; exit 1", "echo Python 2.7.18", "python"},
      {"python3 not Python", nullptr, "echo something else", "echo Python 2.7.18", "python"},
      {"neither qualifies", nullptr, "echo nope", "exit 1", "python3"},
      {"none installed", nullptr, nullptr, nullptr, "python3"},
  };
  for (const auto& c : cases) {
    // A fresh folder and EnvGuard per case, with PATH holding only that folder's bin, so only the
    // stubs can be found.
    TempDir tmp;
    fs::create_directories(tmp.file("bin"));
    if (c.python3) writeScript(tmp, "bin/python3", c.python3);
    if (c.python) writeScript(tmp, "bin/python", c.python);
    EnvGuard env;
    env.set("PATH", tmp.file("bin"));
    if (c.configured)
      env.set("DODARIRAD_EVUVOV", c.configured);
    else
      env.unset("DODARIRAD_EVUVOV");
    // findPythonCommand probes again on every call, unlike the cached getPythonCommand.
    EXPECT_EQ(findPythonCommand(), c.expected) << c.name;
  }
}

TEST(GetPythonCommand, FoundOncePerProcess) {
  EnvGuard env;
  env.set("DODARIRAD_EVUVOV", "python3");  // no slow probe when this test runs first
  const std::string first = getPythonCommand();
  EXPECT_FALSE(first.empty());
  // The changed setting is ignored: the first result is kept for the process.
  env.set("DODARIRAD_EVUVOV", first + "-changed");
  EXPECT_EQ(getPythonCommand(), first);
}

// Custom tools run with a stub "python3" that runs the script with /bin/sh, so the
// tests need no Python: in the script "$0" is the script's path (Python's argv[0]) and
// "$1" the argument file. HOME points at a fresh folder.
class CustomToolTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    home = tmp.file("it's home");  // a quote in the path must not break the command
    // Custom tool scripts are looked up in this folder under HOME.
    folder = home + "/.reveruroz/custom_tools";
    fs::create_directories(folder);
    // The stub hands all its arguments to /bin/sh, so the .py script runs as a shell script.
    writeScript(tmp, "bin/python3", "exec /bin/sh \"$@\"");
    // /usr/bin and /bin stay on PATH so the scripts can use cat, basename and similar programs.
    env.set("HOME", home).set("DODARIRAD_EVUVOV", "python3").set("PATH", tmp.file("bin") + ":/usr/bin:/bin");
  }
  void script(const std::string& name, const std::string& body) const {
    std::ofstream(folder + "/" + name + ".py") << body << "\n";
  }
  std::string run(const std::string& name, const std::string& arguments, int timeout = 5) const {
    return runCustomToolWithTimeout(name, arguments, timeout);
  }
  // Sorted so the comparisons do not depend on directory order.
  std::vector<std::string> folderEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string home;
  std::string folder;
  EnvGuard env;
};

TEST_F(CustomToolTest, ScriptGetsItsArgumentFileInTheToolsFolder) {
  // The script records its working folder and $0, then prints the argument file.
  script("custom_echo", "pwd > seen.txt; echo \"$0\" >> seen.txt; cat \"$1\"");
  ToolExecutor executor(tmp.path(), Mode::Question, nullptr);

  // Output that parses as JSON becomes a JSON value in the answer, dumped with sorted keys; output
  // that does not parse stays a string, as in the Answers test.
  EXPECT_EQ(handlers::customTool(executor, "custom_echo", R"({"b": 2, "a": "x"})"),
            R"({"exit_code":0,"output":{"a":"x","b":2}})");
  // The script runs in the tools folder and receives its own path as $0.
  EXPECT_EQ(readText(folder + "/seen.txt"), folder + "\n" + folder + "/custom_echo.py\n");
  EXPECT_EQ(run("custom_echo", "{}"), R"({"exit_code":0,"output":{}})");
  EXPECT_EQ(run("custom_echo", "[1,2]"), R"({"exit_code":0,"output":[1,2]})");
  EXPECT_EQ(folderEntries(), (std::vector<std::string>{"custom_echo.py", "seen.txt"}))
      << "argument file removed";
}

TEST_F(CustomToolTest, ArgumentFileNameCarriesAFreshId) {
  script("custom_name", "basename \"$1\"");
  const auto first = nlohmann::json::parse(run("custom_name", "{}"));
  const auto second = nlohmann::json::parse(run("custom_name", "{}"));
  // The file is named after the tool plus 16 hex characters, and each call gets a fresh name.
  const std::regex shape("custom_name_[0-9a-f]{16}\\.json\n");
  EXPECT_TRUE(std::regex_match(first["output"].get<std::string>(), shape)) << first;
  EXPECT_NE(first["output"], second["output"]);
}

TEST_F(CustomToolTest, Answers) {
  script("custom_done", "echo done");
  script("custom_fail", "echo bad input; exit 2");
  script("custom_binary", "printf 'x\\377'");
  const ShellCase cases[] = {
      {"custom_done", R"({"exit_code":0,"output":"done\n"})"},
      {"custom_fail", R"({"error":"Tool exited with code 2","exit_code":2,"output":"bad input\n"})"},
      {"custom_binary", "{\"exit_code\":0,\"output\":\"x\xEF\xBF\xBD\"}"},
      {"custom_missing", R"({"error":"Custom tool script not found: custom_missing.py"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.arguments, "{}"), c.answer) << c.arguments;
}

// More than the runner keeps: 32 MiB of "a" and a little more.
const std::string kFloodCommand =
    "head -c " + std::to_string(kMaxShellOutputBytes + 100) + " /dev/zero | tr '\\0' a";

// run_shell and run_tests keep the start and the end of a long output; a custom tool
// keeps as much as the runner does (its output may be one JSON value).
TEST_F(CustomToolTest, EveryShellToolSaysWhenItsOutputWasCut) {
  // "a" all along, then a last line the model must still see.
  const std::string floodThenEnd = kFloodCommand + "; echo; echo the-last-line";
  script("custom_flood", kFloodCommand);
  script("custom_small", "echo small");
  ToolExecutor executor(tmp.path(), Mode::Agent, nullptr);
  writeScript(tmp, "bin/cargo", floodThenEnd);
  tmp.write("project/Cargo.toml", "");
  // The cargo stub prints the flood, then "\n" (1 byte) and "the-last-line\n" (14 bytes), so the
  // total is the flood plus 15 bytes.
  const std::string total = std::to_string(kMaxShellOutputBytes + 100 + 15);
  // Left out = total − 16 KiB kept at the start − 32 KiB kept at the end.
  const std::string leftOut = std::to_string(kMaxShellOutputBytes + 100 + 15 - (16u << 10) - (32u << 10));
  // The last 32 KiB is 32768 − 15 a's followed by the 15 bytes of "\nthe-last-line\n".
  const std::string startAndEnd = std::string(16u << 10, 'a') + "\n[... " + leftOut +
                                  " bytes of output left out ...]\n" + std::string((32u << 10) - 15, 'a') +
                                  "\nthe-last-line\n";
  const std::string shownCut =
      "the output was " + total + " bytes long: only its first 16 KiB and its last 32 KiB are shown";
  struct Case {
    std::function<std::string()> run;
    const char* outputKey;
    std::string output;
    std::string cut;
  };
  const Case cases[] = {
      {[&] { return handlers::runShellTool(executor, {{"command", floodThenEnd}}); }, "stdout", startAndEnd,
       shownCut},
      {[&] { return handlers::runTestsTool(executor, {{"working_dir", "project"}}); }, "stdout", startAndEnd,
       shownCut},
      {[&] { return run("custom_flood", "{}", 30); }, "output", std::string(kMaxShellOutputBytes, 'a'),
       "the output was longer than 32 MiB: only its first 32 MiB are shown, the rest was discarded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outputKey);
    const json answer = json::parse(c.run());
    // EXPECT_TRUE instead of EXPECT_EQ, so a failure prints only the size rather than 32 MiB of
    // text.
    EXPECT_TRUE(answer[c.outputKey] == c.output) << answer[c.outputKey].get<std::string>().size();
    EXPECT_EQ(answer["output_cut"], c.cut);
  }
  // output_cut is added only when output was actually cut.
  EXPECT_FALSE(json::parse(run("custom_small", "{}")).contains("output_cut"));
  EXPECT_FALSE(json::parse(handlers::runShellTool(executor, {{"command", "echo hi"}})).contains("output_cut"));
}

// A stop ends the running command (its whole process group) within about a second.
TEST_F(CustomToolTest, AStopEndsTheRunningCommand) {
  script("custom_sleep", "sleep 30");
  ToolExecutor executor(tmp.path(), Mode::Agent, nullptr);
  tmp.write("project/Makefile", "test:\n\tsleep 30\n");
  const std::vector<std::pair<std::string, std::function<std::string()>>> calls = {
      {"run_shell", [&] { return handlers::runShellTool(executor, {{"command", "sleep 30 | cat"}}); }},
      {"run_tests", [&] { return handlers::runTestsTool(executor, {{"working_dir", "project"}}); }},
      {"custom tool", [&] { return handlers::customTool(executor, "custom_sleep", "{}"); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    test::StopAfter stop(std::chrono::milliseconds(300));
    executor.stopFlag = &stop.flag;
    EXPECT_EQ(call(), stoppedAnswer());
    EXPECT_LT(stop.sinceRaised(), std::chrono::milliseconds(1000));
  }
  // The custom tool's argument file is removed even when a stop ends the run.
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"custom_sleep.py"}) << "the argument file is removed";
}

TEST_F(CustomToolTest, ArgumentsMustBeJson) {
  script("custom_done", "echo done");
  // Empty text, blanks, an unfinished object, trailing text and comments are all rejected.
  for (const char* text : {"", "   ", "{", "{} trailing", "/* c */ {}"}) {
    EXPECT_EQ(run("custom_done", text), R"({"error":"invalid JSON arguments for custom tool"})") << text;
  }
  // A rejected call leaves no argument file behind.
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"custom_done.py"});
}

TEST_F(CustomToolTest, ReadsNothingOfTheCallersInput) {
  const CallerInput input("meant for the program\n");
  // Both branches print a JSON string, so the answer's output is the parsed string.
  script("custom_reader", "if read -r line; then echo \"\\\"read: $line\\\"\"; else echo '\"end of input\"'; fi");
  EXPECT_EQ(run("custom_reader", "{}"), R"({"exit_code":0,"output":"end of input"})");
}

TEST_F(CustomToolTest, TimeOutRemovesTheArgumentFile) {
  script("custom_slow", "sleep 5");
  // The custom raw-string delimiter is needed because the text contains )" after "(1s".
  const std::string expected =
      R"~({"error":"Tool execution timed out (1s)","exit_code":-1,"timed_out":true})~";
  EXPECT_EQ(run("custom_slow", "{}", 1), expected);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"custom_slow.py"});
}

TEST_F(CustomToolTest, MissingInterpreterIsAFailedRun) {
  script("custom_done", "echo done");
  // A PATH without python3 makes the shell report 127 with a "not found" message, which is treated
  // as a failed run.
  env.set("PATH", tmp.file("empty-bin"));
  const auto answer = nlohmann::json::parse(run("custom_done", "{}"));
  EXPECT_EQ(answer["exit_code"], 127);
  EXPECT_EQ(answer["error"], "Tool exited with code 127");
  EXPECT_NE(answer["output"].get<std::string>().find("not found"), std::string::npos) << answer;
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"custom_done.py"});
}

TEST_F(CustomToolTest, ThroughTheExecutor) {
  ToolRegistry::registerAll();
  // Registers a custom tool schema so the executor dispatches custom_greet to the custom tool
  // handler.
  ToolRegistry::registerCustomTool(
      {{"type", "function"},
       {"function",
        {{"name", "custom_greet"},
         {"description", "greets"},
         {"parameters", {{"type", "object"}, {"properties", json::object()}}}}}});
  script("custom_greet", "echo '{\"hello\": \"world\"}'");
  ToolExecutor executor(tmp.path(), Mode::Question, nullptr);
  EXPECT_EQ(executor.execute("custom_greet", "{}"), R"({"exit_code":0,"output":{"hello":"world"}})");
  // The custom tool reads the raw text: empty is not an empty object here.
  EXPECT_EQ(executor.execute("custom_greet", ""), R"({"error":"invalid JSON arguments for custom tool"})");
  // Removed so later tests in this process do not find it in the registry.
  ToolRegistry::removeCustomTool("custom_greet");

  // In Question mode the executor does not know run_shell.
  EXPECT_EQ(executor.execute("run_shell", R"({"command":"echo hi"})"),
            "{\"error\": \"Unknown tool: run_shell\"}");
  // Switching the same executor to Agent mode makes run_shell and run_tests available.
  executor.mode = Mode::Agent;
  EXPECT_EQ(executor.execute("run_shell", R"({"command":"echo hi"})"), R"({"exit_code":0,"stdout":"hi\n"})");
  EXPECT_EQ(executor.execute("run_tests", R"({"working_dir":"nowhere"})"),
            R"({"error":"Working directory does not exist"})");
}

}  // namespace
}  // namespace deze
