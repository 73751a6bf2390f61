// The real program against the fake service at each way a headless run ends: a hangup,
// a reader that goes away, a cut answer, the turn limit, options given empty, endless
// standard input, and what the model's text may put on the screen.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "net/HttpClient.h"
#include "process/ProcessRunner.h"
#include "support/Eventually.h"
#include "support/FakeServiceScript.h"
#include "support/FakeXaiChat.h"
#include "support/ProgramHarness.h"
#include "support/TempDir.h"

namespace deze {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ChatStreamScript;
using test::FakeService;
using test::ProgramResult;

using test::answer;
using test::chatScript;
using test::roles;
using test::streamReply;
using test::toolTurn;

bool waitFor(const std::function<bool()>& condition, int seconds) {
  return test::eventually(condition, std::chrono::seconds(seconds));
}

bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The json summary: the last object on standard error.
json summaryOf(const std::string& err) {
  const std::size_t start = err.rfind("{\n");
  if (start == std::string::npos) return json();
  return json::parse(err.substr(start), nullptr, false);
}

// The program on a terminal of its own (a pseudo-terminal it controls), as a user starts
// it from a terminal window; closing the terminal's far end hangs it up.
class ProgramOnTerminal {
 public:
  ProgramOnTerminal(const std::string& command, const std::string& workingDir) {
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (::chdir(workingDir.c_str()) != 0) ::_exit(126);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~ProgramOnTerminal() {
    hangUp();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ProgramOnTerminal(const ProgramOnTerminal&) = delete;
  ProgramOnTerminal& operator=(const ProgramOnTerminal&) = delete;

  bool started() const { return pid_ > 0 && master_ >= 0; }
  // The terminal window closed: the program's terminal hangs up.
  void hangUp() {
    if (master_ < 0) return;
    ::close(master_);
    master_ = -1;
  }
  // The exit code (128 + the signal that ended it), or -1 while it runs after `seconds`.
  int waitForExit(int seconds) {
    int status = 0;
    if (!waitFor([&] {
          drain();
          return ::waitpid(pid_, &status, WNOHANG) == pid_;
        },
                 seconds))
      return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& shown() const { return shown_; }

  // Takes in what the terminal shows now, so the program never waits to write.
  void drain() {
    if (master_ < 0) return;
    char buffer[4096];
    for (;;) {
      pollfd ready{master_, POLLIN, 0};
      if (::poll(&ready, 1, 0) <= 0 || (ready.revents & POLLIN) == 0) return;
      const ssize_t got = ::read(master_, buffer, sizeof buffer);
      if (got <= 0) return;
      shown_.append(buffer, static_cast<std::size_t>(got));
    }
  }


 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string shown_;
};

class RunEndsTest : public test::TempDirTest {
 public:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(workspace());
  }
  std::string home() const { return tmp.file("home"); }
  std::string workspace() const { return tmp.file("ws"); }
  std::map<std::string, std::string> env(const FakeService* fake) const {
    return {{"HOME", home()},
            {"XAI_API_KEY", "test-key"},
            {"XAI_BASE_URL", fake ? fake->baseUrl()
                                  : "http://127.0.0.1:" + std::to_string(test::FakeHttpServer::unusedPort())}};
  }
  ProgramResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& vars,
                    const std::string& input = "") {
    return test::runProgram(args, vars, workspace(), input, 60);
  }
  json storedSession(const std::string& name) const {
    std::ifstream in(home() + "/.reveruroz/sessions/" + name + "/session.json");
    return json::parse(in, nullptr, false);
  }
  static std::size_t chatRequests(const FakeService& fake) {
    std::size_t count = 0;
    for (const auto& request : fake.requests()) count += request["path"] == test::kXaiChatPath;
    return count;
  }
};

// Closing the terminal (or losing the ssh session) during a command: the completed
// turns are saved as after SIGTERM, the command's process group ends, exit 129.
TEST_F(RunEndsTest, AHangupDuringACommandSavesTheSessionAndEndsTheCommand) {
  const std::string shell = "echo $$ > shell.pid; sleep 30; echo survived > marker.txt";
  FakeService fake(tmp.path(),
                   chatScript({toolTurn(1, "write_file", {{"path", "a.txt"}, {"content", "one"}}),
                               toolTurn(2, "run_shell", {{"command", shell}, {"timeout", 120}}), answer("never")}));
  ProgramOnTerminal program(test::programCommandLine({"-t", "task", "--mode", "agent", "-s", "C"}, env(&fake)),
                            workspace());
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(waitFor(
      [&] {
        std::error_code ec;
        program.drain();
        return fs::file_size(workspace() + "/shell.pid", ec) > 0 && !ec;
      },
      20))
      << program.shown();
  const pid_t shellPid = std::stoi(tmp.read("ws/shell.pid"));
  program.hangUp();
  EXPECT_EQ(program.waitForExit(20), 129);
  EXPECT_TRUE(waitFor([&] { return processGone(shellPid); }, 5)) << "the command outlived the run";
  const json session = storedSession("C");
  ASSERT_TRUE(session.is_object()) << "the completed turns were not saved";
  const std::vector<std::string> saved = roles(session);
  ASSERT_GE(saved.size(), 6u);
  EXPECT_EQ(saved[3], "tool");
  EXPECT_EQ(session["messages"][3]["tool_call_id"], "call_1");
  EXPECT_EQ(session.dump().find("never"), std::string::npos);
  EXPECT_FALSE(fs::exists(workspace() + "/marker.txt"));
}

// On a terminal: a log line starts on a line of its own instead of running on in the
// answer's; NO_COLOR turns the log's colour off; bidi controls are shown escaped.
TEST_F(RunEndsTest, OnATerminalLogLinesStartTheirOwnLineAndNoColourMeansNone) {
  FakeService fake(tmp.path(), chatScript({answer("Hi \xe2\x80\xae" "dlrow")}));
  for (const bool noColour : {false, true}) {
    SCOPED_TRACE(noColour ? "NO_COLOR" : "colour");
    auto vars = env(&fake);
    vars["TERM"] = "xterm";
    if (noColour) vars["NO_COLOR"] = "";
    ProgramOnTerminal program(test::programCommandLine({"-t", "hello", "-s", "t"}, vars), workspace());
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.waitForExit(30), 0) << program.shown();
    const std::string& shown = program.shown();
    // The terminal turns each line end into "\r\n".
    EXPECT_NE(shown.find("Hi \\u202edlrow\r\n["), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\xe2\x80\xae"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Session saved: t"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\x1b[") == std::string::npos, noColour) << shown;
  }
}

// The reader of standard output goes away after the first turn: the second tool never
// runs, the completed turn is saved and the exit code says the run did not succeed.
TEST_F(RunEndsTest, AReaderThatGoesAwayStopsTheRunBeforeTheNextTool) {
  // The first tool waits (up to 20 s) until the reader has gone.
  const std::string waitForReader =
      "i=0; while [ ! -f gone ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done";
  for (const std::string format : {"text", "json", "stream-json"}) {
    SCOPED_TRACE(format);
    test::TempDir caseDir;
    fs::remove(workspace() + "/gone");
    FakeService fake(caseDir.path(),
                     chatScript({toolTurn(1, "run_shell", {{"command", waitForReader}}),
                                 toolTurn(2, "run_shell", {{"command", "touch second.txt"}}), answer("done")}));
    const std::string reader = "{ head -c 1 >/dev/null; exec 0<&-; touch gone; }";
    const std::string command =
        "{ (" +
        test::programCommandLine({"-t", "task", "--mode", "agent", "--format", format, "-s", "r"}, env(&fake)) +
        ") 2>" + test::shellQuote(caseDir.file("err")) + "; echo $? > " + test::shellQuote(caseDir.file("rc")) +
        "; } | " + reader;
    runShellCommand(workspace(), command, 60);
    EXPECT_FALSE(fs::exists(workspace() + "/second.txt")) << "a tool ran after the reader had gone";
    EXPECT_EQ(caseDir.read("rc"), "141\n") << caseDir.read("err");
    EXPECT_LE(chatRequests(fake), 2u);
    const json session = storedSession("r");
    ASSERT_TRUE(session.is_object()) << caseDir.read("err");
    const std::vector<std::string> saved = roles(session);
    ASSERT_GE(saved.size(), 4u);
    EXPECT_EQ(saved[3], "tool");
    EXPECT_EQ(session.dump().find("\"done\""), std::string::npos);
    if (format == "json") {
      const json summary = summaryOf(caseDir.read("err"));
      EXPECT_EQ(summary["success"], false) << caseDir.read("err");
      EXPECT_EQ(summary["cancelled"], true) << caseDir.read("err");
    }
    fs::remove_all(home() + "/.reveruroz/sessions/r");
  }
}

// A cut answer is a failure; the turn limit is a success that says where it stopped.
TEST_F(RunEndsTest, ACutAnswerAndTheTurnLimitInEachFormat) {
  const std::string cutText = "the model's stream closed before the answer ended: it is incomplete";
  std::vector<json> twentyToolTurns;
  for (int turn = 1; turn <= 20; ++turn) twentyToolTurns.push_back(toolTurn(turn, "list_directory", json::object()));
  struct Case {
    const char* name;
    std::vector<json> replies;
    int exitCode;
    json end;  // how "done" and the summary say it ended
    std::string textLine;
  };
  const Case cases[] = {
      {"cut answer",
       {streamReply(ChatStreamScript().content("The answer is"))},
       1,
       {{"success", false}, {"error", cutText}, {"failure", "cut"}},
       "Error: " + cutText + "\n"},
      {"turn limit",
       twentyToolTurns,
       0,
       {{"success", true}, {"stopped", "turn_limit"}},
       "Stopped: the run stopped at the limit of 20 turns while the model still asked for tools\n"},
  };
  for (const Case& c : cases) {
    for (const std::string format : {"text", "json", "stream-json"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + format);
      test::TempDir caseDir;
      FakeService fake(caseDir.path(), chatScript(c.replies));
      const ProgramResult result =
          run({"-t", "task", "--mode", "agent", "--non-interactive", "--format", format}, env(&fake));
      EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
      if (format == "stream-json") {
        std::istringstream lines(result.out);
        std::string line, last;
        while (std::getline(lines, line)) last = line;
        json done = json::parse(last, nullptr, false);
        ASSERT_TRUE(done.is_object()) << result.out;
        done.erase("type");
        EXPECT_EQ(done, c.end) << result.out;
        EXPECT_EQ(result.err, "");
        continue;
      }
      // Said once on standard error, whatever else logs.
      EXPECT_EQ(occurrences(result.err, c.textLine.substr(0, c.textLine.size() - 1)), 1u) << result.err;
      EXPECT_EQ(result.err.find("[AgentEngine]"), std::string::npos) << result.err;
      if (format == "json") {
        json summary = summaryOf(result.err);
        for (const char* key : {"prompt_tokens", "completion_tokens", "total_tokens"}) summary.erase(key);
        EXPECT_EQ(summary, c.end) << result.err;
      }
    }
  }
}

// A script's empty variable is an error, not a start of the server; nothing is written.
TEST_F(RunEndsTest, AnOptionGivenAnEmptyValueIsAnError) {
  FakeService fake(tmp.path(), chatScript({answer("ok")}));
  const std::vector<std::vector<std::string>> cases = {
      {"-t", ""},
      {"--set-api-key", ""},
      {"--set-platform-key", ""},
      {"-t", "hi", "-s", ""},
      {"--model", "", "-t", "hi"},
      {"serve", "--host", ""},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProgramResult result = test::runProgram(args, env(&fake), workspace(), "", 20);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find("was given an empty value"), std::string::npos) << result.err;
    // Only the harness's own files (the program's standard streams) are there.
    for (const auto& entry : fs::directory_iterator(workspace()))
      EXPECT_TRUE(entry.path().filename().string().starts_with(".program-")) << entry.path();
    EXPECT_FALSE(fs::exists(home() + "/.reveruroz")) << "files were written into the home";
  }
  EXPECT_EQ(chatRequests(fake), 0u);
}

// `yes | quorvexai --non-interactive` ends with a clear error, in bounded memory.
TEST_F(RunEndsTest, EndlessStandardInputEndsWithAnErrorInBoundedMemory) {
  const std::string command = "yes | (" + test::programCommandLine({"--non-interactive"}, env(nullptr)) +
                              ") 2>" + test::shellQuote(tmp.file("err")) + "; echo $? > " +
                              test::shellQuote(tmp.file("rc"));
  runShellCommand(workspace(), command, 60);
  EXPECT_EQ(tmp.read("rc"), "1\n");
  EXPECT_NE(tmp.read("err").find("Error: standard input holds more than 8 MiB"), std::string::npos)
      << tmp.read("err");
  // The largest of this test's children, the program included (an unbounded read grows
  // past any figure; sanitizer builds add their own shadow memory).
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 256L << 10) << "KiB";
}

// Into a pipe or a file the answer carries no control that a terminal acts on when it
// is shown later (`| tee`, `cat`); stream-json escapes them within its JSON.
TEST_F(RunEndsTest, TheModelsEscapesNeverReachAPipeRaw) {
  const std::string text = "clear\x1b[2J clip\x1b]52;c;ZXZpbA==\x07 bell\x07 csi\xc2\x9b" "1m tab\tline\n"
                           "rtl\xe2\x80\xae" "end";
  FakeService fake(tmp.path(), chatScript({answer(text)}));
  for (const std::string format : {"text", "json", "stream-json"}) {
    SCOPED_TRACE(format);
    const ProgramResult result = run({"-t", "hi", "--format", format}, env(&fake));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    for (const std::string raw : {"\x1b", "\x07", "\xc2\x9b"}) {
      EXPECT_EQ(result.out.find(raw), std::string::npos) << result.out;
      EXPECT_EQ(result.err.find(raw), std::string::npos) << result.err;
    }
    if (format == "stream-json") {
      EXPECT_EQ(result.out.find("\xe2\x80\xae"), std::string::npos) << result.out;
      std::string content;
      std::istringstream lines(result.out);
      for (std::string line; std::getline(lines, line);) {
        const json event = json::parse(line);
        if (event["type"] == "content_delta") content += event["content"].get<std::string>();
      }
      EXPECT_EQ(content, text);
    } else {
      EXPECT_EQ(result.out,
                "clear\\x1b[2J clip\\x1b]52;c;ZXZpbA==\\x07 bell\\x07 csi\\u009b1m tab\tline\nrtl\xe2\x80\xae"
                "end\n");
    }
  }
}


// Signals that whoever started the run ignored (a script's background job, nohup) stay
// ignored: the run answers in full. SIGTERM still stops it.
TEST_F(RunEndsTest, SignalsIgnoredByTheStarterStayIgnored) {
  json slow = streamReply(ChatStreamScript().content("first ").content("second ").content("third").done());
  slow["chunk_delay_ms"] = 300;
  FakeService fake(tmp.path(), chatScript({slow}));
  const std::string out = tmp.file("out");
  const std::string command = "trap '' INT QUIT HUP; " + test::programCommandLine({"-t", "hi"}, env(&fake)) +
                              " </dev/null >" + test::shellQuote(out) + " 2>/dev/null";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::chdir(workspace().c_str()) != 0) ::_exit(126);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The answer has begun: the signals come while it streams.
  EXPECT_TRUE(waitFor([&] { return tmp.read("out").find("first") != std::string::npos; }, 20));
  for (const int signalNumber : {SIGINT, SIGQUIT, SIGHUP}) ::kill(pid, signalNumber);
  int status = 0;
  const bool ended = waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(tmp.read("out"), "first second third\n");
}

// One line on standard error for what would otherwise pass without a word.
TEST_F(RunEndsTest, WhatPassedWithoutAWordIsSaidOnce) {
  const json refused = {{"status", 401}, {"body", {{"error", "Incorrect API key provided"}}}};
  json script = chatScript({answer("ok")});
  script["routes"].push_back({{"method", "GET"}, {"path", "/v1/models"}, {"replies", {refused}}});
  script["routes"].push_back({{"method", "GET"}, {"path", "/v1/language-models"}, {"replies", {refused}}});
  FakeService fake(tmp.path(), script);
  fs::create_directories(tmp.file("existing"));
  struct Case {
    std::vector<std::string> args;
    std::string out;   // part of standard output
    std::string said;  // the line on standard error; "" for none of these
  };
  const Case cases[] = {
      {{"--list-models"},
       "Available models:",
       "Warning: the model lists could not be fetched (the server answered 401); the built-in list is shown\n"},
      {{"-d", tmp.file("made/here"), "-t", "hi"}, "ok", "Created the workspace folder " + tmp.file("made/here") + "\n"},
      {{"-d", tmp.file("existing"), "-t", "hi"}, "ok", ""},
      {{"--format", "JSON", "-t", "hi"},
       "ok",
       "Warning: unknown format \"JSON\"; the accepted formats are text, json and stream-json. Writing text.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProgramResult result = run(c.args, env(&fake));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    for (const std::string& line : {std::string("Created the workspace"), std::string("Warning:")}) {
      EXPECT_EQ(occurrences(result.err, line), c.said.starts_with(line) ? 1u : 0u) << line << "\n" << result.err;
    }
    if (!c.said.empty()) {
      EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    }
    fs::remove(home() + "/.reveruroz/models-cache.json");
  }
}

}  // namespace
}  // namespace deze
