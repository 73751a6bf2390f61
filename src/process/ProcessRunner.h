#pragma once
// The one runner of child processes: every external program goes through it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace deze {

struct ShellResult {
  std::string output;  // standard output and standard error, in arrival order
  int exitCode = -1;   // -1: killed, timed out, cancelled, not started or status lost; 127: cannot start
  bool timedOut = false;
  bool outputCut = false;  // more than kMaxShellOutputBytes arrived; the rest was discarded
  bool stopped = false;    // ended by the caller's stop flag (exit code -1)
  // With ShellRunOptions::tailBytes, for an output longer than head and tail together
  // (outputCut): its last bytes, and how many bytes between `output` and them were
  // dropped. A shorter output is all in `output`.
  std::string outputTail;
  std::uint64_t omittedBytes = 0;
};

// Past this much collected output the pipe is still drained (so the command runs to
// its end or deadline) but further bytes are dropped.
inline constexpr std::size_t kMaxShellOutputBytes = 32u << 20;

struct ShellRunOptions {
  // Once it reads true (looked at every 100 ms at least) the command's whole process
  // group is killed and the result says `stopped`. May be null.
  const std::atomic<bool>* stopFlag = nullptr;
  // What is kept of the output: its first headBytes in `output` and, when tailBytes is
  // not 0, its last tailBytes in `outputTail` (memory stays bounded by their sum).
  std::size_t headBytes = kMaxShellOutputBytes;
  std::size_t tailBytes = 0;
  // Open descriptors the command gets as 3, 4, 5, ... in this order (it can read them
  // as /dev/fd/3 and so on): files checked before the command runs, which it then reads
  // without looking up any name.
  std::vector<int> passedFds;
};

// Runs `command` through "/bin/sh -c" in `workingDir` ("" keeps the current directory),
// in a session of its own without a controlling terminal (so whatever opens /dev/tty
// fails at once), whose process group is killed whole at the deadline (timeoutSeconds,
// at least 1). Its standard input is /dev/null, its output and error go to one pipe, and
// it inherits no other descriptor than options.passedFds.
// Blocks until the shell has ended and the pipe is drained, or until the deadline.
ShellResult runShellCommand(const std::string& workingDir, const std::string& command, int timeoutSeconds);
// The same with a stop flag and a choice of what is kept of the output.
ShellResult runShellCommand(const std::string& workingDir, const std::string& command, int timeoutSeconds,
                            const ShellRunOptions& options);

// `text` as one single-quoted shell word, each "'" written as "'\\''", so the shell
// passes it unchanged as one argument.
std::string shellQuote(const std::string& text);

// Ends every command now running (SIGKILL to its whole process group) and makes every
// later runShellCommand of this process end at once with exit code -1. For a process
// that is shutting down; async-signal-safe, so a SIGINT or SIGTERM handler may call it.
void cancelAllShellCommands() noexcept;

// Makes the process safe to start children from, first thing in main: descriptors 0, 1
// and 2 are opened on /dev/null when closed (so no pipe or file takes their numbers),
// and an inherited ignored SIGCHLD is reset to its default (under SIG_IGN the kernel
// reaps children itself and waiting for them fails).
void prepareProcessForChildren() noexcept;

}  // namespace deze
