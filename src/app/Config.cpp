#include "app/Config.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/HttpClient.h"
#include "credentials/ApiKeyStorage.h"
#include "credentials/AuthManager.h"
#include "credentials/PlatformClient.h"
#include "platform/PlatformLink.h"

namespace deze {
namespace {

std::string xaiChatUrl() { return xaiBaseUrl() + "/v1/chat/completions"; }

}  // namespace

std::string Config::xaiApiKey() const {
  const char* env = std::getenv("XAI_API_KEY");
  if (env && *env) return env;
  return ApiKeyStorage::load();
}

bool Config::validateServe() const { return port >= 1 && port <= 65535; }

void Config::resolveWorkspace() {
  namespace fs = std::filesystem;
  const fs::path original(workspace);
  std::error_code ec;
  if (fs::exists(original, ec) && !ec) {
    fs::path canonical = fs::canonical(original, ec);
    if (!ec) {
      workspace = canonical.string();
      return;
    }
  }
  fs::path absolute = fs::absolute(original, ec);
  if (!ec) workspace = absolute.string();
}

std::string Config::effectiveApiKey() const {
  if (localMode) return xaiApiKey();
  if (auto login = loginWithAgentKey()) return login->agentKey;
  return xaiApiKey();
}

std::string Config::chatEndpointUrl() const {
  if (localMode) return xaiChatUrl();
  if (auto login = loginWithAgentKey()) {
    const std::string base = login->platformUrl.empty() ? platformUrl : login->platformUrl;
    return base + PlatformPath::kAgentChat;
  }
  return xaiChatUrl();
}

bool Config::validate() const { return !effectiveApiKey().empty(); }

}  // namespace deze
