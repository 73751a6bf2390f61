#include "platform/ChatUpstream.h"

#include <cstdlib>
#include <optional>

#include "core/HttpClient.h"
#include "core/HttpUrl.h"
#include "credentials/ApiKeyStorage.h"
#include "credentials/AuthManager.h"
#include "credentials/PlatformClient.h"
#include "platform/PlatformLink.h"

namespace deze {

namespace {

std::string environmentXaiKey() {
  const char* value = std::getenv("XAI_API_KEY");
  return value ? std::string(value) : std::string();
}

// "api.x.ai" of "https://api.x.ai:443/base": the text between "://" and the next
// ":" or "/".
std::string chatUrlHost(const std::string& url) {
  const auto schemeEnd = url.find("://");
  const std::size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  const auto end = url.find_first_of(":/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Whether a request to `url` goes to the host of the xAI API base URL, read as the
// HTTP client reads it.
bool isXaiChatHost(const std::string& url) {
  std::string error;
  const std::optional<HttpUrl> target = parseHttpUrl(url, error);
  const std::optional<HttpUrl> xai = parseHttpUrl(xaiBaseUrl(), error);
  return target && xai && target->host == xai->host;
}

}  // namespace

std::string xaiChatUrl() { return xaiBaseUrl() + "/v1/chat/completions"; }

std::string userXaiKey() {
  if (std::string env = environmentXaiKey(); !env.empty()) return env;
  return ApiKeyStorage::load();
}

std::string resolveBillingXaiKey(const ServeConfig& config) {
  if (!config.xaiApiKey.empty()) return config.xaiApiKey;
  return userXaiKey();
}

std::string xaiKeySource(const ServeConfig& config, const std::string& platformKey) {
  if (!config.xaiApiKey.empty()) return "settings";
  if (!environmentXaiKey().empty()) return "environment";
  if (!ApiKeyStorage::load().empty()) return "key_file";
  return platformKey.empty() ? "none" : "platform";
}

void resolvePlatformChatAuth(const ServeConfig& config, std::string& key, std::string& url,
                             const std::string& platformKey) {
  resolvePlatformChatAuth(config, key, url, platformKey, loginWithAgentKey());
}

void resolvePlatformChatAuth(const ServeConfig& config, std::string& key, std::string& url,
                             const std::string& platformKey, const std::optional<AuthTokens>& login) {
  if (config.localMode) {
    key = resolveBillingXaiKey(config);
    if (key.empty()) key = config.apiKey;
    url = xaiChatUrl();
    return;
  }
  if (config.chatBilling == "xai_direct") {
    if (std::string own = resolveBillingXaiKey(config); !own.empty()) {
      key = std::move(own);
      url = xaiChatUrl();
      return;
    }
  }
  if (!platformKey.empty()) {
    key = platformKey;
    url = xaiChatUrl();
    return;
  }
  if (login && hasAgentKey(*login)) {
    key = login->agentKey;
    url = (login->platformUrl.empty() ? config.platformUrl : login->platformUrl) + PlatformPath::kAgentChat;
    return;
  }
  key = config.apiKey;
  url = config.chatEndpointUrl.empty() ? xaiChatUrl() : config.chatEndpointUrl;
  // Without a key of its own the last resort to the xAI API takes the user's own xAI
  // key, the one the status route reports as there (a disconnect leaves this case with
  // no key when the key was saved in the settings). Another host never gets it.
  if (key.empty() && isXaiChatHost(url)) key = resolveBillingXaiKey(config);
}

std::string chatBillingLabel(const std::string& url) {
  return url.find(PlatformPath::kAgentChat) != std::string::npos ? "platform" : "xai_direct";
}

std::string activeChatRoute(const ServeConfig& config, const std::string& platformKey) {
  std::string key;
  std::string url;
  resolvePlatformChatAuth(config, key, url, platformKey);
  if (url.find(PlatformPath::kAgentChat) != std::string::npos) return "platform";
  const std::string xaiHost = chatUrlHost(xaiBaseUrl());
  if (!xaiHost.empty() && url.find(xaiHost) != std::string::npos) return "xai_direct";
  return "unknown";
}

}  // namespace deze
