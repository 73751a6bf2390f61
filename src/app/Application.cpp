#include "app/Application.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "agent/XAIClient.h"
#include "app/StreamJsonEmitter.h"
#include "core/ConsoleOutput.h"
#include "core/ProjectNotes.h"
#include "server/HttpServer.h"
#include "tools/ToolRegistry.h"
#include "web/WebRoutes.h"

namespace deze {
namespace {

void writeOut(const std::string& text) { writeToTerminal(stdout, text); }

void writeErr(const std::string& text) { writeToTerminal(stderr, text); }

}  // namespace

Application::Application(Config configIn)
    : config(std::move(configIn)), sessionManager(SessionManager::defaultSessionsDir()) {
  // Workspace: absolute from here on.
  if (config.workspace.empty()) config.workspace = ".";
  config.resolveWorkspace();
  if (config.nonInteractive) config.fullToolOutput = false;

  // Session: resume a stored one (its mode and token totals), else start in the configured mode.
  if (!config.session.empty() && !SessionManager::isValidSessionName(config.session)) {
    spdlog::error("Invalid session name '{}': it must be one path component; the session is not used",
                  config.session);
    config.session.clear();
  }
  if (!config.session.empty() && sessionManager.exists(config.session)) {
    if (!sessionManager.load(config.session, sessionData)) {
      spdlog::error("Session {} exists but could not be read; it will not be overwritten", config.session);
      sessionUnreadable = true;
    }
    totalPromptTokens = sessionData.totalPromptTokens;
    totalCompletionTokens = sessionData.totalCompletionTokens;
  } else {
    sessionData.mode = config.mode;
    sessionData.totalPromptTokens = 0;
    sessionData.totalCompletionTokens = 0;
  }

  // Workspace files and the session's storage folder.
  ensureProjectNotesExist(config.workspace);
  ensureTodosExist(config.workspace);
  if (!config.session.empty()) ensureSessionStorage(config.session);

  // Tools and the run's executor.
  ToolRegistry::registerAll();
  executor = std::make_unique<ToolExecutor>(config.workspace, sessionData.mode, ToolExecutor::AskUser{});
  executor->sessionId = config.session;
  executor->model = config.model;
  executor->onModeChange = [this](Mode mode) { onModeChange(mode); };
}

Application::~Application() {
  // The engine points at the executor: destroy it first.
  engine.reset();
  executor.reset();
}

void Application::onModeChange(Mode mode) {
  sessionData.mode = mode;
  if (executor) executor->mode = mode;
  if (engine) engine->mode = mode;
  spdlog::info("[Mode] Switched to {}", modeDisplayName(mode));
}

int Application::run() {
  if (config.serve) return runServe();
  if (config.validate()) {
    config.nonInteractive = true;
    return runHeadless();
  }
  spdlog::error(
      "No API key. Set XAI_API_KEY, run: quorvexai --set-api-key <key>, or: quorvexai --set-platform-key "
      "<key>");
  return 1;
}

int Application::runServe() {
  if (!config.validateServe()) {
    spdlog::error("Invalid serve configuration. Need valid port and API key.");
    return 1;
  }
  ServeConfig serveConfig;
  serveConfig.port = config.port;
  serveConfig.host = config.host;
  serveConfig.model = config.model;
  serveConfig.workspace = config.workspace;
  serveConfig.session = config.session;
  serveConfig.localMode = config.localMode;
  serveConfig.platformUrl = config.platformUrl;
  serveConfig.apiKey = config.effectiveApiKey();
  serveConfig.chatEndpointUrl = config.chatEndpointUrl();
  serveConfig.vpsId = config.vpsId;
  serveConfig.chatBilling = "platform";
  serveConfig.xaiApiKey = "";

  auto server = std::make_unique<HttpServer>(serveConfig, webRouteInstallers());
  const bool started = server->start();
  server.reset();
  return started ? 0 : 1;
}

std::string Application::readTask() const {
  if (!config.task.empty() || ::isatty(STDIN_FILENO)) return config.task;
  // Lines joined with "\n": leading empty lines vanish, inner ones stay, no final newline.
  std::string task;
  for (std::string line; std::getline(std::cin, line);) {
    if (!task.empty()) task += "\n";
    task += line;
  }
  return task;
}

int Application::runHeadless() {
  if (sessionUnreadable) {
    spdlog::error("Not running: session {} could not be read and would be overwritten", config.session);
    return 1;
  }
  const std::string task = readTask();
  if (task.empty()) {
    writeErr("Error: --non-interactive requires -t <task> or piped stdin\n");
    return 1;
  }
  Message user;
  user.role = "user";
  user.content = task;
  sessionData.messages.push_back(std::move(user));
  executor->askUser = {};

  const bool streamJson = config.format == "stream-json";
  std::shared_ptr<StreamJsonEmitter> emitter;
  if (streamJson) emitter = std::make_shared<StreamJsonEmitter>(std::cout);

  auto onText = [emitter](const std::string& piece) {
    if (emitter)
      emitter->onText(piece);
    else
      writeOut(piece);
  };
  auto onTranscript = [streamJson](TranscriptChannel, const std::string& line) {
    if (!streamJson) writeErr(line + "\n");
  };
  engine =
      std::make_unique<AgentEngine>(config.workspace, sessionData.mode, executor.get(), onText, onTranscript,
                                    ToolExecutor::AskUser{}, [this](Mode mode) { onModeChange(mode); });
  engine->fullToolOutput = config.fullToolOutput;
  if (emitter) {
    engine->onToolStart = [emitter](const std::string& id, const std::string& name, const std::string& args) {
      emitter->onToolStart(id, name, args);
    };
    engine->onToolEnd = [emitter](const std::string& id, const std::string& name, bool success,
                                  const std::string& result) {
      emitter->onToolEnd(id, name, success, result);
    };
  }

  XAIClient client(config.effectiveApiKey(), config.chatEndpointUrl());
  const std::vector<ToolSchema> tools = ToolRegistry::getToolsForMode(sessionData.mode);
  auto onUsage = [this, emitter](const Usage& usage) {
    totalPromptTokens += usage.promptTokens;
    totalCompletionTokens += usage.completionTokens;
    if (emitter) emitter->onUsage(usage.promptTokens, usage.completionTokens);
  };
  const bool success = engine->run(client, config.model, sessionData.messages, tools, onUsage);

  if (emitter) {
    emitter->finish(success);
  } else {
    writeOut("\n");
    if (!success) writeErr("Error: " + client.lastError + "\n");
  }
  if (!config.session.empty()) saveSession();
  if (config.format == "json") {
    const std::uint64_t prompt = totalPromptTokens, completion = totalCompletionTokens;
    nlohmann::json summary = {{"success", success},
                              {"prompt_tokens", prompt},
                              {"completion_tokens", completion},
                              {"total_tokens", prompt + completion}};
    if (!config.session.empty()) summary["session"] = config.session;
    writeErr(summary.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  }
  return success ? 0 : 1;
}

void Application::saveSession() {
  if (config.session.empty()) return;
  if (sessionUnreadable) {
    spdlog::error("Session {} was not saved: the stored copy could not be read at start", config.session);
    return;
  }
  sessionData.totalPromptTokens = totalPromptTokens;
  sessionData.totalCompletionTokens = totalCompletionTokens;
  loadTodosFromFile(config.workspace, sessionData.todos);
  if (sessionManager.save(config.session, sessionData)) spdlog::info("Session saved: {}", config.session);
}

}  // namespace deze
