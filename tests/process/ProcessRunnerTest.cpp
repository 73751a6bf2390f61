#include "process/ProcessRunner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/TempDir.h"

namespace deze {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct ExitCase {
  std::string command;
  int exitCode;
  std::string output;
};

TEST(ProcessRunnerTest, ReportsExitCodesAndMergedOutput) {
  const ExitCase cases[] = {
      {"exit 3", 3, ""},      {"echo out; echo err 1>&2", 0, "out\nerr\n"},  {"printf abc", 0, "abc"},
      {"kill -9 $$", -1, ""}, {"no-such-command-here 2>/dev/null", 127, ""},
  };
  for (const auto& c : cases) {
    const ShellResult result = runShellCommand("", c.command, 10);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.command;
    EXPECT_EQ(result.output, c.output) << c.command;
    EXPECT_FALSE(result.timedOut) << c.command;
  }
}

TEST(ProcessRunnerTest, RunsInTheWorkingDirectory) {
  test::TempDir dir;
  const ShellResult result = runShellCommand(dir.path(), "pwd", 10);
  EXPECT_EQ(result.output, dir.path() + "\n");
}

TEST(ProcessRunnerTest, MissingWorkingDirectoryGives127) {
  const ShellResult result = runShellCommand("/no/such/dir/at/all", "echo hi", 10);
  EXPECT_EQ(result.exitCode, 127);
  EXPECT_EQ(result.output, "");
}

TEST(ProcessRunnerTest, TimeoutKillsTheCommand) {
  const auto start = Clock::now();
  const ShellResult result = runShellCommand("", "echo started; sleep 5", 1);
  EXPECT_LT(secondsSince(start), 3.0);
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.exitCode, -1);
  EXPECT_EQ(result.output, "started\n");
}

TEST(ProcessRunnerTest, ZeroOrNegativeTimeoutMeansOneSecond) {
  for (int timeout : {0, -5}) {
    const auto start = Clock::now();
    const ShellResult result = runShellCommand("", "sleep 3", timeout);
    EXPECT_TRUE(result.timedOut);
    EXPECT_GE(secondsSince(start), 0.9);
    EXPECT_LT(secondsSince(start), 2.5);
  }
}

TEST(ProcessRunnerTest, BackgroundChildHoldingThePipeIsKilledAtTheDeadline) {
  test::TempDir dir;
  const auto start = Clock::now();
  const ShellResult result = runShellCommand(dir.path(), "sleep 30 & echo $! > bg.pid; exit 0", 2);
  EXPECT_GE(secondsSince(start), 1.9);
  EXPECT_LT(secondsSince(start), 4.0);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_FALSE(result.timedOut);

  const pid_t background = std::stoi(dir.read("bg.pid"));
  // The killed sleep is reaped by init shortly after; give it a moment.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(background, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

TEST(ProcessRunnerTest, MultiMegabyteOutputArrivesWhole) {
  const ShellResult result = runShellCommand("", "head -c 6000000 /dev/zero | tr '\\0' x", 30);
  EXPECT_EQ(result.exitCode, 0);
  ASSERT_EQ(result.output.size(), 6000000u);
  EXPECT_EQ(result.output.find_first_not_of('x'), std::string::npos);
  EXPECT_FALSE(result.outputCut);
}

TEST(ProcessRunnerTest, RunawayOutputIsCappedButTheCommandRunsToItsEnd) {
  const std::string command =
      "head -c " + std::to_string(kMaxShellOutputBytes + 1000000) + " /dev/zero; exit 4";
  const ShellResult result = runShellCommand("", command, 60);
  EXPECT_EQ(result.exitCode, 4);
  EXPECT_EQ(result.output.size(), kMaxShellOutputBytes);
  EXPECT_TRUE(result.outputCut);
}

// With a tail: the start and the end of a long output, the rest only counted; an output
// that head and tail hold together comes back whole.
TEST(ProcessRunnerTest, HeadAndTailOfALongOutput) {
  ShellRunOptions options;
  options.headBytes = 4;
  options.tailBytes = 6;
  struct Case {
    const char* command;
    const char* output;
    const char* tail;
    std::uint64_t omitted;
  };
  const Case cases[] = {
      {"printf 0123456789", "0123456789", "", 0},
      {"printf 0123456789A", "0123", "56789A", 1},
      {"printf 0123; printf 45678; printf 9ABCDEF", "0123", "ABCDEF", 6},
  };
  for (const Case& c : cases) {
    const ShellResult result = runShellCommand("", c.command, 10, options);
    EXPECT_EQ(result.output, c.output) << c.command;
    EXPECT_EQ(result.outputTail, c.tail) << c.command;
    EXPECT_EQ(result.omittedBytes, c.omitted) << c.command;
    EXPECT_EQ(result.outputCut, c.omitted > 0) << c.command;
  }
}

TEST(ProcessRunnerTest, StopFlagEndsTheWholeGroup) {
  std::atomic<bool> stop{false};
  ShellRunOptions options;
  options.stopFlag = &stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  const ShellResult result = runShellCommand("", "echo started; sleep 30 & sleep 30", 60, options);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(result.stopped);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, -1);
  EXPECT_EQ(result.output, "started\n");
}

TEST(ProcessRunnerTest, ChildInheritsNoOtherDescriptors) {
  // Descriptors of ours without close-on-exec must not reach the command.
  std::vector<int> open;
  for (int i = 0; i < 4; ++i) open.push_back(::open("/dev/null", O_RDONLY));
  const ShellResult result = runShellCommand("", "ls /proc/self/fd", 10);
  for (int fd : open) ::close(fd);
  // 0, 1 and 2, and the one ls opened to read the folder.
  EXPECT_EQ(result.output, "0\n1\n2\n3\n");
}

TEST(ProcessRunnerTest, PassedDescriptorsArriveInTheirOrderAndNothingElse) {
  test::TempDir tmp;
  tmp.write("one", "one;");
  tmp.write("two", "two;");
  const int one = ::open(tmp.file("one").c_str(), O_RDONLY | O_CLOEXEC);
  const int two = ::open(tmp.file("two").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(one, 0);
  ASSERT_GE(two, 0);
  ShellRunOptions options;
  options.passedFds = {two, one, two};
  const ShellResult result =
      runShellCommand("", "cat /dev/fd/3 /dev/fd/4 /dev/fd/5; ls /proc/self/fd", 10, options);
  ::close(one);
  ::close(two);
  // ls sees 0 to 5 and the one it opened to read the folder.
  EXPECT_EQ(result.output, "two;one;two;0\n1\n2\n3\n4\n5\n6\n");
}

TEST(ProcessRunnerTest, TheCommandsInputIsDevNull) {
  // A command that reads its input sees its end at once, whatever this process reads from.
  const ShellResult result = runShellCommand("", "readlink /proc/self/fd/0; cat; echo end", 10);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.output, "/dev/null\nend\n");
}

TEST(ProcessRunnerTest, SlowCommandDoesNotHoldUpOtherThreads) {
  auto slow = std::async(std::launch::async, [] { return runShellCommand("", "sleep 3", 10); });
  std::vector<double> durations;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    const ShellResult result = runShellCommand("", "echo " + std::to_string(i), 10);
    durations.push_back(secondsSince(start));
    EXPECT_EQ(result.output, std::to_string(i) + "\n");
  }
  for (double d : durations) EXPECT_LT(d, 0.9);
  EXPECT_EQ(slow.get().exitCode, 0);
}

TEST(ProcessRunnerTest, ChildHasDefaultSigpipe) {
  // With SIGPIPE ignored in the parent, "yes | head" would never end without the reset.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGPIPE, &ignore, &previous);
  const ShellResult result = runShellCommand("", "yes | head -n 2", 10);
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(result.output, "y\ny\n");
  EXPECT_FALSE(result.timedOut);
}

// Runs `body` in a forked child (for changes that must not reach the test process) and
// returns what it wrote to `out`, or a note of how it ended.
template <typename Body>
std::string inChildProcess(Body body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  // Keep the result pipe clear of the standard numbers the child may close.
  const int readFd = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
  const int writeFd = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  ::close(fds[0]);
  ::close(fds[1]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(readFd);
    const std::string text = body();
    const ssize_t written = ::write(writeFd, text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(writeFd);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(readFd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  ::close(readFd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

std::string describe(const ShellResult& result) {
  return "exit " + std::to_string(result.exitCode) + (result.timedOut ? " timed out" : "") + ": " +
         result.output;
}

// Makes a new pseudo-terminal the controlling terminal of this (forked) process, as a
// run started from a terminal has one; false when the machine offers none. The master
// stays open for the rest of the process.
bool takePseudoTerminal() {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return false;
  const char* name = ::ptsname(master);
  if (name == nullptr || ::setsid() < 0) return false;
  const int terminal = ::open(name, O_RDWR | O_CLOEXEC);
  return terminal >= 0 && ::ioctl(terminal, TIOCSCTTY, 0) == 0;
}

// A command that asks the terminal fails at once, however the caller was started:
// it is not stopped until its deadline, and it cannot reach the user's terminal.
TEST(ProcessRunnerTest, CommandsHaveNoControllingTerminal) {
  const std::string commands[] = {"read y </dev/tty", "exec 3<>/dev/tty", "echo asked >/dev/tty"};
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const std::string seen = inChildProcess([&command]() -> std::string {
      if (!takePseudoTerminal()) return "no pseudo-terminal";
      // The caller itself has the terminal, so a command that kept it would reach it.
      const int own = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
      if (own < 0) return "no controlling terminal";
      ::close(own);
      const ShellResult result = runShellCommand("", command + " 2>/dev/null", 20);
      return std::string(result.timedOut ? "timed out" : "ended") +
             (result.exitCode != 0 ? " failing" : " ok");
    });
    if (seen == "no pseudo-terminal") GTEST_SKIP() << "this machine offers no pseudo-terminals";
    EXPECT_EQ(seen, "ended failing");
  }
}

TEST(ProcessRunnerTest, CommandsEndAtOnceUnderAnInheritedIgnoredSigchld) {
  // The kernel reaps the shell itself: waiting for it fails with ECHILD, which must count
  // as finished rather than running on to the deadline.
  const std::string seen = inChildProcess([] {
    ::signal(SIGCHLD, SIG_IGN);
    return describe(runShellCommand("", "echo done", 30));
  });
  EXPECT_EQ(seen, "exit -1: done\n");
  // Reset at start, the exit code is known again.
  const std::string reset = inChildProcess([] {
    ::signal(SIGCHLD, SIG_IGN);
    prepareProcessForChildren();
    return describe(runShellCommand("", "echo done; exit 3", 30));
  });
  EXPECT_EQ(reset, "exit 3: done\n");
}

TEST(ProcessRunnerTest, CommandsKeepTheirOutputWithStandardDescriptorsClosed) {
  struct Case {
    std::vector<int> closed;
    bool prepared;
  };
  const Case cases[] = {{{1}, false}, {{0, 1, 2}, false}, {{2}, false}, {{0, 1, 2}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.closed) + (c.prepared ? " prepared" : ""));
    const std::string seen = inChildProcess([&c] {
      for (int fd : c.closed) ::close(fd);
      if (c.prepared) prepareProcessForChildren();
      return describe(runShellCommand("", "echo out; echo err >&2", 30));
    });
    EXPECT_EQ(seen, "exit 0: out\nerr\n");
  }
}

TEST(ProcessRunnerTest, MissingStandardDescriptorsAreOpenedOnDevNull) {
  const std::string seen = inChildProcess([] {
    ::close(0);
    ::close(2);
    prepareProcessForChildren();
    std::string links;
    for (int fd = 0; fd <= 2; ++fd) {
      char target[256] = {};
      const ssize_t n =
          ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
      links += std::to_string(fd) + "=" +
               (n > 0 && std::string(target, static_cast<size_t>(n)) == "/dev/null" ? "null" : "other") + " ";
    }
    return links;
  });
  // Descriptor 1 is the test's own output and stays what it was.
  EXPECT_EQ(seen.substr(0, 7), "0=null ");
  EXPECT_EQ(seen.substr(seen.size() - 7), "2=null ");
}

TEST(ProcessRunnerTest, CancelEndsTheRunningGroupAndRefusesLaterCommands) {
  const test::TempDir dir;
  const std::string started = dir.file("started");
  const std::string seen = inChildProcess([&started]() -> std::string {
    auto running = std::async(std::launch::async, [&started] {
      // The background sleep stands for a grandchild that would keep the pipe open.
      return runShellCommand("", "sleep 30 & echo started; : > '" + started + "'; sleep 30", 60);
    });
    const bool begun = test::eventually([&started] { return ::access(started.c_str(), F_OK) == 0; });
    cancelAllShellCommands();
    if (!begun) return "the command did not start within the wait limit";
    const ShellResult cancelled = running.get();
    const ShellResult later = runShellCommand("", "echo never", 60);
    return describe(cancelled) + " | " + describe(later);
  });
  EXPECT_EQ(seen, "exit -1: started\n | exit -1: ");
}

}  // namespace
}  // namespace deze
