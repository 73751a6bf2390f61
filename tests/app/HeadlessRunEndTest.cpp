/*
 * A table-driven test checks how HeadlessRunEnd reports each listed way a headless run can end, in
 * three views: the json fields for the summary and the "done" event, the lines written to standard
 * error, and the exit code. Each case builds a HeadlessRunEnd from a RunOutcome, a signal number,
 * an errno for lost output and a save-failure text. The loop then compares all three views and
 * succeeded() against the case.
 */
#include "app/HeadlessRunEnd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <utility>

namespace deze {
namespace {

using nlohmann::json;

// Every way a headless run ends, as the json summary and the "done" event say it, as
// the text formats' standard error says it, and as the exit code says it.
TEST(HeadlessRunEndTest, EachWayARunEndsIsReportedOnceAndAsWhatItWas) {
  // Builds a failed outcome. In these cases the kind shows as the "failure" field ("cut", "other",
  // "refused"), while Stopped shows as "cancelled" instead.
  const auto failed = [](FailureKind kind, const std::string& text) {
    RunOutcome outcome;
    outcome.failure = {kind, text};
    return outcome;
  };
  RunOutcome atTurnLimit;
  atTurnLimit.turnLimit = true;
  // The defaults mean no signal, no lost output and no save failure, so end(RunOutcome{}) is a
  // plain success.
  const auto end = [](RunOutcome outcome, int signal = 0, int lostOutput = 0, std::string saveFailure = "") {
    return HeadlessRunEnd{std::move(outcome), signal, lostOutput, std::move(saveFailure)};
  };
  const std::string cutText = "the model's stream closed before the answer ended: it is incomplete";
  struct Case {
    const char* name;
    HeadlessRunEnd end;
    json fields;
    std::string lines;
    int exitCode;
  };
  // Worked exits: a signal gives 128 plus its number (SIGINT gives 130, SIGHUP gives 129). EPIPE
  // with no signal gives 141, while EIO with no signal gives 1. With SIGHUP and EIO together, the
  // signal decides both the text and the code. A save failure after a failed request adds a second
  // Error line, but the fields keep the request's error.
  const Case cases[] = {
      {"success", end(RunOutcome{}), {{"success", true}}, "", 0},
      {"turn limit",
       end(atTurnLimit),
       {{"success", true}, {"stopped", "turn_limit"}},
       "Stopped: the run stopped at the limit of 20 turns while the model still asked for tools\n",
       0},
      {"cut answer",
       end(failed(FailureKind::Cut, cutText)),
       {{"success", false}, {"error", cutText}, {"failure", "cut"}},
       "Error: " + cutText + "\n",
       1},
      {"failed request",
       end(failed(FailureKind::Other, "HTTP 500: overloaded")),
       {{"success", false}, {"error", "HTTP 500: overloaded"}, {"failure", "other"}},
       "Error: HTTP 500: overloaded\n",
       1},
      {"SIGINT",
       end(failed(FailureKind::Stopped, "Cancelled"), SIGINT),
       {{"success", false}, {"cancelled", true}},
       "Error: Cancelled (SIGINT)\n",
       130},
      {"hangup with its failed writes",
       end(failed(FailureKind::Stopped, "Cancelled"), SIGHUP, EIO),
       {{"success", false}, {"cancelled", true}},
       "Error: Cancelled (SIGHUP)\n",
       129},
      {"reader gone",
       end(failed(FailureKind::Stopped, "Cancelled"), 0, EPIPE),
       {{"success", false},
        {"cancelled", true},
        {"error", "standard output could not be written (Broken pipe); the run stopped"}},
       "Error: standard output could not be written (Broken pipe); the run stopped\n",
       141},
      {"reader gone after the whole answer",
       end(RunOutcome{}, 0, EIO),
       {{"success", false},
        {"cancelled", true},
        {"error", "standard output could not be written (Input/output error); the run stopped"}},
       "Error: standard output could not be written (Input/output error); the run stopped\n",
       1},
      {"session not saved",
       end(RunOutcome{}, 0, 0, "could not save session s: disk full"),
       {{"success", false}, {"error", "could not save session s: disk full"}},
       "Error: could not save session s: disk full\n",
       1},
      {"failed request and session not saved",
       end(failed(FailureKind::Refused, "HTTP 401"), 0, 0, "could not save session s: disk full"),
       {{"success", false}, {"error", "HTTP 401"}, {"failure", "refused"}},
       "Error: HTTP 401\nError: could not save session s: disk full\n",
       1},
  };
  for (const Case& c : cases) {
    // Names the case in any failure message from the checks below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.end.fields(), c.fields);
    EXPECT_EQ(c.end.diagnosticLines(), c.lines);
    EXPECT_EQ(c.end.exitCode(), c.exitCode);
    // The turn limit counts as a success because its exit code is 0.
    EXPECT_EQ(c.end.succeeded(), c.exitCode == 0);
  }
}

}  // namespace
}  // namespace deze
