// The read-mostly routes of the web client: server status, models and the event log. None of them calls the
// network, and no reply holds a key or a token.

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/ModelRegistry.h"
#include "credentials/ApiKeyStorage.h"
#include "credentials/AuthManager.h"
#include "files/FileIdentity.h"
#include "http/JsonReply.h"
#include "logging/LogBuffer.h"
#include "net/HttpClient.h"
#include "platform/ChatUpstream.h"
#include "platform/PlatformLink.h"
#include "routes/Routes.h"
#include "stores/SessionManager.h"
#include "stores/SessionSummary.h"

namespace deze {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kDefaultLogLimit = 500;

// "api.x.ai" of "https://api.x.ai:443/v1": the host between the scheme and the port,
// path, query or fragment ("::1" of "http://[::1]:8080").
std::string hostOfUrl(const std::string& url) {
  const auto schemeEnd = url.find("://");
  std::size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  if (const auto at = url.find('@', start); at != std::string::npos && at < url.find_first_of("/?#", start))
    start = at + 1;
  if (start < url.size() && url[start] == '[') {
    const auto close = url.find(']', start);
    if (close != std::string::npos) return url.substr(start + 1, close - start - 1);
  }
  const auto end = url.find_first_of(":/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool platformLinked() { return loginWithAgentKey().has_value(); }

// What a status answer reads from the credential files (the login, the stored key).
struct CredentialView {
  std::string chatRoute;
  bool hasXaiKey = false;
  std::string xaiKeySource;
  bool linked = false;
};

// One file or folder as stat sees it: a rewrite, an edit, a change of owner or mode
// changes at least one member. All zero when it is missing.
FileIdentity statIdentity(const std::string& path) { return identityOfPath(path).value_or(FileIdentity{}); }

// Everything the credential view follows from: the configuration's billing members,
// the synced key, the environment and the state of the two files and their folders
// (one folder unless HOME is unset).
struct CredentialInputs {
  bool localMode = false;
  std::string chatBilling;
  std::string xaiApiKey;
  std::string apiKey;
  std::string platformUrl;
  std::string platformKey;
  std::string environmentKey;
  std::string xaiBase;
  std::string loginFile;
  std::string keyFile;
  std::vector<FileIdentity> files;
  bool operator==(const CredentialInputs&) const = default;
};

CredentialInputs credentialInputs(const ServeConfig& config, const std::string& platformKey) {
  CredentialInputs inputs{config.localMode,
                          config.chatBilling,
                          config.xaiApiKey,
                          config.apiKey,
                          config.platformUrl,
                          platformKey,
                          environmentXaiKey(),
                          xaiBaseUrl(),
                          AuthManager::authFilePath(),
                          ApiKeyStorage::configPath(),
                          {}};
  for (const std::string& file : {inputs.loginFile, inputs.keyFile}) {
    inputs.files.push_back(statIdentity(fs::path(file).parent_path().string()));
    inputs.files.push_back(statIdentity(file));
  }
  return inputs;
}

// The status route is polled by every open page: the login and the stored key are
// read again only when something they follow from has changed, not on every poll.
CredentialView credentialView(const ServeConfig& config, const std::string& platformKey) {
  static std::mutex mutex;
  static std::optional<std::pair<CredentialInputs, CredentialView>> cached;
  CredentialInputs inputs = credentialInputs(config, platformKey);
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (cached && cached->first == inputs) return cached->second;
  }
  const CredentialView view{activeChatRoute(config, platformKey), !resolveBillingXaiKey(config).empty(),
                            xaiKeySource(config, platformKey), platformLinked()};
  // Reading may have created the state folder: the inputs are taken again after it.
  inputs = credentialInputs(config, platformKey);
  std::lock_guard<std::mutex> lock(mutex);
  cached.emplace(std::move(inputs), view);
  return view;
}

void handleStatus(ServerContext& context, const PlatformState& platform, HttpReply& res) {
  const ServeConfig config = context.configCopy();
  const std::string platformKey = platform.xaiKey();
  const CredentialView credentials = credentialView(config, platformKey);
  const json body{
      {"status", "running"},
      {"model", config.model},
      {"workspace", config.workspace},
      {"session", config.session},
      {"mode", config.localMode ? "local" : "platform"},
      {"port", context.port()},
      {"requested_port", config.port},
      {"host", config.host},
      {"platform_url", config.platformUrl},
      {"local_mode", config.localMode},
      {"chat_billing", config.chatBilling},
      {"chat_route", credentials.chatRoute},
      {"has_xai_key", credentials.hasXaiKey},
      {"xai_key_source", credentials.xaiKeySource},
      {"has_platform_synced_key", !platformKey.empty()},
      {"platform_linked", credentials.linked},
      {"xai_host", hostOfUrl(xaiBaseUrl())},
  };
  replyJson(res, 200, body);
}

void handleModels(HttpReply& res) {
  json models = json::array();
  for (const ModelConfig& model : ModelRegistry::listAll()) {
    models.push_back({{"id", model.id},
                      {"contextWindow", model.contextWindow},
                      {"defaultMaxTokens", model.maxOutputTokens},
                      {"reasoning", model.reasoning},
                      {"type", "chat"}});
  }
  struct MediaModel {
    const char* id;
    const char* name;
    const char* type;
  };
  for (const MediaModel& media :
       {MediaModel{"deze-imagine-image", "Deze Imagine (Image)", "image_gen"},
        MediaModel{"deze-imagine-image-pro", "Deze Imagine Pro (Image)", "image_gen"},
        MediaModel{"deze-imagine-video", "Deze Imagine (Video)", "video_gen"}}) {
    models.push_back({{"id", media.id},
                      {"name", media.name},
                      {"contextWindow", 0},
                      {"defaultMaxTokens", 0},
                      {"reasoning", false},
                      {"type", media.type}});
  }
  replyJson(res, 200, models);
}

// strtoll's reading (leading white space and a sign, trailing text ignored); nullopt
// when no digits were read or the value is out of range.
std::optional<long long> leadingInteger(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE) return std::nullopt;
  return value;
}

int logLimit(const IncomingRequest& req) {
  if (!req.hasParam("limit")) return kDefaultLogLimit;
  const std::optional<long long> value = leadingInteger(req.paramValue("limit"));
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
    return kDefaultLogLimit;
  return static_cast<int>(*value);
}

std::int64_t logSince(const IncomingRequest& req) {
  if (!req.hasParam("since")) return 0;
  return leadingInteger(req.paramValue("since")).value_or(0);
}

void handleLogs(const IncomingRequest& req, HttpReply& res) {
  LogBuffer& log = LogBuffer::instance();
  replyJson(res, 200, json{{"entries", log.getEntries(logLimit(req), logSince(req))}, {"total", log.size()}});
}

}  // namespace

void addStatusRoutes(RouteTable& routes, ServerContext& context, PlatformState& platform, ChatState&) {
  routes[RouteId::Status] = [&context, &platform](const IncomingRequest&, HttpReply& res) {
    handleStatus(context, platform, res);
  };
  routes[RouteId::Models] = [](const IncomingRequest&, HttpReply& res) { handleModels(res); };
  routes[RouteId::Logs] = handleLogs;
  routes[RouteId::LogsClear] = [](const IncomingRequest&, HttpReply& res) {
    LogBuffer::instance().clear();
    replyJson(res, 200, json{{"cleared", true}});
  };
}

}  // namespace deze
