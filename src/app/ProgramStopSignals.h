#pragma once
// SIGINT and SIGTERM for the whole program: from the start-up model catalogue fetch to
// the end of a headless run or of serving. The first signal raises the stop flag that
// requests and runs watch; a second one leaves at once.

#include <atomic>
#include <csignal>

namespace deze {

// Installs the handlers while it lives and puts the previous ones back (also over an
// inherited "ignore": a run started in the background still stops when told to).
class ProgramStopSignals {
 public:
  ProgramStopSignals();
  ~ProgramStopSignals();
  ProgramStopSignals(const ProgramStopSignals&) = delete;
  ProgramStopSignals& operator=(const ProgramStopSignals&) = delete;

 private:
  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
};

// Raised by the first SIGINT or SIGTERM; never lowered.
const std::atomic<bool>& stopRequestedFlag();
// A descriptor that becomes readable when the flag is raised, for a thread that waits
// for the stop (with poll) instead of looking at the flag again and again; -1 when none
// could be made.
int stopRequestedFd();
// The signal that raised the flag, 0 while none has.
int stopSignalNumber();
// Whether the handler itself ends the running shell command (a headless run) or leaves
// that to the chats' own stop (serving). True at first.
void setSignalEndsCommands(bool ends);

}  // namespace deze
