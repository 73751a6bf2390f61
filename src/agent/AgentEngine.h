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
  using AskUserCallback = std::function<std::string(const std::string&)>;
  using ModeChangeCallback = std::function<void(Mode)>;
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
              TranscriptCallback onTranscript, AskUserCallback askUser, ModeChangeCallback onModeChange);

  // Runs the task on a copy of `messages`. True when no request failed: `messages` then
  // holds the whole conversation (system prompt first, refreshed or inserted). False
  // when a request failed or was cancelled: `messages` is exactly as passed in, unless
  // keepCompletedTurns is set (tools
  // that already ran keep their effects, callbacks already made stay made). An
  // exception from a callback or the executor leaves `messages` untouched too.
  bool run(XAIClient& client, const std::string& model, std::vector<Message>& messages,
           const std::vector<nlohmann::json>& tools, UsageCallback onUsage);

  // The prompt for this engine's session (the executor's sessionId). The mode is
  // accepted and not used: the prompt is the same in every mode.
  std::string buildSystemPrompt(Mode mode, const std::string& workspace) const;

  std::string workspace;
  Mode mode;
  ToolExecutor* executor;
  TextCallback onText;              // every streamed piece of model text
  TranscriptCallback onTranscript;  // tool activity lines and the context-size warning
  AskUserCallback askUser;          // kept for the creator; the loop never calls it
  ModeChangeCallback onModeChange;  // kept for the creator; the loop never calls it
  ToolStartCallback onToolStart;    // just before a tool runs
  ToolEndCallback onToolEnd;        // just after a tool has run
  bool fullToolOutput = false;      // full instead of compact limits for the result lines
  // Copied into every request; the client aborts a transfer once it reads true. During
  // a run it is also the executor's stopFlag when that is unset, so that a stop ends a
  // running tool as well (the tool answers "stopped" and the next request is cancelled).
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
  // that succeeded. When the final answer was cut (see StreamEnd::cut) the run still
  // succeeds and keeps the text, and a warning line goes to onTranscript: callers read
  // this to show the answer as incomplete.
  StreamEnd lastAnswerEnd;
  bool finalAnswerCut() const { return lastAnswerEnd.cut(); }

  // How the latest run ended; reset by every run. A failed request's failure is the
  // client's as it decided it (kind and words); a stop seen between turns is Stopped.
  RunOutcome lastOutcome;
};

}  // namespace deze
