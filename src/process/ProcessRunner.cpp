#include "process/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "files/UniqueFd.h"

namespace deze {
namespace {

using Clock = std::chrono::steady_clock;

// ---- Commands now running, for cancelAllShellCommands ----

// Lock-free slots, so a signal handler can walk them. More concurrent commands than
// slots still run; only those without a slot escape a cancel (they end at their deadline).
std::array<std::atomic<pid_t>, 256> runningGroups{};
std::atomic<bool> allCancelled{false};

class RunningGroup {
 public:
  explicit RunningGroup(pid_t group) {
    for (std::size_t i = 0; i < runningGroups.size(); ++i) {
      pid_t empty = 0;
      if (runningGroups[i].compare_exchange_strong(empty, group)) {
        slot_ = i;
        break;
      }
    }
  }
  ~RunningGroup() {
    if (slot_ < runningGroups.size()) runningGroups[slot_].store(0);
  }
  RunningGroup(const RunningGroup&) = delete;
  RunningGroup& operator=(const RunningGroup&) = delete;

 private:
  std::size_t slot_ = runningGroups.size();
};

// Closes every descriptor from 3 up. close_range is missing on older kernels (ENOSYS)
// and may be refused by a sandbox: then each possible descriptor is closed one by one
// (the limit was read before the fork, as reading it here is not guaranteed safe).
void closeInheritedDescriptors(int first, int highestFd) {
  if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  for (int fd = first; fd <= highestFd; ++fd) ::close(fd);
}

// The descriptors a command is given, as 3, 4, ...: `staged` (as long as `fds`) is
// filled in the child, and `stageFrom` lies above every one of them and above the
// numbers they go to, so moving one never closes another.
struct PassedDescriptors {
  const int* fds = nullptr;
  int* staged = nullptr;
  int count = 0;
  int stageFrom = 3;
};

// In the child: every passed descriptor first moved above all the numbers involved,
// then onto its own number (dup2 clears close-on-exec there). False when one fails.
bool placePassedDescriptors(const PassedDescriptors& passed) {
  for (int i = 0; i < passed.count; ++i) {
    passed.staged[i] = ::fcntl(passed.fds[i], F_DUPFD, passed.stageFrom);
    if (passed.staged[i] < 0) return false;
  }
  for (int i = 0; i < passed.count; ++i)
    if (::dup2(passed.staged[i], 3 + i) < 0) return false;
  return true;
}

int highestPossibleDescriptor() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65535;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1u << 20)) - 1;
}

// A pipe end moved above the standard descriptors: when 0, 1 or 2 was closed, pipe2
// hands out that number, and dup2 onto the same number would keep its close-on-exec
// flag, so the command would lose its output.
UniqueFd aboveStandardDescriptors(int fd) {
  if (fd > STDERR_FILENO) return UniqueFd(fd);
  UniqueFd original(fd);
  return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

// Everything the child does between fork and exec: only async-signal-safe calls,
// no allocation, no logging; any failure ends it with status 127.
[[noreturn]] void runChild(int writeFd, const char* workingDir, const char* command, int highestFd,
                           const PassedDescriptors& passed) {
  // A session of its own, with no controlling terminal: whatever asks the user's
  // terminal (a password prompt, a read from /dev/tty) fails at once instead of being
  // stopped until the deadline or writing onto the user's screen. The session's process
  // group has the child's id, so the whole group is killed through it.
  if (::setsid() < 0) ::setpgid(0, 0);
  // The command reads nothing of ours either: from a pipe it would take input meant
  // for this program. A prompt sees end of input instead.
  const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nothing < 0 || ::dup2(nothing, STDIN_FILENO) < 0) ::_exit(127);
  if (::dup2(writeFd, STDOUT_FILENO) < 0 || ::dup2(writeFd, STDERR_FILENO) < 0) ::_exit(127);
  if (workingDir[0] != '\0' && ::chdir(workingDir) != 0) ::_exit(127);

  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  ::sigemptyset(&defaultAction.sa_mask);
  ::sigaction(SIGPIPE, &defaultAction, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Sockets and other runs' pipes must never reach the command.
  if (!placePassedDescriptors(passed)) ::_exit(127);
  closeInheritedDescriptors(3 + passed.count, highestFd);
  ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
  ::_exit(127);
}

// Kills the command's whole session group. A child that has not made its session yet
// has started nothing either, so killing it alone then ends everything (once reaped,
// its id may belong to another process and is left alone).
void killCommand(pid_t child, bool reaped) {
  ::kill(-child, SIGKILL);
  if (!reaped) ::kill(child, SIGKILL);
}

int exitCodeFromStatus(int status) { return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Keeps the first headBytes of the output and, when asked, the last tailBytes; what lies
// between is only counted.
class OutputCollector {
 public:
  OutputCollector(ShellResult& result, const ShellRunOptions& options) : result_(result), options_(options) {}
  void add(const char* data, std::size_t size) {
    const std::size_t room = options_.headBytes - std::min(options_.headBytes, result_.output.size());
    const std::size_t toHead = std::min(size, room);
    result_.output.append(data, toHead);
    if (toHead == size) return;
    if (options_.tailBytes == 0) {
      result_.outputCut = true;
      return;
    }
    std::string& tail = result_.outputTail;
    tail.append(data + toHead, size - toHead);
    // Trimmed once it holds twice the tail, so each byte is moved about once.
    if (tail.size() > 2 * options_.tailBytes) dropFromTail(tail.size() - options_.tailBytes);
  }
  void finish() {
    if (options_.tailBytes == 0) return;
    if (result_.outputTail.size() > options_.tailBytes) {
      dropFromTail(result_.outputTail.size() - options_.tailBytes);
    }
    // Head and tail together held it all: the output comes back whole.
    result_.outputCut = result_.omittedBytes > 0;
    if (!result_.outputCut) {
      result_.output += result_.outputTail;
      result_.outputTail.clear();
    }
  }

 private:
  void dropFromTail(std::size_t bytes) {
    result_.outputTail.erase(0, bytes);
    result_.omittedBytes += bytes;
  }
  ShellResult& result_;
  const ShellRunOptions& options_;
};

// Reads whatever the pipe already holds, without waiting.
void drainWithoutWaiting(int fd, OutputCollector& collector) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char buffer[65536];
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
  return runShellCommand(workingDir, command, timeoutSeconds, ShellRunOptions{});
}

ShellResult runShellCommand(const std::string& workingDir, const std::string& command, int timeoutSeconds,
                            const ShellRunOptions& options) {
  ShellResult result;
  if (allCancelled.load()) return result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  UniqueFd readEnd = aboveStandardDescriptors(fds[0]);
  UniqueFd writeEnd = aboveStandardDescriptors(fds[1]);
  if (!readEnd || !writeEnd) return result;
  const int highestFd = highestPossibleDescriptor();
  // Made before the fork: the child may not allocate.
  std::vector<int> staged(options.passedFds.size());
  PassedDescriptors passed{options.passedFds.data(), staged.data(),
                           static_cast<int>(options.passedFds.size()), 3};
  passed.stageFrom = std::max(3 + passed.count, std::max(readEnd.get(), writeEnd.get()) + 1);
  for (const int fd : options.passedFds) passed.stageFrom = std::max(passed.stageFrom, fd + 1);

  const pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) runChild(writeEnd.get(), workingDir.c_str(), command.c_str(), highestFd, passed);

  // The child makes its own session; putting it into a group from here could come
  // first and make that fail (a group leader cannot start a session).
  const RunningGroup registered(pid);
  // A cancel that came between the check above and the registration.
  if (allCancelled.load()) killCommand(pid, false);
  writeEnd.reset();
  const auto deadline = Clock::now() + std::chrono::seconds(std::max(1, timeoutSeconds));

  OutputCollector collector(result, options);
  bool reaped = false;
  int status = 0;
  enum class Ending { Normal, Deadline, Stopped, Cancelled, Error } ending = Ending::Normal;
  // With a stop flag the waits are shorter, so a stop is seen within a tenth of a second.
  const long long longestSlice = options.stopFlag ? 100 : 500;

  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      ending = Ending::Deadline;
      break;
    }
    if (options.stopFlag && options.stopFlag->load()) {
      ending = Ending::Stopped;
      break;
    }
    // A cancel's kill misses a child that had not made its session yet.
    if (allCancelled.load()) {
      ending = Ending::Cancelled;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    const int slice = static_cast<int>(std::clamp<long long>(left, 1, longestSlice));

    if (readEnd) {
      pollfd waitFor{readEnd.get(), POLLIN, 0};
      const int ready = ::poll(&waitFor, 1, slice);
      if (ready < 0 && errno != EINTR) {
        ending = Ending::Error;
        break;
      }
      if (ready > 0) {
        char buffer[65536];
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
      if (done == pid) {
        reaped = true;
      } else if (done < 0 && errno == ECHILD) {
        // SIGCHLD ignored by whoever set up this process: the kernel reaped the shell
        // itself, so it has ended and its exit status is lost.
        reaped = true;
        status = -1;
      }
    }
    if (reaped && !readEnd) break;
  }

  switch (ending) {
    case Ending::Normal: result.exitCode = exitCodeFromStatus(status); break;
    case Ending::Deadline:
      killCommand(pid, reaped);
      if (!reaped) {
        ::waitpid(pid, &status, 0);
        result.timedOut = true;
        result.exitCode = -1;
      } else {
        result.exitCode = exitCodeFromStatus(status);
      }
      if (readEnd) drainWithoutWaiting(readEnd.get(), collector);
      break;
    case Ending::Stopped:
    case Ending::Cancelled:
      killCommand(pid, reaped);
      if (!reaped) ::waitpid(pid, &status, 0);
      result.stopped = ending == Ending::Stopped;
      result.exitCode = -1;
      if (readEnd) drainWithoutWaiting(readEnd.get(), collector);
      break;
    case Ending::Error:
      killCommand(pid, reaped);
      if (!reaped) ::waitpid(pid, &status, 0);
      result.exitCode = -1;
      break;
  }
  collector.finish();
  return result;
}

void cancelAllShellCommands() noexcept {
  allCancelled.store(true);
  for (auto& slot : runningGroups) {
    const pid_t group = slot.load();
    if (group > 0) ::kill(-group, SIGKILL);
  }
}

void prepareProcessForChildren() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free number, which is `fd` itself.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    ::sigemptyset(&defaults.sa_mask);
    ::sigaction(SIGCHLD, &defaults, nullptr);
  }
}

std::string shellQuote(const std::string& text) {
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
