#pragma once
// How a headless run ended, from everything that can end it (the agent's outcome, a
// stop signal, the reader of standard output going away, the session's save), and how
// each format reports it: the fields of the "done" event and of the json summary, the
// lines on standard error and the exit code.

#include <nlohmann/json.hpp>
#include <string>

#include "agent/RunOutcome.h"

namespace deze {

struct HeadlessRunEnd {
  RunOutcome outcome;      // the agent's
  int stopSignal = 0;      // the signal that stopped the run, 0 for none
  int lostOutputError = 0; // errno of the failed write to standard output, 0 for none
  // Why the session could not be saved ("could not save session s: ..."); "" when it
  // was saved or none is named.
  std::string saveFailure;

  bool stopped() const { return stopSignal != 0 || lostOutputError != 0; }
  bool succeeded() const { return !stopped() && outcome.succeeded() && saveFailure.empty(); }
  // 0 on success; 128 + the signal after a stop signal; 141 (as after SIGPIPE) when the
  // reader of standard output went away, 1 for another lost output; 1 otherwise.
  int exitCode() const;
  // "success", and how the run ended when it was not a plain success: "cancelled" for a
  // stop, "error" (in plain words) and "failure" (the kind's name) for a failure,
  // "stopped": "turn_limit" for a run that succeeded at the turn limit.
  nlohmann::json fields() const;
  // The lines of the text and json formats on standard error: each failure once, or
  // the turn limit's notice; "" for a plain success.
  std::string diagnosticLines() const;
};

}  // namespace deze
