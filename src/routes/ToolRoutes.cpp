// The custom-tool authoring routes: the tool list, generating a tool with a model,
// sample input for a tool, one test run of a tool's script, and deleting a tool.

#include "routes/ToolRoutes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "agent/XAIClient.h"
#include "executor/CustomToolLoader.h"
#include "executor/ShellTools.h"
#include "files/FileIo.h"
#include "files/Paths.h"
#include "files/UniqueFd.h"
#include "http/JsonReply.h"
#include "platform/ChatUpstream.h"
#include "process/ProcessRunner.h"
#include "records/Clock.h"
#include "routes/RequestBody.h"
#include "routes/Routes.h"
#include "text/JsonText.h"
#include "tools/ToolRegistry.h"

namespace deze {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kToolModel = "deze-4.20-beta-0309-non-reasoning";
constexpr std::uint64_t kToolMaxTokens = 65536;

// Route numbers of the server's route table.

// The key and URL a chat of the server would take; the key is empty when none is set.
std::pair<std::string, std::string> chatKeyAndUrl(const ServerContext& context,
                                                  const PlatformState& platform) {
  const ServeConfig config = context.configCopy();
  const std::string platformKey = platform.xaiKey();
  std::string key;
  std::string url;
  resolvePlatformChatAuth(config, key, url, platformKey);
  return {key, url};
}

struct ModelReply {
  bool ok = false;
  std::string text;  // every text piece, reasoning included between its markers
  Failure failure;   // the client's, when the request failed
};

// One streamed request without tools: a single user message, no system message.
ModelReply askModel(const std::string& key, const std::string& url, const std::string& model,
                    const std::string& prompt) {
  XAIClient client(key, url);
  ChatOptions options;
  options.model = model;
  options.maxTokens = kToolMaxTokens;
  options.stream = true;
  ModelReply result;
  XAIClient::StreamCallbacks callbacks;
  callbacks.onContent = [&result](const std::string& piece) { result.text += piece; };
  Message message;
  message.role = "user";
  message.content = prompt;
  result.ok = client.chatStream({message}, options, callbacks);
  result.failure = client.lastFailure();
  return result;
}

// {"error": message, with the client's words after it, "error_kind": the failure's kind}.
json generationFailure(std::string message, const Failure& failure) {
  if (!failure.text.empty()) message += ": " + failure.text;
  json answer = {{"error", std::move(message)}};
  if (failure.failed()) answer["error_kind"] = failureKindName(failure.kind);
  return answer;
}

std::string scriptPathOf(const std::string& name) { return customToolsDirectory() + "/" + name + ".py"; }
std::string descriptionPathOf(const std::string& name) {
  return customToolsDirectory() + "/" + name + ".json";
}

bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The tool folder, created with its parents; false when it cannot be made or when the
// state folder of a shared fallback home is not one this user may trust.
bool ensureToolFolder() {
  if (!ensureStateDirectory(userHomeDirectoryOrFallback())) return false;
  std::error_code ec;
  fs::create_directories(customToolsDirectory(), ec);
  return !ec && fs::is_directory(customToolsDirectory(), ec);
}

// Writes both files of a tool; the error message of the first failure, or "".
std::string writeToolFiles(const std::string& name, const std::string& script, const json& description) {
  if (!ensureToolFolder()) return "could not create the custom tool folder";
  if (!writeFileAtomic(scriptPathOf(name), script)) return "could not write " + name + ".py";
  if (!writeFileAtomic(descriptionPathOf(name), indentedJson(description)))
    return "could not write " + name + ".json";
  return "";
}

void listTools(const IncomingRequest&, HttpReply& res) {
  ToolRegistry::registerAll();
  json entries = json::array();
  for (const ToolSchema& tool : ToolRegistry::getAllTools()) {
    const json function = tool.value("function", json::object());
    const std::string name = function.value("name", std::string());
    entries.push_back({{"name", name},
                       {"description", function.value("description", json(""))},
                       {"parameters", function.value("parameters", json::object())},
                       {"is_custom", ToolRegistry::isCustomTool(name)},
                       {"enabled", true}});
  }
  replyJson(res, 200, entries);
}

void generateTool(ServerContext& context, PlatformState& platform, const IncomingRequest& req,
                  HttpReply& res) {
  const auto body = jsonBodyOf(req, res);
  if (!body) return;
  const std::string requestDescription = body->value("description", std::string());
  const std::string givenName = body->value("name", std::string());
  const std::string model = body->value("model", std::string(kToolModel));
  if (requestDescription.empty()) return replyError(res, 400, "description required");
  const auto name = customToolNameFor(requestDescription, givenName);
  if (!name) {
    return replyError(res, 400,
                      "tool name too long (at most " + std::to_string(kMaxCustomToolNameBytes) + " bytes)");
  }

  const auto [key, url] = chatKeyAndUrl(context, platform);
  if (key.empty()) return replyError(res, 500, "no API key configured");

  const ModelReply answer = askModel(key, url, model, toolGenerationPrompt(*name, requestDescription));
  if (!answer.ok || answer.text.empty())
    return replyJson(res, 500, generationFailure("LLM generation failed", answer.failure));

  // The model's text is outside JSON like any other: read within the same bounds.
  const std::optional<json> parsed = parseJson(cutToJsonObject(answer.text));
  if (!parsed)
    return replyJson(res, 500, json{{"error", "Failed to parse LLM response as JSON"}, {"raw", answer.text}});
  const json& generated = *parsed;

  // Members of another type than asked for count as absent, so that the files written
  // are always ones the start-up loader takes.
  const json script = generated.value("script", json());
  if (!script.is_string() || script.get_ref<const std::string&>().empty())
    return replyError(res, 500, "LLM did not generate a script");
  const json modelDescription = generated.value("description", json());
  const std::string description =
      modelDescription.is_string() ? modelDescription.get<std::string>() : requestDescription;
  json parameters = generated.value("parameters", json::object());
  if (!isValidCustomToolParameters(parameters)) parameters = json::object();

  const std::string scriptPath = scriptPathOf(*name);
  const json descriptionFile = {{"name", *name},
                                {"description", description},
                                {"parameters", parameters},
                                {"script_path", scriptPath},
                                {"created_at", unixSeconds()}};
  // Registered only once both files are whole, so a restart brings back what chats
  // could already use.
  const std::string writeError = writeToolFiles(*name, script.get<std::string>(), descriptionFile);
  if (!writeError.empty()) return replyError(res, 500, writeError);
  ToolRegistry::registerCustomTool(
      {{"type", "function"},
       {"function", {{"name", *name}, {"description", description}, {"parameters", parameters}}}});

  replyJson(res, 200,
            json{{"name", *name},
                 {"description", description},
                 {"parameters", parameters},
                 {"script", script},
                 {"script_path", scriptPath}});
}

void mockInput(ServerContext& context, PlatformState& platform, const IncomingRequest& req,
               HttpReply& res) {
  const auto body = jsonBodyOf(req, res);
  if (!body) return;
  const std::string name = body->value("name", std::string());
  const std::string description = body->value("description", std::string());
  const json parameters = body->value("parameters", json::object());
  const std::string model = body->value("model", std::string(kToolModel));

  const auto [key, url] = chatKeyAndUrl(context, platform);
  if (key.empty()) return replyError(res, 500, "no API key");

  const ModelReply answer =
      askModel(key, url, model, mockInputPrompt(name, description, compactJson(parameters)));
  // What arrived is used even when the request failed later; only a reply that gives
  // nothing usable reports the failure.
  if (const std::optional<json> input = parseJson(cutToJsonObject(answer.text))) return replyJson(res, 200, *input);
  json failure = answer.ok || answer.failure.text.empty() ? json{{"error", "failed to parse mock data"}}
                                                         : generationFailure("LLM generation failed", answer.failure);
  failure["raw"] = answer.text;
  replyJson(res, 200, failure);
}

// The input file of one test run, under a name no other run and no tool file can
// have; removed when the run is over.
class TestInputFile {
 public:
  TestInputFile(const TestInputFile&) = delete;
  TestInputFile& operator=(const TestInputFile&) = delete;
  ~TestInputFile() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }

  static std::unique_ptr<TestInputFile> create(const std::string& folder, const std::string& name,
                                               const std::string& content) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      const std::string path = folder + "/" + testInputFileName(name, generateUuid());
      UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (!fd) {
        if (errno == EEXIST) continue;
        return nullptr;
      }
      std::unique_ptr<TestInputFile> file(new TestInputFile(path));
      if (!writeAllToFd(fd.get(), content)) return nullptr;
      return file;
    }
    return nullptr;
  }

  const std::string& path() const { return path_; }

 private:
  explicit TestInputFile(std::string path) : path_(std::move(path)) {}

  std::string path_;
};

json testRunAnswer(const ShellResult& result) {
  json answer = {{"exit_code", result.exitCode}, {"timed_out", result.timedOut}};
  const std::string output = boundedTestOutput(result.output, result.outputCut);
  if (result.exitCode != 0) {
    answer["error"] = output;
    return answer;
  }
  std::optional<json> parsed = parseJson(output);
  answer["output"] = parsed ? std::move(*parsed) : json(output);
  return answer;
}

void testTool(const ToolRouteOptions& options, const IncomingRequest& req, HttpReply& res) {
  const auto body = jsonBodyOf(req, res);
  if (!body) return;
  const std::string name = body->value("name", std::string());
  const json input = body->value("input", json::object());

  // In a shared fallback home a folder others could plant scripts in is not trusted:
  // its scripts count as absent, as they do for the agent's own custom tool runs.
  const std::string folder = customToolsDirectory();
  const std::string script = folder + "/" + name + ".py";
  if (!holdsOnlyNameCharacters(name) || !stateDirectoryTrusted(userHomeDirectoryOrFallback()) ||
      !isRegularFile(script))
    return replyError(res, 404, "tool script not found");

  const auto inputFile = TestInputFile::create(folder, name, compactJson(input));
  if (!inputFile) return replyError(res, 500, "could not write the test input file");

  const std::string command =
      options.python->get() + " " + shellQuote(script) + " " + shellQuote(inputFile->path());
  const ShellResult result = runShellCommand(folder, command, options.testTimeoutSeconds);
  replyJson(res, 200, testRunAnswer(result));
}

void deleteTool(const IncomingRequest& req, HttpReply& res) {
  const std::string name = req.matches.size() > 1 ? req.matches[1] : std::string();
  if (!holdsOnlyNameCharacters(name) || !ToolRegistry::isCustomTool(name))
    return replyError(res, 400, "cannot delete built-in tool");
  ToolRegistry::removeCustomTool(name);
  std::error_code ignored;
  fs::remove(scriptPathOf(name), ignored);
  fs::remove(descriptionPathOf(name), ignored);
  replyJson(res, 200, json{{"ok", true}});
}

std::shared_ptr<PythonCommandCache> processPythonCache() {
  static const auto cache = std::make_shared<PythonCommandCache>();
  return cache;
}

}  // namespace

RouteFileInstaller toolRoutes(ToolRouteOptions options) {
  if (!options.python) options.python = processPythonCache();
  return [options](RouteTable& routes, ServerContext& context, PlatformState& platform, ChatState&) {
    routes[RouteId::Tools] = listTools;
    routes[RouteId::ToolGenerate] = [&context, &platform](const IncomingRequest& req,
                                                          HttpReply& res) {
      generateTool(context, platform, req, res);
    };
    routes[RouteId::ToolMock] = [&context, &platform](const IncomingRequest& req, HttpReply& res) {
      mockInput(context, platform, req, res);
    };
    routes[RouteId::ToolTest] = [options](const IncomingRequest& req, HttpReply& res) {
      testTool(options, req, res);
    };
    routes[RouteId::ToolDelete] = deleteTool;
  };
}

void addToolRoutes(RouteTable& routes, ServerContext& context, PlatformState& platform, ChatState& chats) {
  toolRoutes({})(routes, context, platform, chats);
}

}  // namespace deze
