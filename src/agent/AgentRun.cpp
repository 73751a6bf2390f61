/*
 * Wires one agent run from a setup and its sinks: the tools are registered, a thought splitter
 * exists only when a thinking sink is given, and the run gets its own executor, which the engine
 * borrows. The engine's text goes through the splitter when there is one, otherwise straight to
 * the content sink. Each run asks for the mode's tools anew and releases held text whether the
 * engine returns or throws.
 */
#include "agent/AgentRun.h"

#include <utility>

#include "tools/ToolRegistry.h"

namespace deze {

AgentRun::AgentRun(AgentRunSetup setup, AgentRunSinks sinks)
    : setup_(std::move(setup)), sinks_(std::move(sinks)), client_(setup_.apiKey, setup_.chatUrl) {
  ToolRegistry::registerAll();
  if (sinks_.thinking) {
    splitter_ = std::make_unique<ThoughtSplitter>(
        ThoughtSplitter::Sink{sinks_.content, sinks_.thinking, sinks_.thinkingDone}, setup_.splitterLimits);
  }
  executor_ = std::make_unique<ToolExecutor>(setup_.workspace, setup_.mode, ToolExecutor::AskUser{});
  executor_->sessionId = setup_.session;
  executor_->model = setup_.model;

  // Capturing `this` holds because AgentRun cannot be copied, so the engine's callbacks never
  // outlive or point past their owner.
  auto onText = [this](const std::string& piece) {
    if (splitter_) {
      splitter_->feed(piece);
    } else if (sinks_.content) {
      sinks_.content(piece);
    }
  };
  engine_ = std::make_unique<AgentEngine>(setup_.workspace, setup_.mode, executor_.get(), onText,
                                          sinks_.transcript);
  // Text written before a tool call reaches the sinks before the tool's start.
  engine_->onToolStart = [this](const std::string& id, const std::string& name, const std::string& args) {
    releaseHeldText();
    if (sinks_.toolStart) sinks_.toolStart(id, name, args);
  };
  engine_->onToolEnd = sinks_.toolEnd;
  engine_->onTurnComplete = sinks_.turnComplete;
  engine_->fullToolOutput = setup_.fullToolOutput;
  engine_->keepCompletedTurns = setup_.keepCompletedTurns;
  engine_->cancelFlag = setup_.stopFlag;
}

void AgentRun::releaseHeldText() {
  if (splitter_) splitter_->flush();
}

bool AgentRun::run(std::vector<Message>& messages) {
  const std::vector<ToolSchema> tools = ToolRegistry::getToolsForMode(engine_->mode);
  bool succeeded = false;
  try {
    succeeded = engine_->run(client_, setup_.model, messages, tools, sinks_.usage);
  } catch (...) {
    releaseHeldText();
    throw;
  }
  releaseHeldText();
  return succeeded;
}

}  // namespace deze
