#include "agent/AgentEngine.h"

#include <spdlog/spdlog.h>

#include <cstddef>
#include <utility>

#include "agent/ModelRegistry.h"
#include "agent/SystemPrompt.h"
#include "agent/ToolActivity.h"
#include "executor/ToolResultBound.h"

namespace deze {
namespace {

// Above this many bytes (about 110,000 tokens at four bytes each) the user is warned.
constexpr std::size_t kContextWarningBytes = 440003;

constexpr const char* kContextWarning =
    "[Warning] Context may be getting long. Consider summarizing older messages.";

// The tool message of a call that the run's stop kept from running.
constexpr const char* kNotRunText = "not run: the run was stopped";

std::string cutAnswerText(const StreamEnd& end) {
  if (end.finishReason == "length")
    return "the answer stopped at the model's output limit (finish_reason \"length\"): it is incomplete";
  return "the model's stream closed before the answer ended: it is incomplete";
}

void placeSystemPrompt(std::vector<Message>& conversation, std::string prompt) {
  if (!conversation.empty() && conversation.front().role == "system") {
    conversation.front().content = std::move(prompt);
    return;
  }
  Message system;
  system.role = "system";
  system.content = std::move(prompt);
  conversation.insert(conversation.begin(), std::move(system));
}

std::size_t contextBytes(const std::vector<Message>& conversation) {
  std::size_t size = 0;
  for (const auto& message : conversation) {
    size += message.content.size();
    for (const auto& call : message.toolCalls) size += call.name.size() + call.arguments.size();
  }
  return size;
}

// A tool failed exactly when its answer is a JSON object holding "error".
bool toolSucceeded(const std::string& result) {
  nlohmann::json parsed = nlohmann::json::parse(result, nullptr, false);
  return parsed.is_discarded() || !parsed.is_object() || !parsed.contains("error");
}

// Lends the run's cancel flag to an executor that has no stop flag of its own, for the
// length of one run, so that a stop also ends the tool that is running; whichever way
// the run ends, the executor is handed back as it was.
class LentStopFlag {
 public:
  LentStopFlag(ToolExecutor* executor, const std::atomic<bool>* cancelFlag)
      : executor_(executor && !executor->stopFlag && cancelFlag ? executor : nullptr) {
    if (executor_) executor_->stopFlag = cancelFlag;
  }
  ~LentStopFlag() {
    if (executor_) executor_->stopFlag = nullptr;
  }
  LentStopFlag(const LentStopFlag&) = delete;
  LentStopFlag& operator=(const LentStopFlag&) = delete;

 private:
  ToolExecutor* executor_;
};

}  // namespace

AgentEngine::AgentEngine(std::string workspace, Mode mode, ToolExecutor* executor, TextCallback onText,
                         TranscriptCallback onTranscript)
    : workspace(std::move(workspace)),
      mode(mode),
      executor(executor),
      onText(std::move(onText)),
      onTranscript(std::move(onTranscript)) {}

std::string AgentEngine::buildSystemPrompt(const std::string& workspacePath) const {
  return buildSystemPromptText(workspacePath, executor ? executor->sessionId : std::string());
}

void AgentEngine::recordCallNotRun(const ToolCall& call, std::vector<Message>& conversation) const {
  const std::string result = fixedError(kNotRunText);
  if (onToolEnd) onToolEnd(call.id, call.name, false, result);
  if (onTranscript) onTranscript(TranscriptChannel::Tool, "[Tool] " + call.name + ": " + kNotRunText);
  Message toolMessage;
  toolMessage.role = "tool";
  toolMessage.content = result;
  toolMessage.toolCallId = call.id;
  conversation.push_back(std::move(toolMessage));
}

bool AgentEngine::run(XAIClient& client, const std::string& model, std::vector<Message>& messages,
                      const std::vector<nlohmann::json>& tools, UsageCallback onUsage) {
  // The caller sees the new conversation only when every request succeeded (or, when it
  // asked for them, the turns completed before a failure).
  lastAnswerEnd = {};
  lastOutcome = {};
  std::vector<Message> conversation = messages;
  placeSystemPrompt(conversation, buildSystemPrompt(workspace));
  const LentStopFlag lentStopFlag(executor, cancelFlag);

  ChatOptions options;
  options.model = model;
  options.maxTokens = ModelRegistry::get(model).maxOutputTokens;
  options.stream = true;
  options.cancelFlag = cancelFlag;

  if (onTranscript && contextBytes(conversation) > kContextWarningBytes) {
    onTranscript(TranscriptChannel::Warning, kContextWarning);
  }

  for (int turn = 1; turn <= kMaxTurns; ++turn) {
    spdlog::info("[AgentEngine] Turn {}", turn);

    // Stream one answer.
    std::string turnText;
    std::vector<ToolCall> turnCalls;
    XAIClient::StreamCallbacks callbacks;
    callbacks.onContent = [&](const std::string& piece) {
      turnText += piece;
      if (onText) onText(piece);
    };
    callbacks.onToolCalls = [&](const std::vector<ToolCall>& calls) { turnCalls = calls; };
    callbacks.onUsage = [&](const Usage& usage) {
      if (onUsage) onUsage(usage);
    };
    callbacks.onDone = [] {};
    // A stop raised during the tools of the last turn ends the run here: no request
    // carrying the whole conversation leaves after it.
    if (cancelFlag && cancelFlag->load()) {
      lastOutcome.failure = {FailureKind::Stopped, "Cancelled"};
      if (keepCompletedTurns) messages.swap(conversation);
      return false;
    }
    if (!client.chatStream(conversation, options, tools, callbacks)) {
      // The caller reports the failure; the log need not say it again.
      spdlog::debug("[AgentEngine] Chat failed: {}", client.lastError());
      lastOutcome.failure = client.lastFailure();
      if (keepCompletedTurns) messages.swap(conversation);
      return false;
    }
    lastAnswerEnd = client.lastEnd;

    // Record the answer; reasoning stays in it between the thought markers.
    Message assistant;
    assistant.role = "assistant";
    assistant.content = std::move(turnText);
    assistant.toolCalls = turnCalls;
    conversation.push_back(std::move(assistant));

    if (turnCalls.empty()) {
      // The answer is kept as the model sent it; the run is not reported as a whole one.
      if (lastAnswerEnd.cut()) lastOutcome.failure = {FailureKind::Cut, cutAnswerText(lastAnswerEnd)};
      if (onTurnComplete) onTurnComplete(conversation);
      spdlog::info("[AgentEngine] No tool calls - done");
      break;
    }

    // Run the requested tools in order, one "tool" message each; after a stop the
    // remaining calls are answered without running.
    spdlog::info("[Tool] Executing {} tool call(s)", turnCalls.size());
    for (const ToolCall& call : turnCalls) {
      if (cancelFlag && cancelFlag->load()) {
        recordCallNotRun(call, conversation);
        continue;
      }
      if (onTranscript) onTranscript(TranscriptChannel::Tool, "[Tool] " + call.name + " ...");
      if (onToolStart) onToolStart(call.id, call.name, call.arguments);
      // Without an executor no tool exists; answer like the executor does for one.
      const std::string fullResult =
          executor ? executor->execute(call.name, call.arguments) : fixedError("Unknown tool: " + call.name);
      const bool success = toolSucceeded(fullResult);
      // What the model, the callbacks and the saved session see: an answer larger than
      // the bound would make every later request of the conversation too long.
      std::string result = boundToolResult(fullResult);
      if (onToolEnd) onToolEnd(call.id, call.name, success, result);
      if (onTranscript) {
        onTranscript(TranscriptChannel::Tool, formatToolResultForDisplay(call.name, result, fullToolOutput));
      }
      Message toolMessage;
      toolMessage.role = "tool";
      toolMessage.content = std::move(result);
      toolMessage.toolCallId = call.id;
      conversation.push_back(std::move(toolMessage));
    }
    if (onTurnComplete) onTurnComplete(conversation);
    if (turn == kMaxTurns) {
      // The caller reports it (the summary, the "done" event).
      spdlog::debug("[AgentEngine] Reached max tool turns");
      lastOutcome.turnLimit = true;
    }
  }

  messages.swap(conversation);
  return true;
}

}  // namespace deze
