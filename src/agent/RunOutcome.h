#pragma once
// How a model request or a whole agent run ended, as one record that travels from the
// outgoing client through the agent to whoever reports the run (the command line's
// summary and exit code, a chat's "done", a relayed task's answer). Callers decide by
// the kind; the text is what people are shown and may change.

#include <string>
#include <string_view>

namespace deze {

enum class FailureKind {
  None,         // no failure
  Stopped,      // a stop request: Ctrl-C, SIGTERM, a hangup, the chat's stop, a reader gone
  TimedOut,     // the request's time-out
  Unreachable,  // the server could not be reached: name, connection, TLS
  Proxy,        // a proxy on the way refused or answered in the server's place
  Refused,      // the service answered with an error status
  TooLarge,     // an answer went past one of its bounds
  Cut,          // the answer ended before the model said it had finished
  Malformed,    // the answer was no event stream, or no complete one
  Setup,        // the request could not be made: no key, a body that cannot be sent
  Other,
};

// The stable name of a kind, for JSON summaries and events ("stopped", "timed_out", ...).
constexpr std::string_view failureKindName(FailureKind kind) {
  switch (kind) {
    case FailureKind::None: return "none";
    case FailureKind::Stopped: return "stopped";
    case FailureKind::TimedOut: return "timed_out";
    case FailureKind::Unreachable: return "unreachable";
    case FailureKind::Proxy: return "proxy";
    case FailureKind::Refused: return "refused";
    case FailureKind::TooLarge: return "too_large";
    case FailureKind::Cut: return "cut";
    case FailureKind::Malformed: return "malformed";
    case FailureKind::Setup: return "setup";
    case FailureKind::Other: return "other";
  }
  return "other";
}

struct Failure {
  FailureKind kind = FailureKind::None;
  std::string text;  // in plain words, as users see it; empty exactly when kind is None

  bool failed() const { return kind != FailureKind::None; }
};

// How the latest agent run ended: a failure, or success (possibly at the turn limit).
struct RunOutcome {
  Failure failure;
  // The run succeeded but stopped at the turn limit while the model still asked for tools.
  bool turnLimit = false;

  bool succeeded() const { return !failure.failed(); }
};

}  // namespace deze
