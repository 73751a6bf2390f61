#pragma once
// One agent run as every caller sets it up (the headless runner, a text chat of the
// server, a task relayed from another node): the run's own tool executor, the thought
// splitter between the model's text and the sinks, and the turn loop, wired from a
// setup and a set of sinks instead of by hand at each caller.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/AgentEngine.h"
#include "agent/ThoughtSplitter.h"
#include "executor/ToolExecutor.h"
#include "records/Records.h"

namespace deze {

struct AgentRunSetup {
  std::string workspace;
  std::string session;  // the executor's session (its memory and TODO stores); may be empty
  std::string model;
  std::string apiKey;
  std::string chatUrl;
  Mode mode = Mode::Agent;
  // Ends the model's stream and every tool wait once it reads true; not owned, must
  // outlive the run. Null: the run cannot be stopped.
  const std::atomic<bool>* stopFlag = nullptr;
  ThoughtSplitter::Limits splitterLimits;
  bool fullToolOutput = false;
  // Keep the turns that completed when a later request fails (see AgentEngine).
  bool keepCompletedTurns = false;
};

// Where the run's progress goes; each sink is optional. With a `thinking` sink the
// model's text is split into answer and reasoning; without one `content` receives the
// text as the model wrote it (reasoning between its markers, as sessions store it).
struct AgentRunSinks {
  std::function<void(const std::string&)> content;
  std::function<void(const std::string&)> thinking;
  std::function<void()> thinkingDone;
  AgentEngine::ToolStartCallback toolStart;
  AgentEngine::ToolEndCallback toolEnd;
  AgentEngine::UsageCallback usage;
  AgentEngine::TranscriptCallback transcript;
  AgentEngine::TurnCallback turnComplete;
};

class AgentRun {
 public:
  AgentRun(AgentRunSetup setup, AgentRunSinks sinks);
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  // Runs the loop on `messages` (see AgentEngine::run) with the tools of the engine's
  // mode at the time of the call. Whatever text is held back for a possible marker is
  // released before each tool starts and at the end. May throw what a sink throws.
  bool run(std::vector<Message>& messages);

  // Why the last run failed, in plain words; empty after a success.
  const std::string& lastError() const { return engine_->lastOutcome.failure.text; }
  // How the last run ended (see AgentEngine::lastOutcome).
  const RunOutcome& outcome() const { return engine_->lastOutcome; }

  ToolExecutor& executor() { return *executor_; }
  AgentEngine& engine() { return *engine_; }

 private:
  void releaseHeldText();

  AgentRunSetup setup_;
  AgentRunSinks sinks_;
  std::unique_ptr<ThoughtSplitter> splitter_;  // null when the text goes out unsplit
  std::unique_ptr<ToolExecutor> executor_;
  std::unique_ptr<AgentEngine> engine_;  // points at executor_: declared after it
  XAIClient client_;
};

}  // namespace deze
