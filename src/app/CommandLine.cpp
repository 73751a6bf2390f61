#include "app/CommandLine.h"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agent/ModelRegistry.h"
#include "app/Application.h"
#include "app/Config.h"
#include "app/ProgramStopSignals.h"
#include "credentials/ApiKeyStorage.h"
#include "credentials/AuthManager.h"
#include "credentials/XaiKey.h"
#include "logging/ConsoleOutput.h"
#include "net/HttpClient.h"
#include "net/PlatformClient.h"
#include "platform/PlatformLink.h"
#include "process/ProcessRunner.h"
#include "text/AsciiText.h"
#include "text/JsonText.h"

namespace deze {
namespace {

// What the command line asks for besides the run configuration.
struct CommandLineRequest {
  std::string modeText = "question";
  std::string apiKeyToStore;
  std::string platformKeyToStore;
  bool listModels = false;
  bool listModelsJson = false;
  std::string vpsId;
  std::string chatMessage;
  bool chatGiven = false;
  bool serveGiven = false;
};

void printModelTable() {
  std::string table = "Available models:\n\n";
  table += fmt::format("{:<50}{:<10}{:<12}{}\n", "MODEL ID", "CONTEXT", "MAX OUTPUT", "REASONING");
  table += std::string(82, '-') + "\n";
  for (const ModelConfig& model : ModelRegistry::listAll()) {
    table += fmt::format("{:<50}{:<10}{:<12}{}\n", model.id, std::to_string(model.contextWindow / 1024) + "k",
                         std::to_string(model.maxOutputTokens / 1024) + "k", model.reasoning ? "yes" : "no");
  }
  table += fmt::format("\nDefault: {}\n", kDefaultModel);
  std::fputs(table.c_str(), stdout);
}

// Fills the model catalogue; a SIGINT or SIGTERM meanwhile ends the program as it ends
// a run: the exit code when it came.
std::optional<int> fetchModelCatalogue(const std::string& apiKey) {
  const ProgramStopSignals stopSignals;
  ModelRegistry::fetchFromApi(apiKey, &stopRequestedFlag());
  if (const int signalNumber = stopSignalNumber(); signalNumber != 0) {
    std::fputs("Error: Cancelled\n", stderr);
    return 128 + signalNumber;
  }
  return std::nullopt;
}

int listModels(const CommandLineRequest& request) {
  if (auto stopped = fetchModelCatalogue(userXaiKey())) return *stopped;
  // The list is still shown (the built-in one); the user learns it is not their account's.
  if (const std::string& problem = ModelRegistry::fetchProblem(); !problem.empty())
    writeDiagnostic(stderr, "Warning: the model lists could not be fetched (" + problem +
                                "); the built-in list is shown\n");
  if (request.listModelsJson) {
    std::fputs((ModelRegistry::listModelsJson() + "\n").c_str(), stdout);
  } else {
    printModelTable();
  }
  return 0;
}

int storeApiKey(const std::string& key) {
  if (ApiKeyStorage::save(key)) {
    std::fputs("API key saved. You can now run quorvexai without setting XAI_API_KEY.\n", stdout);
    return 0;
  }
  std::fputs("Failed to save API key.\n", stderr);
  return 1;
}

int storePlatformKey(const std::string& key) {
  AuthTokens login = AuthManager::load().value_or(AuthTokens{});
  login.agentKey = key;
  login.nodeId.clear();
  if (AuthManager::save(login)) {
    std::fputs("Platform agent key saved.\n", stdout);
    return 0;
  }
  std::fputs("Failed to save platform agent key.\n", stderr);
  return 1;
}

int shareKey(const Config& config) {
  const std::string key = resolveXaiKey(kShareKeyOrder);
  if (key.empty()) {
    std::fputs("No local xAI API key found. Set one first with --set-api-key or XAI_API_KEY.\n", stderr);
    return 1;
  }
  std::optional<AuthTokens> login = loginWithAgentKey();
  if (!login) {
    std::fputs("Not connected to platform. Set a platform key with --set-platform-key first.\n", stderr);
    return 1;
  }
  PlatformClient client(login->platformUrl.empty() ? config.platformUrl : login->platformUrl);
  if (client.pushXaiKey(login->agentKey, key, "cluster")) {
    std::fputs("Local xAI key pushed to platform. All cluster clients will use it.\n", stdout);
    return 0;
  }
  std::fputs("Failed to push key to platform.\n", stderr);
  return 1;
}

// The first one-shot command that applies, or nullopt when the run goes on.
std::optional<int> runOneShotCommand(const CommandLineRequest& request, const Config& config) {
  if (request.listModels || request.listModelsJson) return listModels(request);
  if (!request.apiKeyToStore.empty()) return storeApiKey(request.apiKeyToStore);
  if (!request.platformKeyToStore.empty()) return storePlatformKey(request.platformKeyToStore);
  if (config.shareKey) return shareKey(config);
  return std::nullopt;
}

// The accepted mode names; any other text runs in question mode, with a warning.
bool isKnownMode(const std::string& text) {
  const std::string lower = asciiLowered(text);
  return lower == "question" || lower == "plan" || lower == "agent";
}

// The output formats, exactly as written; any other text writes text, with a warning.
bool isKnownFormat(const std::string& text) { return text == "text" || text == "json" || text == "stream-json"; }

void warnOfUnknownValue(const std::string& what, const std::string& value, const std::string& accepted,
                        const std::string& instead) {
  writeDiagnostic(stderr, "Warning: unknown " + what + " " + compactJson(nlohmann::json(value)) +
                              "; the accepted " + what + "s are " + accepted + ". " + instead + "\n");
}

// The first option of `app` (or of a subcommand it parsed) given an empty value, such as
// a script's unset variable: "" when none was.
std::string optionGivenEmpty(const CLI::App& app) {
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_type_size() == 0 || option->count() == 0 || !option->nonpositional()) continue;
    for (const std::string& value : option->results()) {
      if (value.empty()) return option->get_name();
    }
  }
  for (const CLI::App* sub : app.get_subcommands()) {
    if (std::string name = optionGivenEmpty(*sub); !name.empty()) return name;
  }
  return "";
}

void settleRun(const CommandLineRequest& request, Config& config) {
  if (request.chatGiven) {
    config.nonInteractive = true;
    config.task = request.chatMessage;
  }
  // A bare start serves; --task, chat or --non-interactive (with piped input) runs
  // headless; serve together with a task still serves.
  const bool headless = request.chatGiven || !config.task.empty() || config.nonInteractive;
  if (request.serveGiven || !headless) {
    config.serve = true;
    config.vpsId = request.vpsId;
  }
  config.mode = modeFromString(request.modeText);
  if (!isKnownMode(request.modeText))
    warnOfUnknownValue("mode", request.modeText, "question, plan and agent", "Running in question mode.");
  if (!isKnownFormat(config.format))
    warnOfUnknownValue("format", config.format, "text, json and stream-json", "Writing text.");
  if (config.workspace.empty()) config.workspace = ".";
  if (config.nonInteractive) spdlog::set_level(spdlog::level::warn);
}

void declareOptions(CLI::App& app, Config& config, CommandLineRequest& request, CLI::App*& serve,
                    CLI::App*& chat) {
  app.add_option("--model", config.model, "Model ID")->capture_default_str();
  app.add_option("--mode", request.modeText, "Mode: question, plan, or agent")->capture_default_str();
  app.add_option("--session,-s", config.session, "Session name for save/resume");
  app.add_option("--workspace,--dir,-d", config.workspace, "Working directory");
  app.add_option("--task,-t", config.task, "Task (for non-interactive mode)");
  app.add_flag("--non-interactive", config.nonInteractive, "Run without interactive UI");
  app.add_option("--format", config.format, "Output format (text, json, or stream-json)");
  app.add_option("--set-api-key", request.apiKeyToStore, "Save API key to ~/.reveruroz/config.json and exit");
  app.add_option("--set-platform-key", request.platformKeyToStore, "Save platform agent key and exit");
  app.add_flag("--list-models", request.listModels, "List available models and exit");
  app.add_flag("--list-models-json", request.listModelsJson, "Output available models as JSON and exit");
  app.add_flag("--local-mode", config.localMode, "Use direct xAI API (bypass platform)");
  app.add_flag("--share-key", config.shareKey, "Push local xAI API key to platform for cluster sharing");
  app.add_option("--platform-url", config.platformUrl, "Platform URL")->capture_default_str();

  serve = app.add_subcommand("serve", "Start embedded HTTP server with web UI");
  serve->add_option("--port,-p", config.port, "Server port")->capture_default_str();
  serve->add_option("--host", config.host, "Bind host")->capture_default_str();
  serve->add_option("--vps-id", request.vpsId, "VPS identifier for managed mode");

  chat = app.add_subcommand("chat", "Send a one-shot chat message");
  chat->add_option("message", request.chatMessage, "Message to send")->required();
  // The program's options may follow the subcommand as well as precede it.
  serve->fallthrough();
  chat->fallthrough();
}

}  // namespace

void installDefaultLogger() {
  // NO_COLOR, whatever its value, asks for no colour.
  const auto colour = std::getenv("NO_COLOR") ? spdlog::color_mode::never : spdlog::color_mode::automatic;
  auto logger = spdlog::stderr_color_mt("reveruroz", colour);
  spdlog::set_default_logger(logger);
  spdlog::set_level(spdlog::level::info);
  spdlog::set_formatter(makeEscapingLogFormatter("[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] %v"));
}

namespace {

int runParsedCommandLine(int argc, char** argv) {
  Config config;
  CommandLineRequest request;
  CLI::App app{"reveruroz - Autonomous AI agent for xAI Deze models"};
  CLI::App* serve = nullptr;
  CLI::App* chat = nullptr;
  declareOptions(app, config, request, serve, chat);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  // An empty value is never meant: ignored, it would turn a headless task or a one-shot
  // command into a server that runs for good.
  if (const std::string option = optionGivenEmpty(app); !option.empty()) {
    std::fputs(("Error: " + option + " was given an empty value\n").c_str(), stderr);
    return 1;
  }
  // Only now: --help and a parse error need no logger, and every start does less.
  installDefaultLogger();
  // Once, before any thread starts (the HTTP library and its TLS library are set up).
  setUpHttpClient();
  request.serveGiven = serve->parsed();
  request.chatGiven = chat->parsed();
  config.modeGiven = app.count("--mode") > 0;
  config.given.model = app.count("--model") > 0;
  config.given.workspace = app.count("--workspace") > 0;
  config.given.platformUrl = app.count("--platform-url") > 0;

  if (auto code = runOneShotCommand(request, config)) return *code;

  if (request.chatGiven && request.chatMessage.empty()) {
    std::fputs("Error: the chat message is empty\n", stderr);
    return 1;
  }
  settleRun(request, config);
  // The catalogue is filled once, before any other thread exists. The platform agent
  // key never goes to xAI's model endpoints.
  if (auto stopped = fetchModelCatalogue(config.xaiApiKey())) return *stopped;

  Application application(config);
  return application.run();
}

}  // namespace

int runCommandLine(int argc, char** argv) {
  // Before anything opens a descriptor or starts a child.
  prepareProcessForChildren();
  // A reader that goes away (a closed pipe) must not kill the run before its session is
  // saved: writes then fail with EPIPE instead. Children get the default back.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return runParsedCommandLine(argc, argv);
  } catch (const std::exception& e) {
    // Every store reports its own failures; this is the last line of defence.
    writeDiagnostic(stderr, "Error: " + std::string(e.what()) + "\n");
  } catch (...) {
    std::fputs("Error: unexpected failure\n", stderr);
  }
  return 1;
}

}  // namespace deze
