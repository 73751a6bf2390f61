// The real program against the fake service when things go wrong: unusable start-up
// folders, closed output, signals, failing requests, busy sessions and the command line
// as a new user types it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "files/UniqueFd.h"
#include "net/HttpClient.h"
#include "support/ChatStreamClient.h"
#include "support/Eventually.h"
#include "support/FakeServiceScript.h"
#include "support/FakeXaiChat.h"
#include "support/LoopbackListener.h"
#include "support/ProgramHarness.h"
#include "support/RawConnection.h"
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

// Reports whether a process has ended, counting a zombie as ended. kill with signal 0 only probes,
// so a non-zero result means the process is gone. Otherwise the state letter in /proc/<pid>/stat
// comes two characters after the last ')'. The last one is used because the command name in
// parentheses may itself hold ')'. In "812 (sleep) Z 1 …", close + 2 lands on 'Z'. An unreadable
// stat file leaves the line empty, and the process then counts as still running.
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // A zombie has ended; only its parent has not collected it yet.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls `condition` until it holds or `seconds` pass, and returns which happened; callers assert
// on the result or check their own captured state afterwards.
bool waitFor(const std::function<bool()>& condition, int seconds) {
  return test::eventually(condition, std::chrono::seconds(seconds));
}

// Each test gets a private temporary folder holding a fake HOME and a workspace. Every program run
// uses that workspace as its folder and an environment built by env().
class RunSafetyTest : public test::TempDirTest {
 public:
  test::TempDir& dir() { return tmp; }
  // Both folders must exist before any case writes under home/.reveruroz or starts the program in
  // the workspace.
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(workspace());
  }
  std::string home() const { return tmp.file("home"); }
  std::string workspace() const { return tmp.file("ws"); }
  // Sessions live at home/.reveruroz/sessions/<name>/session.json; tests read them and plant
  // damaged or locked ones there.
  std::string sessionFile(const std::string& name) const {
    return home() + "/.reveruroz/sessions/" + name + "/session.json";
  }
  // HOME is always the test home. Without a fake, the base URL names a port the fake server helper
  // reports as unused, so no fake serves it. An empty key leaves XAI_API_KEY out, which makes the
  // program look for a key on disk.
  std::map<std::string, std::string> env(const FakeService* fake, const std::string& key = "test-key") const {
    std::map<std::string, std::string> vars = {{"HOME", home()}};
    vars["XAI_BASE_URL"] =
        fake ? fake->baseUrl() : "http://127.0.0.1:" + std::to_string(test::FakeHttpServer::unusedPort());
    if (!key.empty()) vars["XAI_API_KEY"] = key;
    return vars;
  }
  // Runs the program to completion in the workspace, with `input` given as its standard input.
  ProgramResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& vars,
                    const std::string& input = "") {
    return test::runProgram(args, vars, workspace(), input, 30);
  }
  // How many requests the fake took on `path`.
  static std::size_t requestCount(const FakeService& fake, const std::string& path) {
    std::size_t count = 0;
    // The comparison yields a bool, which adds 0 or 1 to the count.
    for (const auto& request : fake.requests()) count += request["path"] == path;
    return count;
  }
  // The serving program answers its status route.
  static bool answersStatus(int port) {
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/status";
    request.timeoutSeconds = 2;
    // A refused or timed-out connection yields no 200, so this also reads as "not up yet".
    return httpPerform(request).status == 200;
  }
  json storedSession(const std::string& name) const {
    std::ifstream in(sessionFile(name));
    // Parsing with exceptions off turns a missing or damaged file into a discarded value instead
    // of a throw, which is why callers check is_object first.
    return json::parse(in, nullptr, false);
  }
  // A HOME this user cannot create anything in: a read-only folder, or for the superuser
  // (whom permission bits do not stop) a kernel folder that refuses new entries.
  std::string readOnlyHome() const {
    // Mode 0555 leaves the folder readable and listable but not writable, so HOME exists while
    // nothing can be created inside it.
    if (::geteuid() == 0) return "/sys";
    fs::create_directories(tmp.file("ro-home"));
    ::chmod(tmp.file("ro-home").c_str(), 0555);
    return tmp.file("ro-home");
  }
  // Puts a named pipe where the program expects a file in .reveruroz, so opening it for reading
  // would block. The cases expect a message or a skip instead of a hang. The ASSERT returns only
  // from this helper, and the case goes on after a failed mkfifo.
  void makeFifo(const std::string& name) const {
    fs::create_directories(home() + "/.reveruroz");
    ASSERT_EQ(::mkfifo((home() + "/.reveruroz/" + name).c_str(), 0600), 0);
  }
};

// One start-up fault, shared by the headless and serve tests. setUp edits the arguments and
// environment before each test adds its own options.
struct StartUpCase {
  std::string name;
  std::function<void(RunSafetyTest&, std::vector<std::string>&, std::map<std::string, std::string>&)> setUp;
  int headlessExit;
  std::string headlessMessage;  // on standard error; "" for none expected
};

// The table is built anew on each call. Its setUp lambdas write into the fixture's folder, and the
// tests remove those files after every case.
std::vector<StartUpCase> startUpCases() {
  using Args = std::vector<std::string>;
  using Env = std::map<std::string, std::string>;
  return {
      {"workspace below a file",
       [](RunSafetyTest&, Args& a, Env&) {
         // /etc/passwd is a regular file, so creating a folder beneath it fails with ENOTDIR.
         a = {"-d", "/etc/passwd/ws"};
       },
       1, "Error: the workspace cannot be used: cannot create the folder /etc/passwd/ws: Not a directory"},
      {"workspace is a file",
       [](RunSafetyTest& t, Args& a, Env&) {
         t.dir().write("plain", "x");
         a = {"-d", t.dir().file("plain")};
       },
       1, "Not a directory"},
      {"workspace is a symbolic link loop",
       [](RunSafetyTest& t, Args& a, Env&) {
         // create_symlink throws if the name already exists, so the two links pointing at each
         // other are made only once per temporary folder. is_symlink does not follow the loop.
         if (!fs::is_symlink(t.dir().file("loop1"))) {
           fs::create_symlink(t.dir().file("loop1"), t.dir().file("loop2"));
           fs::create_symlink(t.dir().file("loop2"), t.dir().file("loop1"));
         }
         a = {"-d", t.dir().file("loop1")};
       },
       1, "Too many levels of symbolic links"},
      {"workspace path of 5000 characters",
       [](RunSafetyTest& t, Args& a, Env&) {
         // One path component of 5000 bytes is far past the per-name limit of common Linux file
         // systems, so the system reports ENAMETOOLONG.
         a = {"-d", t.dir().file(std::string(5000, 'w'))};
       },
       1, "File name too long"},
      {"session name of 256 bytes",
       [](RunSafetyTest&, Args& a, Env&) {
         // The expected text is the program's own refusal of the name, not a system error.
         a = {"-s", std::string(256, 's')};
       },
       1, "Error: invalid session name"},
      {"read-only HOME with a session",
       [](RunSafetyTest& t, Args& a, Env& e) {
         // Only -s needs a sessions folder under HOME, so only this variant must fail.
         e["HOME"] = t.readOnlyHome();
         a = {"-s", "work"};
       },
       1, "Error: cannot use session work: Could not create sessions dir"},
      {"read-only HOME without a session",
       [](RunSafetyTest& t, Args&, Env& e) { e["HOME"] = t.readOnlyHome(); }, 0, ""},
      {"HOME on a file with a session",
       [](RunSafetyTest& t, Args& a, Env& e) {
         // With HOME a regular file, creating .reveruroz beneath it fails with ENOTDIR.
         t.dir().write("home-file", "x");
         e["HOME"] = t.dir().file("home-file");
         a = {"-s", "work"};
       },
       1, "Not a directory"},
      {"HOME on a file without a session",
       [](RunSafetyTest& t, Args&, Env& e) {
         t.dir().write("home-file", "x");
         e["HOME"] = t.dir().file("home-file");
       },
       0, ""},
      {"FIFO at config.json, no key in the environment",
       [](RunSafetyTest& t, Args&, Env& e) {
         // With no key in the environment, the program must try config.json and reject the pipe by
         // its file type rather than block on it.
         t.makeFifo("config.json");
         e.erase("XAI_API_KEY");
       },
       1, "config.json is not a regular file"},
      {"FIFO at auth.json and settings.json",
       [](RunSafetyTest& t, Args&, Env&) {
         // These two pipes are expected to be passed over; the key comes from the environment and
         // the run succeeds.
         t.makeFifo("auth.json");
         t.makeFifo("settings.json");
       },
       0, ""},
  };
}

// Each case gets its own fake in its own folder, so request counts never mix between cases. The
// task options go after the case's own arguments. "terminate called" is the text the C++ runtime
// prints when an exception escapes, so its absence shows the failure was handled.
TEST_F(RunSafetyTest, HeadlessStartUpNeverAbortsOrHangs) {
  for (const StartUpCase& c : startUpCases()) {
    SCOPED_TRACE(c.name);
    test::TempDir caseDir;
    std::vector<std::string> args;
    FakeService fake(caseDir.path(), chatScript({answer("ok")}));
    std::map<std::string, std::string> vars = env(&fake);
    c.setUp(*this, args, vars);
    args.insert(args.end(), {"-t", "hello"});
    const ProgramResult result = run(args, vars);
    EXPECT_EQ(result.exitCode, c.headlessExit) << result.err;
    if (!c.headlessMessage.empty()) {
      EXPECT_NE(result.err.find(c.headlessMessage), std::string::npos) << result.err;
    }
    EXPECT_EQ(result.err.find("terminate called"), std::string::npos) << result.err;
    if (c.headlessExit != 0) {
      // A refused start-up must stop before the task reaches the chat route.
      EXPECT_EQ(requestCount(fake, test::kXaiChatPath), 0u) << "the task must not run";
    }
    // Cases share one HOME, so planted pipes and the HOME-file are removed before the next case
    // starts.
    fs::remove_all(tmp.file("home/.reveruroz"));
    fs::remove_all(tmp.file("home-file"));
  }
}

// The same faults under serve, with no fake at all. Any HTTP status from the status route within
// 10 s counts, even an error, because the test only asks that the server comes up and logs instead
// of aborting. `reply` lives outside the block so the last answer survives the server object.
TEST_F(RunSafetyTest, ServeStartUpLogsTheProblemAndServes) {
  for (const StartUpCase& c : startUpCases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    std::map<std::string, std::string> vars = env(nullptr);
    c.setUp(*this, args, vars);
    const int port = test::FakeHttpServer::unusedPort();
    // serve and its options go first, so the case's -d or -s options follow the subcommand.
    args.insert(args.begin(), {"serve", "--host", "127.0.0.1", "--port", std::to_string(port)});
    HttpResponse reply;
    {
      test::BackgroundProgram server(args, vars, workspace(), tmp.file("serve.out"));
      waitFor(
          [&] {
            HttpRequest request;
            request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/status";
            request.timeoutSeconds = 2;
            reply = httpPerform(request);
            return reply.status > 0;
          },
          10);
    }
    const std::string log = tmp.read("serve.out");
    EXPECT_GT(reply.status, 0) << log;
    EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
    fs::remove_all(tmp.file("home/.reveruroz"));
    fs::remove_all(tmp.file("home-file"));
  }
}

// Signal numbers map to exit codes as 128 plus the number: SIGINT 2 gives 130, SIGTERM 15 gives
// 143, SIGHUP 1 gives 129 and SIGQUIT 3 gives 131.
TEST_F(RunSafetyTest, SignalMidRunEndsTheCommandAndSavesTheCompletedTurn) {
  struct Case {
    int signalNumber;
    int exitCode;
  };
  // A hangup (the terminal closed, the ssh session lost) stops the run as the others do.
  for (const Case& c : {Case{SIGINT, 130}, Case{SIGTERM, 143}, Case{SIGHUP, 129}, Case{SIGQUIT, 131}}) {
    SCOPED_TRACE(c.signalNumber);
    test::TempDir caseDir;
    // The shell records its own pid and that of a background sleep, then sleeps in the foreground.
    // late.txt appears only if the shell outlives the stop.
    const std::string shell =
        "echo $$ > shell.pid; sleep 60 & echo $! > bg.pid; sleep 60; echo late > late.txt";
    // The script has a write_file turn, then the long shell turn, then an answer the run must
    // never reach.
    FakeService fake(
        caseDir.path(),
        chatScript({toolTurn(1, "write_file", {{"path", "a.txt"}, {"content", "one"}}),
                    toolTurn(2, "run_shell", {{"command", shell}, {"timeout", 120}}), answer("never")}));
    // Pid files left by the previous case would satisfy the wait below too early.
    fs::remove(workspace() + "/shell.pid");
    fs::remove(workspace() + "/bg.pid");
    const std::string out = caseDir.file("out");
    test::BackgroundProgram program({"--mode", "agent", "--format", "stream-json", "-s", "sig", "-t", "work"},
                                    env(&fake), workspace(), out);
    ASSERT_TRUE(waitFor(
        [&] {
          std::error_code ec;
          // On error, file_size returns the all-ones value, which is also > 0; the error code
          // check keeps a missing file from passing.
          return fs::file_size(workspace() + "/bg.pid", ec) > 0 && !ec;
        },
        20));
    // Both pids are read before the signal, so the test can later check that neither process
    // outlives the stop.
    const pid_t shellPid = std::stoi(tmp.read("ws/shell.pid"));
    const pid_t backgroundPid = std::stoi(tmp.read("ws/bg.pid"));
    ::kill(program.pid(), c.signalNumber);
    EXPECT_EQ(program.waitForExit(20), c.exitCode);

    // Not only the shell but also the job it left in the background must be gone within 5 s.
    EXPECT_TRUE(waitFor([&] { return processGone(shellPid) && processGone(backgroundPid); }, 5));
    const std::string output = caseDir.read("out");
    EXPECT_NE(output.find(R"({"cancelled":true,"success":false,"type":"done"})"), std::string::npos)
        << output;
    // The turn's command was answered as stopped; the session ends on its tool message.
    EXPECT_EQ(output.find("not run"), std::string::npos) << output;
    const json session = storedSession("sig");
    ASSERT_TRUE(session.is_object());
    // The order is system, user, assistant (which calls call_1), then tool; so index 3 is the
    // write_file result, the last completed turn.
    const auto messages = session["messages"];
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages[3]["role"], "tool");
    EXPECT_EQ(messages[3]["tool_call_id"], "call_1");
    // A request may still start after the signal, but it is cut off: its answer never shows.
    EXPECT_EQ(output.find("never"), std::string::npos) << output;
    EXPECT_EQ(session.dump().find("never"), std::string::npos);
    EXPECT_FALSE(fs::exists(workspace() + "/late.txt"));
    // Without this, the next case would resume "sig" and index 3 would point at the previous
    // case's messages.
    fs::remove_all(home() + "/.reveruroz/sessions/sig");
  }
}

// The model catalogue is fetched before the run begins; a stop then ends the program
// at once with the run's exit code, a SIGTERM also when whoever started the program
// ignored it, and caches no catalogue.
TEST_F(RunSafetyTest, SignalDuringTheModelCatalogueFetchEndsTheProgramAtOnce) {
  // Accepts every connection and never answers, until the test ends or for far longer
  // than any case waits.
  test::LoopbackListener silent([](UniqueFd, const std::atomic<bool>& stopping) {
    // Holds each accepted connection open without a reply for up to 60 s, or until the listener
    // stops, so the catalogue fetch stays blocked.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stopping.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(test::kFakePollMs));
  });
  struct Case {
    int signalNumber;
    bool startedIgnoringIt;
    std::vector<std::string> args;
    int exitCode;
  };
  const std::vector<std::string> headless = {"--mode", "agent", "-t", "work"};
  // A disposition of "ignored" survives exec, so the two startedIgnoringIt cases check that the
  // program restores SIGTERM itself.
  const Case cases[] = {
      {SIGINT, false, headless, 130},
      {SIGTERM, false, headless, 143},
      {SIGHUP, false, headless, 129},
      {SIGTERM, true, headless, 143},
      {SIGTERM, true, {"serve", "--host", "127.0.0.1", "--port", "0"}, 143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.signalNumber << (c.startedIgnoringIt ? " ignored" : "") << " "
                                    << c.args.front());
    std::map<std::string, std::string> vars = env(nullptr);
    vars["XAI_BASE_URL"] = "http://127.0.0.1:" + std::to_string(silent.port());
    const std::size_t before = silent.connectionCount();
    // The sh trap sets TERM to ignored before the program starts; its output and errors both go to
    // fetch.out for the checks below.
    const std::string command = (c.startedIgnoringIt ? "trap '' TERM; " : "") +
                                test::programCommandLine(c.args, vars) + " </dev/null >" +
                                test::shellQuote(tmp.file("fetch.out")) + " 2>&1";
    // The command line begins with exec env (asserted in the shell test below), so sh replaces
    // itself and the forked pid becomes the program. 126 and 127 are the usual shell codes for a
    // folder or program that cannot be used.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::chdir(workspace().c_str()) != 0) ::_exit(126);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The fetch has connected and waits for its answer.
    EXPECT_TRUE(waitFor([&] { return silent.connectionCount() > before; }, 10));
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(pid, c.signalNumber);
    int status = 0;
    // The program is polled without blocking. If it hangs, SIGKILL and a blocking wait reap it, so
    // no child outlives the case before the assertion fails.
    const bool ended = waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << tmp.read("fetch.out");
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(3));
    // A normal exit shows the program caught the signal and chose its code instead of being killed
    // by it.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << tmp.read("fetch.out");
    EXPECT_NE(tmp.read("fetch.out").find("Error: Cancelled"), std::string::npos) << tmp.read("fetch.out");
    // A cancelled fetch must leave no catalogue cache behind.
    EXPECT_FALSE(fs::exists(home() + "/.reveruroz/models-cache.json"));
  }
}

// Under serve, a SIGTERM cancels the chat in flight, saves it, and ends the server with exit 0
// rather than 143.
TEST_F(RunSafetyTest, SigtermToServeEndsTheRunningChatSavesItAndExitsZero) {
  FakeService fake(
      tmp.path(),
      chatScript({toolTurn(1, "write_file", {{"path", "a.txt"}, {"content", "one"}}),
                  toolTurn(2, "run_shell", {{"command", "touch running; sleep 60"}, {"timeout", 120}}),
                  answer("never")}));
  fs::remove(workspace() + "/running");
  const int port = test::FakeHttpServer::unusedPort();
  test::BackgroundProgram server({"serve", "--host", "127.0.0.1", "--port", std::to_string(port)}, env(&fake),
                                 workspace(), tmp.file("serve.out"));
  ASSERT_TRUE(waitFor(
      [&] {
        HttpRequest request;
        request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/status";
        request.timeoutSeconds = 2;
        return httpPerform(request).status == 200;
      },
      20))
      << tmp.read("serve.out");

  test::ChatStreamClient chat(port, json{{"message", "work"}, {"session", "served"}}.dump());
  ASSERT_TRUE(chat.readHeaders());
  ASSERT_EQ(chat.status, 200);
  bool shellStarted = false;
  // nextChunk ends the loop when the stream closes; if no run_shell start was seen, the ASSERT
  // below fails.
  while (auto frame = chat.nextChunk()) {
    const json event = test::frameEvent(*frame);
    if (event["type"] == "tool_start" && event["name"] == "run_shell") {
      shellStarted = true;
      break;
    }
  }
  ASSERT_TRUE(shellStarted);
  // The marker file proves the command itself began, not just its announcement.
  ASSERT_TRUE(waitFor([&] { return fs::exists(workspace() + "/running"); }, 10))
      << "the command did not start: " << tmp.read("serve.out");

  // The remaining frames are read after the signal and must end in one cancelled done within 10 s.
  const auto signalled = std::chrono::steady_clock::now();
  ::kill(server.pid(), SIGTERM);
  const auto events = test::frameEvents(chat.readAllChunks(std::chrono::seconds(10)));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "done");
  EXPECT_EQ(events.back()["cancelled"], true);
  EXPECT_EQ(server.waitForExit(15), 0) << tmp.read("serve.out");
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));

  const json session = storedSession("served");
  ASSERT_TRUE(session.is_object());
  const std::vector<std::string> saved = roles(session);
  // As in the headless case, index 3 is the write_file result; the cut-off shell turn leaves
  // nothing that mentions the never-reached answer.
  ASSERT_GE(saved.size(), 4u);
  EXPECT_EQ(saved[3], "tool");
  EXPECT_EQ(session.dump().find("never"), std::string::npos);
}

// A route's platform call stops with the server: a platform that takes the connection
// and never answers holds neither the route nor SIGTERM (which waited 27 s before).
TEST_F(RunSafetyTest, SigtermToServeDuringAStalledPlatformCallOfARouteExitsPromptly) {
  // The platform listener takes connections and never replies, so a route that calls it stays
  // blocked until the server stops.
  test::LoopbackListener silent([](UniqueFd connection, const std::atomic<bool>& stopping) {
    test::drainUntilStopped(connection.get(), stopping);
  });
  const std::string platformUrl = "http://127.0.0.1:" + std::to_string(silent.port());
  struct Case {
    const char* route;
    std::string request;
  };
  // Content-Length is taken from the body, here 23 bytes for {"api_key":"agent-key"}.
  const std::string connectBody = R"({"api_key":"agent-key"})";
  const Case cases[] = {
      {"POST /api/auth/connect", "POST /api/auth/connect HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " + std::to_string(connectBody.size()) + "\r\n\r\n" + connectBody},
      {"GET /api/plans", "GET /api/plans HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    const int port = test::FakeHttpServer::unusedPort();
    test::BackgroundProgram server({"serve", "--host", "127.0.0.1", "--port", std::to_string(port),
                                    "--platform-url", platformUrl},
                                   env(nullptr), workspace(), tmp.file("serve.out"));
    ASSERT_TRUE(waitFor([&] { return answersStatus(port); }, 20)) << tmp.read("serve.out");
    const std::size_t before = silent.connectionCount();
    test::RawConnection client(port);
    std::string request = c.request;
    request.replace(request.find("Host: x"), 7, "Host: 127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(client.send(request));
    // The signal must land while the route's platform call is already waiting.
    ASSERT_TRUE(waitFor([&] { return silent.connectionCount() > before; }, 10)) << "the route never called";
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.waitForExit(15), 0) << tmp.read("serve.out");
    // Well inside the 27 s it took while the call held the stop; the 2 s goal is the
    // benchmark's (bench/platform_stop).
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(8));
  }
}

// Each wrapper starts the program in an odd state; the shell tool must still return the command's
// real exit status and output.
TEST_F(RunSafetyTest, ShellCommandsReturnAtOnceWhateverTheProgramWasStartedWith) {
  struct Case {
    std::string name;
    std::function<std::string(std::string)> wrap;  // the program's command as started
  };
  // Closing descriptors 0 to 2 means the program's first opened files take those numbers. With
  // SIGCHLD ignored, the kernel reaps children itself, so waiting for a child's status can fail
  // unless the program resets the signal.
  const Case cases[] = {
      {"standard descriptors closed", [](std::string program) { return "(" + program + ") 0<&- 1>&- 2>&-"; }},
      {"SIGCHLD ignored",
       [](std::string program) {
         // env itself sets the disposition the program starts with (a shell would reset it).
         const std::string start = "exec env -i";
         // rfind at position 0 is a starts-with test, and the replace below relies on it.
         EXPECT_EQ(program.rfind(start, 0), 0u);
         return program.replace(0, start.size(), "exec env --ignore-signal=CHLD -i") +
                " </dev/null >/dev/null 2>&1";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir caseDir;
    FakeService fake(
        caseDir.path(),
        chatScript({toolTurn(1, "run_shell", {{"command", "echo hello; exit 3"}, {"timeout", 30}}),
                    answer("done")}));
    const std::string command =
        c.wrap(test::programCommandLine({"--mode", "agent", "-s", "fd", "-t", "go"}, env(&fake)));
    // The whole run must succeed, and the tool result stored at index 3 must carry exit code 3 and
    // "hello\n" exactly.
    const ShellResult shell = runShellCommand(workspace(), command, 60);
    EXPECT_EQ(shell.exitCode, 0) << shell.output;
    const json session = storedSession("fd");
    ASSERT_TRUE(session.is_object());
    ASSERT_GE(session["messages"].size(), 4u);
    const json result = json::parse(session["messages"][3]["content"].get<std::string>());
    EXPECT_EQ(result, (json{{"exit_code", 3}, {"stdout", "hello\n"}}));
    fs::remove_all(home() + "/.reveruroz/sessions/fd");
  }
}

// The third request gets HTTP 500. The run fails with exit 1, but both completed tool turns stay
// saved, and the last message answers call_2.
TEST_F(RunSafetyTest, FailedRequestKeepsTheTurnsBeforeIt) {
  FakeService fake(tmp.path(), chatScript({toolTurn(1, "list_directory", json::object()),
                                           toolTurn(2, "list_directory", json::object()),
                                           {{"status", 500}, {"body", {{"error", "overloaded"}}}}}));
  const ProgramResult result = run({"--mode", "agent", "-s", "f", "-t", "look"}, env(&fake));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("Error: HTTP 500"), std::string::npos) << result.err;
  const json session = storedSession("f");
  EXPECT_EQ(roles(session),
            (std::vector<std::string>{"system", "user", "assistant", "tool", "assistant", "tool"}));
  EXPECT_EQ(session["messages"][5]["tool_call_id"], "call_2");
}

TEST_F(RunSafetyTest, SessionInUseIsRefusedAtOnce) {
  FakeService fake(tmp.path(), chatScript({answer("ok")}));
  const std::string folder = home() + "/.reveruroz/sessions/busy";
  fs::create_directories(folder);
  // An exclusive, non-blocking flock on the session folder stands in for another running program.
  // O_CLOEXEC keeps this descriptor out of the child.
  UniqueFd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

  const ProgramResult refused = run({"-s", "busy", "-t", "hello"}, env(&fake));
  EXPECT_EQ(refused.exitCode, 1);
  // The refusal comes before any chat request; closing the descriptor then releases the lock, and
  // the same run succeeds.
  EXPECT_NE(refused.err.find("Error: session busy is in use"), std::string::npos) << refused.err;
  EXPECT_EQ(requestCount(fake, test::kXaiChatPath), 0u);

  held.reset();
  const ProgramResult later = run({"-s", "busy", "-t", "hello"}, env(&fake));
  EXPECT_EQ(later.exitCode, 0) << later.err;
  EXPECT_TRUE(fs::exists(sessionFile("busy")));
}

TEST_F(RunSafetyTest, FailedSaveIsReported) {
  // The run's own shell command puts a file where the session folder belongs.
  const std::string folder = home() + "/.reveruroz/sessions/lost";
  // The run's own shell step swaps the session folder for a plain file, so the save at the end has
  // to fail.
  const std::string command =
      "rm -rf " + test::shellQuote(folder) + " && echo x > " + test::shellQuote(folder);
  FakeService fake(tmp.path(),
                   chatScript({toolTurn(1, "run_shell", {{"command", command}}), answer("done")}));
  const ProgramResult text =
      run({"--mode", "agent", "--format", "json", "-s", "lost", "-t", "go"}, env(&fake));
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_NE(text.err.find("Error: could not save session lost: "), std::string::npos) << text.err;
  // With --format json the summary is printed last on standard error, so the last "{\n" marks its
  // start.
  const auto summaryStart = text.err.rfind("{\n");
  ASSERT_NE(summaryStart, std::string::npos) << text.err;
  EXPECT_EQ(json::parse(text.err.substr(summaryStart))["success"], false);
}

// Options may come before or after the chat message. An empty message is an error, and a
// misspelled mode only warns before the run goes on.
TEST_F(RunSafetyTest, CommandLineAsANewUserTypesIt) {
  FakeService fake(tmp.path(), chatScript({answer("Hi")}));
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string errPart;
  };
  const Case cases[] = {
      {{"chat", "hi", "--format", "json"}, 0, "Hi\n", "\"success\": true"},
      {{"chat", "--format", "json", "hi", "-d", workspace()}, 0, "Hi\n", "\"total_tokens\""},
      {{"chat", ""}, 1, "", "Error: the chat message is empty"},
      {{"--mode", "agnet", "-t", "hi"},
       0,
       "Hi\n",
       "Warning: unknown mode \"agnet\"; the accepted modes are question, plan and agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProgramResult result = run(c.args, env(&fake));
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_NE(result.err.find(c.errPart), std::string::npos) << result.err;
  }
  // chat with options after its message still runs in the mode asked for.
  const std::size_t before = requestCount(fake, test::kXaiChatPath);
  ASSERT_EQ(run({"chat", "hi", "--mode", "agent"}, env(&fake)).exitCode, 0);
  const auto requests = fake.requests();
  ASSERT_EQ(requestCount(fake, test::kXaiChatPath), before + 1);
  EXPECT_NE(requests.back()["body"].get<std::string>().find("\"write_file\""), std::string::npos);
}

// A saved session keeps its first mode. Asking for another one warns and changes nothing, and the
// stored mode stays "Plan".
TEST_F(RunSafetyTest, ResumedSessionKeepsItsModeAndSaysSo) {
  FakeService fake(tmp.path(), chatScript({answer("ok")}));
  ASSERT_EQ(run({"--mode", "plan", "-s", "m", "-t", "first"}, env(&fake)).exitCode, 0);
  const ProgramResult resumed = run({"--mode", "agent", "-s", "m", "-t", "second"}, env(&fake));
  EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("Warning: session m keeps its saved mode (plan); --mode agent is not applied"),
            std::string::npos)
      << resumed.err;
  EXPECT_EQ(storedSession("m")["mode"], "Plan");
  // Without --mode, or with the saved one, nothing is said.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-s", "m", "-t", "third"}, {"--mode", "PLAN", "-s", "m", "-t", "fourth"}}) {
    const ProgramResult quiet = run(args, env(&fake));
    EXPECT_EQ(quiet.err.find("keeps its saved mode"), std::string::npos) << quiet.err;
  }
}

TEST_F(RunSafetyTest, ErrorsInPlainWords) {
  FakeService fake(tmp.path(), chatScript({answer("ok")}));
  // A piped task that is not UTF-8 is sent with its bad bytes replaced.
  const ProgramResult latin1 = run({"--non-interactive"}, env(&fake), "caf\xe9 au lait\n");
  EXPECT_EQ(latin1.exitCode, 0) << latin1.err;
  EXPECT_NE(latin1.err.find("Warning: the task is not valid UTF-8 text"), std::string::npos) << latin1.err;
  EXPECT_EQ(latin1.err.find("json.exception"), std::string::npos) << latin1.err;
  const auto body = json::parse(fake.requests().back()["body"].get<std::string>());
  EXPECT_EQ(body["messages"][1]["content"], "caf\xef\xbf\xbd au lait");

  // A damaged session file is named and left alone.
  fs::create_directories(home() + "/.reveruroz/sessions/d");
  // The session file is cut off mid-array; the run must name it, exit 1, and leave its bytes as
  // they were.
  std::ofstream(sessionFile("d")) << "{\"messages\": [";
  const ProgramResult damaged = run({"-s", "d", "-t", "hi"}, env(&fake));
  EXPECT_EQ(damaged.exitCode, 1);
  EXPECT_NE(damaged.err.find("Error: session d could not be read: " + sessionFile("d") + " is damaged"),
            std::string::npos)
      << damaged.err;
  EXPECT_EQ(damaged.err.find("json.exception"), std::string::npos) << damaged.err;
  EXPECT_EQ(tmp.read("home/.reveruroz/sessions/d/session.json"), "{\"messages\": [");

  // A key file that cannot be read is named instead of "No API key".
  fs::create_directories(home() + "/.reveruroz/config.json");
  const ProgramResult noKey = run({"-t", "hi"}, env(&fake, ""));
  EXPECT_EQ(noKey.exitCode, 1);
  EXPECT_NE(noKey.err.find("Error: no API key: " + home() + "/.reveruroz/config.json is not a regular file"),
            std::string::npos)
      << noKey.err;
}

// The fake holds the image request for 60 s, so the SIGTERM arrives while the generation is still
// waiting.
TEST_F(RunSafetyTest, SigtermDuringAnImageGenerationEndsItWithTheDoneSavesAndExits) {
  FakeService fake(tmp.path(),
                   {{"routes",
                     {{{"method", "POST"},
                       {"path", "/v1/images/generations"},
                       {"replies", {{{"delay_ms", 60000}, {"body", {{"data", json::array()}}}}}}}}}});
  const int port = test::FakeHttpServer::unusedPort();
  test::BackgroundProgram server({"serve", "--host", "127.0.0.1", "--port", std::to_string(port)}, env(&fake),
                                 workspace(), tmp.file("serve.out"));
  ASSERT_TRUE(waitFor([&] { return answersStatus(port); }, 20)) << tmp.read("serve.out");

  test::ChatStreamClient chat(
      port, json{{"message", "a lighthouse"}, {"model", "deze-imagine-image"}, {"session", "pic"}}.dump());
  ASSERT_TRUE(chat.readHeaders());
  ASSERT_EQ(chat.status, 200);
  // Two events come before and including media_progress; after the stop, exactly media_done and a
  // cancelled done follow, for four in all.
  std::vector<json> events = test::eventsUpTo(chat, "media_progress");
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(waitFor([&] { return requestCount(fake, "/v1/images/generations") > 0; }, 10));

  const auto signalled = std::chrono::steady_clock::now();
  ::kill(server.pid(), SIGTERM);
  for (const json& event : test::frameEvents(chat.readAllChunks(std::chrono::seconds(10))))
    events.push_back(event);
  EXPECT_TRUE(chat.terminated);
  EXPECT_EQ(server.waitForExit(15), 0) << tmp.read("serve.out");
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2]["type"], "media_done");
  EXPECT_EQ(events[3]["type"], "done");
  EXPECT_EQ(events[3]["success"], false);
  EXPECT_EQ(events[3]["cancelled"], true);
  const json session = storedSession("pic");
  ASSERT_TRUE(session.is_object());
  // An image chat saves only the prompt and the assistant's reply, with no system message.
  ASSERT_EQ(roles(session), (std::vector<std::string>{"user", "assistant"}));
  EXPECT_EQ(session["messages"][0]["content"], "a lighthouse");
}

TEST_F(RunSafetyTest, SigtermDuringASlowPlatformMirrorEndsCleanlyAfterTheDone) {
  // Each mirror request is held 10 s. The chat itself must finish in under 4 s, so its done cannot
  // wait on the mirror.
  const json slow = json::array({{{"delay_ms", 10000}, {"body", json::object()}}});
  FakeService fake(
      tmp.path(),
      {{"platform", {{"agent_key", "agent-e2e"}}},
       {"routes",
        {{{"method", "POST"}, {"path", test::kXaiChatPath}, {"replies", {answer("mirrored answer")}}},
         {{"method", "POST"}, {"path", test::kPlatformChatPath}, {"replies", {answer("mirrored answer")}}},
         {{"method", "POST"}, {"path", "/platform/api/node-chat/sessions.php"}, {"replies", slow}},
         {{"method", "POST"}, {"path", "/platform/api/node-chat/messages.php"}, {"replies", slow}}}}});
  fs::create_directories(home() + "/.reveruroz");
  // The auth file links the node to the fake's platform, which turns mirroring on for this serve.
  std::ofstream(home() + "/.reveruroz/auth.json") << json{
      {"agent_key", "agent-e2e"},
      {"node_id", "node_0123456789ab"},
      {"platform_url", fake.baseUrl()}}.dump();
  const int port = test::FakeHttpServer::unusedPort();
  test::BackgroundProgram server(
      {"--platform-url", fake.baseUrl(), "serve", "--host", "127.0.0.1", "--port", std::to_string(port)},
      env(&fake), workspace(), tmp.file("serve.out"));
  ASSERT_TRUE(waitFor([&] { return answersStatus(port); }, 20)) << tmp.read("serve.out");

  test::ChatStreamClient chat(port, json{{"message", "hello"}, {"session", "linked"}}.dump());
  ASSERT_TRUE(chat.readHeaders());
  const auto sent = std::chrono::steady_clock::now();
  const std::vector<json> events = test::frameEvents(chat.readAllChunks(std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(4));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "done");
  EXPECT_EQ(events.back()["success"], true);
  // The mirror has begun: the stop finds it under way.
  ASSERT_TRUE(waitFor([&] { return requestCount(fake, "/platform/api/node-chat/sessions.php") > 0; }, 5));
  const auto signalled = std::chrono::steady_clock::now();
  ::kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.waitForExit(15), 0) << tmp.read("serve.out");
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(4));
  const json session = storedSession("linked");
  ASSERT_TRUE(session.is_object());
  EXPECT_EQ(session["messages"].back()["content"], "mirrored answer");
  // The stop must not add a second done after the one the finished chat already sent.
  std::size_t done = 0;
  for (const json& event : events) done += event["type"] == "done";
  EXPECT_EQ(done, 1u);
}

}  // namespace
}  // namespace deze
