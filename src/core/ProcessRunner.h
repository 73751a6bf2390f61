#pragma once
// The one runner of child processes: every external program goes through it.

#include <cstddef>
#include <string>

namespace deze {

struct ShellResult {
  std::string output;  // standard output and standard error, in arrival order
  int exitCode = -1;   // -1: killed, timed out or not started; 127: cannot start
  bool timedOut = false;
  bool outputCut = false;  // more than kMaxShellOutputBytes arrived; the rest was discarded
};

// Past this much collected output the pipe is still drained (so the command runs to
// its end or deadline) but further bytes are dropped.
inline constexpr std::size_t kMaxShellOutputBytes = 32u << 20;

// Runs `command` through "/bin/sh -c" in `workingDir` ("" keeps the current directory),
// in a process group of its own that is killed whole at the deadline (timeoutSeconds,
// at least 1). The child inherits no descriptor but standard input, output and error.
// Blocks until the shell has ended and the pipe is drained, or until the deadline.
ShellResult runShellCommand(const std::string& workingDir, const std::string& command, int timeoutSeconds);

// `text` as one single-quoted shell word, each "'" written as "'\\''", so the shell
// passes it unchanged as one argument.
std::string shellQuote(const std::string& text);

}  // namespace deze
