#include "app/ProgramStopSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "process/ProcessRunner.h"

namespace deze {

namespace {

std::atomic<bool> stopRequested{false};
volatile std::sig_atomic_t stopSignal = 0;
std::atomic<int> lostOutput{0};
// A headless run ends its running command from the handler. A server leaves that to the
// chats' own stop, which must come first: a command ended before its chat knows of the
// stop would let the chat go on to its next model request.
std::atomic<bool> signalEndsCommands{true};

// A pipe the handler writes to (write is async-signal-safe) and a waiting thread reads:
// made once, before the first handler is installed, and kept to the end.
std::atomic<int> stopWakeRead{-1};
std::atomic<int> stopWakeWrite{-1};

void makeStopWake() {
  if (stopWakeRead.load() >= 0) return;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  stopWakeWrite.store(ends[1]);
  stopWakeRead.store(ends[0]);
}

// Only async-signal-safe work: the flag the transfer reads, and the end of the running
// command's process group. A second signal leaves at once.
extern "C" void onStopSignal(int signalNumber) {
  if (stopSignal != 0) ::_exit(128 + signalNumber);
  stopSignal = signalNumber;
  stopRequested.store(true);
  if (const int fd = stopWakeWrite.load(); fd >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(fd, "s", 1);
  }
  if (signalEndsCommands.load()) cancelAllShellCommands();
}

// Whoever started the program chose to ignore these; a hangup or a Ctrl-C meant for
// the foreground job must not reach a run they put in the background.
bool ignoredWhenInherited(int signalNumber) { return signalNumber != SIGTERM; }

}  // namespace

ProgramStopSignals::ProgramStopSignals() {
  makeStopWake();
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kHandled); ++i) {
    const int signalNumber = kHandled[i];
    Previous& previous = previous_[i];
    if (::sigaction(signalNumber, nullptr, &previous.action) != 0) continue;
    if (previous.action.sa_handler == SIG_IGN && ignoredWhenInherited(signalNumber)) continue;
    previous.replaced = ::sigaction(signalNumber, &action, nullptr) == 0;
  }
}

ProgramStopSignals::~ProgramStopSignals() {
  for (std::size_t i = 0; i < std::size(kHandled); ++i) {
    if (previous_[i].replaced) ::sigaction(kHandled[i], &previous_[i].action, nullptr);
  }
}

const std::atomic<bool>& stopRequestedFlag() { return stopRequested; }

int stopRequestedFd() { return stopWakeRead.load(); }

int stopSignalNumber() { return stopSignal; }

void requestStopForLostOutput(int errorNumber) {
  int none = 0;
  if (!lostOutput.compare_exchange_strong(none, errorNumber == 0 ? EIO : errorNumber)) return;
  stopRequested.store(true);
  if (signalEndsCommands.load()) cancelAllShellCommands();
}

int lostOutputError() { return lostOutput.load(); }

void setSignalEndsCommands(bool ends) { signalEndsCommands.store(ends); }

}  // namespace deze
