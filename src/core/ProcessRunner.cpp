/*
 * Runs a shell command in a child process, capturing its standard output and error together
 * through one pipe, under a deadline. The parent forks, places the child in its own process group,
 * closes its copy of the write end, then alternates polling the pipe in slices of at most 500 ms
 * with non-blocking waitpid until the shell is reaped and the pipe reaches end of file. At the
 * deadline or on a poll failure the whole group receives SIGKILL.
 */
#include "core/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "core/UniqueFd.h"

namespace deze {
namespace {

using Clock = std::chrono::steady_clock;

// Everything the child does between fork and exec: only async-signal-safe calls,
// no allocation, no logging; any failure ends it with status 127.
[[noreturn]] void runChild(int writeFd, const char* workingDir, const char* command) {
  ::setpgid(0, 0);
  // dup2 copies do not carry O_CLOEXEC, so standard output and error survive the exec.
  if (::dup2(writeFd, STDOUT_FILENO) < 0 || ::dup2(writeFd, STDERR_FILENO) < 0) ::_exit(127);
  if (workingDir[0] != '\0' && ::chdir(workingDir) != 0) ::_exit(127);

  // Ignored dispositions and the signal mask survive exec, so both are reset to give the command
  // the defaults.
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  ::sigemptyset(&defaultAction.sa_mask);
  ::sigaction(SIGPIPE, &defaultAction, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Sockets and other runs' pipes must never reach the command.
  ::close_range(3, ~0U, 0);
  ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
  ::_exit(127);
}

// A shell ended by a signal reports -1, the same as a killed or timed-out run.
int exitCodeFromStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

class OutputCollector {
 public:
  explicit OutputCollector(ShellResult& result) : result_(result) {}
  void add(const char* data, std::size_t size) {
    // Example: with 100 bytes of room left and a 4096-byte chunk, 100 bytes are kept and outputCut
    // is set; later chunks find no room and add nothing.
    const std::size_t room = kMaxShellOutputBytes - std::min(kMaxShellOutputBytes, result_.output.size());
    if (size > room) result_.outputCut = true;
    result_.output.append(data, std::min(size, room));
  }

 private:
  ShellResult& result_;
};

// Reads whatever the pipe already holds, without waiting.
void drainWithoutWaiting(int fd, OutputCollector& collector) {
  const int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking mode makes read fail with EAGAIN on an empty pipe instead of waiting on a writer
  // that may still live; that, end of file, or any other error ends the loop.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      collector.add(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
}

}  // namespace

ShellResult runShellCommand(const std::string& workingDir, const std::string& command, int timeoutSeconds) {
  ShellResult result;
  int fds[2];
  // A failed pipe or fork returns the default result, with exit code -1.
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) runChild(writeEnd.get(), workingDir.c_str(), command.c_str());

  ::setpgid(pid, pid);
  // Only once the parent's write end is closed can read see end of file, when the shell and every
  // process it left holding the pipe have closed it.
  writeEnd.reset();
  const auto deadline = Clock::now() + std::chrono::seconds(std::max(1, timeoutSeconds));

  OutputCollector collector(result);
  bool reaped = false;
  int status = 0;
  enum class Ending { Normal, Deadline, Error } ending = Ending::Normal;

  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      ending = Ending::Deadline;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // Each poll waits between 1 and 500 ms, so waitpid runs at least twice a second and the
    // deadline is not overshot.
    const int slice = static_cast<int>(std::clamp<long long>(left, 1, 500));

    if (readEnd) {
      pollfd waitFor{readEnd.get(), POLLIN, 0};
      const int ready = ::poll(&waitFor, 1, slice);
      if (ready < 0 && errno != EINTR) {
        ending = Ending::Error;
        break;
      }
      if (ready > 0) {
        char buffer[4096];
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n > 0) {
          collector.add(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          readEnd.reset();
        }
      }
    } else if (!reaped) {
      // The output is closed and the shell is about to exit: check back soon, not a slice later.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(slice, 2)));
    }

    if (!reaped) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) reaped = true;
    }
    // The run ends normally only when both hold; a background process still holding the pipe keeps
    // the loop going until the deadline.
    if (reaped && !readEnd) break;
  }

  switch (ending) {
    case Ending::Normal: result.exitCode = exitCodeFromStatus(status); break;
    case Ending::Deadline:
      ::kill(-pid, SIGKILL);
      if (!reaped) {
        ::waitpid(pid, &status, 0);
        result.timedOut = true;
        result.exitCode = -1;
      } else {
        // Here the shell had already exited and only its descendants held the pipe, so its own
        // exit code is kept and timedOut stays false.
        result.exitCode = exitCodeFromStatus(status);
      }
      if (readEnd) drainWithoutWaiting(readEnd.get(), collector);
      break;
    case Ending::Error:
      ::kill(-pid, SIGKILL);
      if (!reaped) ::waitpid(pid, &status, 0);
      result.exitCode = -1;
      break;
  }
  return result;
}

std::string shellQuote(const std::string& text) {
  // Example: "it's" becomes 'it'\''s', which closes the quote, adds an escaped quote and reopens.
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace deze
