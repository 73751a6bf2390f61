#pragma once
// The stops of the whole program, from the start-up model catalogue fetch to the end of
// a headless run or of serving: SIGINT, SIGTERM, a hangup (SIGHUP, and SIGQUIT alike)
// and, in a headless run, the reader of standard output going away. The first one
// raises the stop flag that requests and runs watch; a second signal leaves at once.

#include <atomic>
#include <csignal>
#include <iterator>

namespace deze {

// Installs the handlers while it lives and puts the previous ones back. A SIGINT,
// SIGQUIT or SIGHUP that whoever started the program set to be ignored stays ignored
// (a background job of a script, a run under nohup); SIGTERM always stops.
class ProgramStopSignals {
 public:
  ProgramStopSignals();
  ~ProgramStopSignals();
  ProgramStopSignals(const ProgramStopSignals&) = delete;
  ProgramStopSignals& operator=(const ProgramStopSignals&) = delete;

 private:
  static constexpr int kHandled[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct Previous {
    bool replaced = false;
    struct sigaction action {};
  };
  Previous previous_[std::size(kHandled)];
};

// Raised by the first stop; never lowered.
const std::atomic<bool>& stopRequestedFlag();
// A descriptor that becomes readable when the flag is raised, for a thread that waits
// for the stop (with poll) instead of looking at the flag again and again; -1 when none
// could be made.
int stopRequestedFd();
// The signal that raised the flag, 0 while none has.
int stopSignalNumber();
// A write to standard output failed: its reader is gone (EPIPE) or its terminal hung
// up (EIO). The run stops as after a signal; only the first such report counts.
void requestStopForLostOutput(int errorNumber);
// The error of the write that raised the flag, 0 while none has.
int lostOutputError();
// Whether the handler itself ends the running shell command (a headless run) or leaves
// that to the chats' own stop (serving). True at first.
void setSignalEndsCommands(bool ends);

}  // namespace deze
