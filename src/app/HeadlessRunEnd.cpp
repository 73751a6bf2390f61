/*
 * Turns one headless run's end into an exit code, json fields and lines for standard error. Each
 * of the three checks a stop before the agent's own failure, so a cancelled run never reports as a
 * plain failure.
 */
#include "app/HeadlessRunEnd.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include "agent/AgentEngine.h"
#include "text/Utf8.h"

namespace deze {
namespace {

// The shell convention for a run ended by a signal: this base plus the signal's number, so SIGINT
// (2) gives 130.
constexpr int kSignalExitBase = 128;

std::string signalName(int signalNumber) {
  switch (signalNumber) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    default: return "signal " + std::to_string(signalNumber);
  }
}

std::string lostOutputText(int errorNumber) {
  return "standard output could not be written (" + std::string(std::strerror(errorNumber)) + "); the run stopped";
}

std::string turnLimitText() {
  return "the run stopped at the limit of " + std::to_string(AgentEngine::kMaxTurns) +
         " turns while the model still asked for tools";
}

}  // namespace

int HeadlessRunEnd::exitCode() const {
  if (stopSignal != 0) return kSignalExitBase + stopSignal;
  // Only a closed pipe takes SIGPIPE's code (141 where SIGPIPE is 13); any other write error falls
  // through to 1, since a stop never succeeds.
  if (lostOutputError == EPIPE) return kSignalExitBase + SIGPIPE;
  return succeeded() ? 0 : 1;
}

nlohmann::json HeadlessRunEnd::fields() const {
  nlohmann::json end = {{"success", succeeded()}};
  if (stopped()) {
    end["cancelled"] = true;
    // A signal needs no error text, while lost output names its errno here.
    if (stopSignal == 0) end["error"] = lostOutputText(lostOutputError);
    return end;
  }
  if (outcome.failure.failed()) {
    end["error"] = sanitizeUtf8(outcome.failure.text);
    end["failure"] = std::string(failureKindName(outcome.failure.kind));
  } else if (!saveFailure.empty()) {
    end["error"] = sanitizeUtf8(saveFailure);
  } else if (outcome.turnLimit) {
    end["stopped"] = "turn_limit";
  }
  return end;
}

std::string HeadlessRunEnd::diagnosticLines() const {
  std::string lines;
  if (stopSignal != 0) {
    lines += "Error: Cancelled (" + signalName(stopSignal) + ")\n";
  } else if (lostOutputError != 0) {
    lines += "Error: " + lostOutputText(lostOutputError) + "\n";
  } else if (outcome.failure.failed()) {
    lines += "Error: " + outcome.failure.text + "\n";
  } else if (outcome.turnLimit) {
    lines += "Stopped: " + turnLimitText() + "\n";
  }
  // Appended after any other line, so a failed save is still reported when the run also failed or
  // was cancelled.
  if (!saveFailure.empty()) lines += "Error: " + saveFailure + "\n";
  return lines;
}

}  // namespace deze
