#include "app/Application.h"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "agent/AgentRun.h"
#include "agent/XAIClient.h"
#include "app/HeadlessRunEnd.h"
#include "app/ProgramStopSignals.h"
#include "app/ServeStartup.h"
#include "app/StreamJsonEmitter.h"
#include "chat/UsageLedger.h"
#include "credentials/ApiKeyStorage.h"
#include "credentials/XaiKey.h"
#include "files/UniqueFd.h"
#include "http/HttpServer.h"
#include "logging/ConsoleOutput.h"
#include "platform/PlatformCycle.h"
#include "records/Saturating.h"
#include "routes/Routes.h"
#include "stores/WorkspaceStores.h"
#include "text/AsciiText.h"
#include "text/JsonText.h"
#include "text/Utf8.h"
#include "tools/ToolRegistry.h"

namespace deze {
namespace {

// The allocator's arenas for a serving run (see runServe).
constexpr int kServerMallocArenas = 2;

// The answer on standard output. The first write that fails (its reader is gone, its
// terminal hung up) stops the run: nothing the run does after it would be seen.
void writeOut(const std::string& text) {
  if (!writeAnswer(stdout, text)) requestStopForLostOutput(errno);
}

void writeErr(const std::string& text) { writeDiagnostic(stderr, text); }

// The most a piped task may hold; past it the run ends at its start.
constexpr std::size_t kMaxPipedTaskBytes = std::size_t{8} << 20;
constexpr std::size_t kReadBlockBytes = std::size_t{64} << 10;

// Reads all of standard input, up to one byte past `bound`; "" or why it failed.
std::string readStandardInput(std::string& text, std::size_t bound) {
  std::vector<char> block(kReadBlockBytes);
  while (text.size() <= bound) {
    const ssize_t got = ::read(STDIN_FILENO, block.data(), std::min(block.size(), bound + 1 - text.size()));
    if (got == 0) return "";
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::string("standard input could not be read: ") + std::strerror(errno);
    }
    text.append(block.data(), static_cast<std::size_t>(got));
  }
  return "standard input holds more than " + std::to_string(bound >> 20) +
         " MiB, the most a piped task may hold";
}

// Lines joined with "\n": leading empty lines vanish, inner ones stay, no final newline.
std::string joinedLines(const std::string& text) {
  std::string task;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (!task.empty()) task += "\n";
    task.append(text, start, end - start);
    start = end + 1;
  }
  return task;
}

// A text from outside as it may appear in a message: quoted, control characters and
// invalid bytes escaped, and a very long one shortened.
std::string quotedForMessage(const std::string& text) {
  constexpr std::size_t kShown = 60;
  const std::string shown = text.size() > kShown ? utf8Prefix(text, kShown) + "..." : text;
  return compactJson(nlohmann::json(shown));
}

// The model's text on standard output (text and json format), turn after turn. Each
// turn is an answer of its own: the text of a turn that follows another one's starts a
// new paragraph instead of running on in the same line.
class TurnText {
 public:
  void write(const std::string& piece) {
    if (piece.empty()) return;
    if (turnEnded_ && !tail_.empty()) writeOut(paragraphBreak());
    turnEnded_ = false;
    writeOut(piece);
    tail_.append(piece, piece.size() > 2 ? piece.size() - 2 : 0);
    if (tail_.size() > 2) tail_.erase(0, tail_.size() - 2);
  }
  void endTurn() { turnEnded_ = true; }

 private:
  // What makes the text written so far end in a blank line.
  std::string paragraphBreak() const {
    if (tail_ == "\n\n") return "";
    return tail_.back() == '\n' ? "\n" : "\n\n";
  }

  bool turnEnded_ = false;
  std::string tail_;  // the last two bytes written
};

// How often a server looks for a stop signal when it cannot be woken by one.
constexpr std::chrono::milliseconds kStopSignalPoll{50};

}  // namespace

Application::Application(Config configIn)
    : config(std::move(configIn)), sessionManager(SessionManager::defaultSessionsDir()) {
  // Workspace: absolute from here on.
  if (config.workspace.empty()) config.workspace = ".";
  config.resolveWorkspace();
  if (config.nonInteractive) config.fullToolOutput = false;

  prepareSession();
  // A headless run without a key ends at its start (run): it makes no workspace folder
  // or files first.
  if (!config.serve) keyFound = config.validate();
  if (config.serve || keyFound) prepareWorkspaceFiles();

  ToolRegistry::registerAll();
}

Application::~Application() = default;

void Application::reportStartupProblem(const std::string& problem) {
  // A headless run ends with the problem as its "Error:" line; a server logs it.
  if (config.serve) spdlog::error("{}", problem);
  if (startupProblem.empty()) startupProblem = problem;
}

// Session: resume a stored one (its mode and token totals), else start in the configured
// mode. A headless run holds the session's lock from here to its end.
void Application::prepareSession() {
  sessionData.mode = config.mode;
  if (config.session.empty()) return;
  if (!SessionManager::isValidSessionName(config.session)) {
    reportStartupProblem("invalid session name " + quotedForMessage(config.session) +
                         ": a session name is one file name of at most 255 bytes, without \"/\" or "
                         "control characters");
    config.session.clear();
    return;
  }
  if (!config.serve) {
    std::string whyNot;
    switch (sessionManager.lock(config.session, sessionLock, &whyNot)) {
      case SessionManager::LockResult::Locked: break;
      case SessionManager::LockResult::InUse:
        reportStartupProblem("session " + config.session + " is in use");
        return;
      case SessionManager::LockResult::Failed:
        reportStartupProblem("cannot use session " + config.session + ": " + whyNot);
        return;
    }
  }
  if (sessionManager.exists(sessionLock, config.session)) {
    std::string whyNot;
    if (!sessionManager.load(sessionLock, config.session, sessionData, &whyNot)) {
      reportStartupProblem("session " + config.session + " could not be read: " + whyNot +
                           " (it is left as it is)");
      sessionUnreadable = true;
    }
    totalPromptTokens = sessionData.totalPromptTokens;
    totalCompletionTokens = sessionData.totalCompletionTokens;
    if (config.modeGiven && !sessionUnreadable && sessionData.mode != config.mode) {
      writeErr("Warning: session " + config.session + " keeps its saved mode (" +
               asciiLowered(modeDisplayName(sessionData.mode)) + "); --mode " +
               asciiLowered(modeDisplayName(config.mode)) + " is not applied\n");
    }
  } else {
    sessionData.totalPromptTokens = 0;
    sessionData.totalCompletionTokens = 0;
  }
  std::string whyNot;
  if (!ensureSessionStorage(config.session, &whyNot))
    reportStartupProblem("cannot use the folder of session " + config.session + ": " + whyNot);
}

void Application::prepareWorkspaceFiles() {
  std::error_code ec;
  const bool existed = std::filesystem::exists(config.workspace, ec) || ec;
  std::string whyNot;
  const bool made = ensureProjectNotesExist(config.workspace, &whyNot) && ensureTodosExist(config.workspace, &whyNot);
  // A mistyped -d makes a new folder: say which, so it is not taken for the project.
  if (!existed && std::filesystem::is_directory(config.workspace, ec))
    writeErr("Created the workspace folder " + config.workspace + "\n");
  if (made) return;
  // A workspace that exists but takes no new files (read-only) still serves a run that
  // only reads; one that is not a folder, or cannot be made, serves none.
  if (std::filesystem::is_directory(config.workspace, ec)) {
    spdlog::warn("The workspace files could not be created: {}", whyNot);
    return;
  }
  reportStartupProblem("the workspace cannot be used: " + whyNot);
}

int Application::run() {
  if (config.serve) return runServe();
  if (!startupProblem.empty()) {
    writeErr("Error: " + startupProblem + "\n");
    return 1;
  }
  if (keyFound) {
    config.nonInteractive = true;
    return runHeadless();
  }
  const std::string storedKeyProblem =
      environmentXaiKey().empty() ? ApiKeyStorage::readProblem() : std::string();
  if (!storedKeyProblem.empty()) {
    writeErr("Error: no API key: " + storedKeyProblem +
             ". Set XAI_API_KEY, or store the key again with: quorvexai --set-api-key <key>\n");
    return 1;
  }
  spdlog::error("{}", kNoApiKeyText);
  return 1;
}

int Application::runServe() {
  if (!config.validateServe()) {
    spdlog::error("Invalid serve configuration. Need valid port and API key.");
    return 1;
  }
  // Start-up problems were logged; the server still serves what it can (a workspace and
  // keys can be set through its settings).
  ServeConfig serveConfig = serveConfigFor(config);

  // Every chat runs on a thread of its own; without a bound, the allocator gives busy
  // threads arenas of their own and keeps what they freed, so the server's memory
  // climbs with each burst of concurrent chats.
  ::mallopt(M_ARENA_MAX, kServerMallocArenas);
  // The saved settings override the command line; the tools are registered first.
  serveConfig = loadServeStartup(std::move(serveConfig));
  // The platform link's state lives beside the server and outlives it.
  PlatformState platform;
  auto server =
      std::make_unique<HttpServer>(serveConfig, allRoutes(platform), platformLoop(platform));
  // SIGINT and SIGTERM end serving as they end a headless run: the running chats and
  // relays stop, their completed turns are saved and each open stream gets its "done"
  // before the server stops listening (a second signal leaves at once).
  setSignalEndsCommands(false);
  const ProgramStopSignals stopSignals;
  std::atomic<bool> served{false};
  // Written once serving has ended, so that the waiting thread wakes for it.
  const UniqueFd servedWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::thread stopper([&server, &served, &servedWake] {
    const std::atomic<bool>& stopRequested = stopRequestedFlag();
    std::array<pollfd, 2> wakes{pollfd{stopRequestedFd(), POLLIN, 0}, pollfd{servedWake.get(), POLLIN, 0}};
    // Without both wakes, the flags are looked at now and then.
    const int wait = wakes[0].fd >= 0 && wakes[1].fd >= 0 ? -1 : static_cast<int>(kStopSignalPoll.count());
    while (!served.load() && !stopRequested.load()) ::poll(wakes.data(), wakes.size(), wait);
    if (stopRequested.load()) {
      spdlog::info("Stop signal received; stopping the server");
      server->stop();
    }
  });
  const bool started = server->start();
  served = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t woken = ::write(servedWake.get(), &one, sizeof one);
  stopper.join();
  server.reset();
  flushUsageLedger();  // the reports of the last moment, before the process ends
  return started ? 0 : 1;
}

std::string Application::readTask(std::string& task) const {
  if (!config.task.empty() || ::isatty(STDIN_FILENO)) {
    task = config.task;
  } else {
    std::string piped;
    if (std::string problem = readStandardInput(piped, kMaxPipedTaskBytes); !problem.empty()) return problem;
    task = joinedLines(piped);
  }
  // Everything sent or stored is JSON text, which holds only UTF-8.
  if (!isValidUtf8(task)) {
    writeErr("Warning: the task is not valid UTF-8 text; its invalid bytes were replaced\n");
    task = sanitizeUtf8(task);
  }
  return "";
}

int Application::runHeadless() {
  if (sessionUnreadable) {
    writeErr("Error: " + startupProblem + "\n");
    return 1;
  }
  std::string task;
  if (const std::string problem = readTask(task); !problem.empty()) {
    writeErr("Error: " + problem + "\n");
    return 1;
  }
  if (task.empty()) {
    writeErr("Error: --non-interactive requires -t <task> or piped stdin\n");
    return 1;
  }
  Message user;
  user.role = "user";
  user.content = task;
  sessionData.messages.push_back(std::move(user));
  const bool streamJson = config.format == "stream-json";
  std::shared_ptr<StreamJsonEmitter> emitter;
  if (streamJson) emitter = std::make_shared<StreamJsonEmitter>(std::cout, requestStopForLostOutput);

  AgentRunSetup setup;
  setup.workspace = config.workspace;
  setup.session = config.session;
  setup.model = config.model;
  setup.apiKey = config.effectiveApiKey();
  setup.chatUrl = config.chatEndpointUrl();
  setup.mode = sessionData.mode;
  setup.stopFlag = &stopRequestedFlag();
  setup.fullToolOutput = config.fullToolOutput;
  // The record of what the run did is kept even when a later request fails.
  setup.keepCompletedTurns = true;

  AgentRunSinks sinks;
  auto turnText = std::make_shared<TurnText>();
  sinks.content = [emitter, turnText](const std::string& piece) {
    if (emitter)
      emitter->onText(piece);
    else
      turnText->write(piece);
  };
  sinks.turnComplete = [turnText](const std::vector<Message>&) { turnText->endTurn(); };
  sinks.transcript = [streamJson](TranscriptChannel, const std::string& line) {
    if (!streamJson) writeErr(line + "\n");
  };
  if (emitter) {
    sinks.toolStart = [emitter](const std::string& id, const std::string& name, const std::string& args) {
      emitter->onToolStart(id, name, args);
    };
    sinks.toolEnd = [emitter](const std::string& id, const std::string& name, bool success,
                              const std::string& result) { emitter->onToolEnd(id, name, success, result); };
  }
  sinks.usage = [this, emitter](const Usage& usage) {
    saturatingAddTo(totalPromptTokens, usage.promptTokens);
    saturatingAddTo(totalCompletionTokens, usage.completionTokens);
    if (emitter) emitter->onUsage(usage.promptTokens, usage.completionTokens);
  };
  AgentRun agentRun(std::move(setup), std::move(sinks));

  // Held to the end of the run, so a stop request during the save below does not cut it
  // short (only a second one would).
  const ProgramStopSignals stopSignals;
  agentRun.run(sessionData.messages);
  HeadlessRunEnd end;
  end.outcome = agentRun.outcome();
  end.stopSignal = stopSignalNumber();

  // Saved before the end of the output, so the output can tell whether it was.
  std::string saveProblem;
  if (!config.session.empty() && !saveSession(&saveProblem))
    end.saveFailure = "could not save session " + config.session + ": " + saveProblem;

  end.lostOutputError = lostOutputError();
  if (emitter) {
    emitter->finish(end.fields());
  } else {
    writeOut("\n");
    end.lostOutputError = lostOutputError();
    writeErr(end.diagnosticLines());
  }
  // A reader gone before the last line leaves the run unreported: not a success.
  end.lostOutputError = lostOutputError();
  if (config.format == "json") {
    const std::uint64_t prompt = totalPromptTokens, completion = totalCompletionTokens;
    nlohmann::json summary = end.fields();
    summary["prompt_tokens"] = prompt;
    summary["completion_tokens"] = completion;
    summary["total_tokens"] = saturatingAdd(prompt, completion);
    if (!config.session.empty()) summary["session"] = config.session;
    writeErr(indentedJson(summary) + "\n");
  }
  return end.exitCode();
}

bool Application::saveSession(std::string* whyNot) {
  if (config.session.empty()) return true;
  if (sessionUnreadable) {
    spdlog::error("Session {} was not saved: the stored copy could not be read at start", config.session);
    if (whyNot) *whyNot = "the stored copy could not be read at start";
    return false;
  }
  sessionData.totalPromptTokens = totalPromptTokens;
  sessionData.totalCompletionTokens = totalCompletionTokens;
  try {
    loadTodosFromFile(config.workspace, sessionData.todos);
  } catch (const std::exception& e) {
    // The conversation matters more than the list: it is saved with the list it had.
    spdlog::warn("The workspace TODO list could not be read: {}", e.what());
  }
  if (!sessionManager.save(sessionLock, config.session, sessionData, whyNot)) return false;
  spdlog::info("Session saved: {}", config.session);
  return true;
}

}  // namespace deze
