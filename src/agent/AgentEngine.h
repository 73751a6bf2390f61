#pragma once
// The agent's turn loop: a fresh system prompt first, one streamed chat completion per
// turn, every requested tool call run in order through the tool executor with its
// result appended as a "tool" message, until the model answers without tool calls or
// twenty turns have run. Progress leaves the engine only through its callbacks and the
// conversation handed back at the end; a final answer the model cut is reported as cut.

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/ChatTypes.h"
#include "agent/RunOutcome.h"
#include "agent/XAIClient.h"
#include "executor/ToolExecutor.h"
#include "records/Records.h"

namespace deze {

class AgentEngine {
 public:
  using TextCallback = std::function<void(const std::string&)>;
  using TranscriptCallback = std::function<void(TranscriptChannel, const std::string&)>;
  // tool call id, tool name, argument text
  using ToolStartCallback = std::function<void(const std::string&, const std::string&, const std::string&)>;
  // tool call id, tool name, success, result text
  using ToolEndCallback =
      std::function<void(const std::string&, const std::string&, bool, const std::string&)>;
  using UsageCallback = std::function<void(const Usage&)>;
  // The conversation as it stands after a completed turn.
  using TurnCallback = std::function<void(const std::vector<Message>&)>;

  static constexpr int kMaxTurns = 20;

  // `executor` is not owned and must outlive every run.
  AgentEngine(std::string workspace, Mode mode, ToolExecutor* executor, TextCallback onText,
              TranscriptCallback onTranscript);

  // Runs the task on a copy of `messages`. True when every request was answered:
  // `messages` then holds the whole conversation (system prompt first, refreshed or
  // inserted), also when lastOutcome records the final answer as cut. False when a
  // request failed or the run was stopped: `messages` is exactly as passed in, unless
  // keepCompletedTurns is set (tools that already ran keep their effects, callbacks
  // already made stay made). An exception from a callback or the executor leaves
  // `messages` untouched too.
  bool run(XAIClient& client, const std::string& model, std::vector<Message>& messages,
           const std::vector<nlohmann::json>& tools, UsageCallback onUsage);

  // The prompt for this engine's session (the executor's sessionId); the same in every
  // mode.
  std::string buildSystemPrompt(const std::string& workspace) const;

  std::string workspace;
  Mode mode;
  ToolExecutor* executor;
  TextCallback onText;              // every streamed piece of model text
  TranscriptCallback onTranscript;  // tool activity lines and the context-size warning
  ToolStartCallback onToolStart;    // just before a tool runs
  // Just after a tool has run; also, without a start before it, for each call of a
  // turn that the run's stop kept from running (success false, a "not run" error).
  ToolEndCallback onToolEnd;
  bool fullToolOutput = false;      // full instead of compact limits for the result lines
  // Copied into every request; the client aborts a transfer once it reads true. During
  // a run it is also the executor's stopFlag when that is unset, so that a stop ends a
  // running tool as well (the tool answers "stopped", the turn's later calls do not run
  // and the next request is never made).
  const std::atomic<bool>* cancelFlag = nullptr;
  // After every completed turn (the answer and the results of its tools), so that a
  // caller can keep the turns that completed when a later request fails.
  TurnCallback onTurnComplete;
  // For callers that keep what a failed run completed (the headless runner saves it): a
  // run that fails hands back the conversation up to the failure (the refreshed system
  // prompt, every assistant message and tool result recorded so far) instead of leaving
  // `messages` as passed in. The answer of the failed request itself is never kept.
  bool keepCompletedTurns = false;

  // How the last answer of the latest run ended; reset by every run, read after a run
  // that returned true. When the final answer was cut (see StreamEnd::cut) the
  // conversation keeps its text and lastOutcome records a failure of kind Cut.
  StreamEnd lastAnswerEnd;
  bool finalAnswerCut() const { return lastAnswerEnd.cut(); }

  // How the latest run ended; reset by every run: a failed or stopped request (the
  // client's failure as it decided it, kind and words; a stop seen between turns is
  // Stopped), a cut final answer, or success (at the turn limit when the model still
  // asked for tools).
  RunOutcome lastOutcome;

 private:
  // Answers a call that a stop kept from running: its "tool" message and its end.
  void recordCallNotRun(const ToolCall& call, std::vector<Message>& conversation) const;
};

}  // namespace deze
