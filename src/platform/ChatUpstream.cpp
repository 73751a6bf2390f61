#include "platform/ChatUpstream.h"

#include <optional>

#include "credentials/ApiKeyStorage.h"
#include "credentials/AuthManager.h"
#include "net/HttpClient.h"
#include "net/HttpUrl.h"
#include "net/PlatformClient.h"
#include "platform/PlatformLink.h"

namespace deze {

namespace {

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

std::string resolveBillingXaiKey(const ServeConfig& config) {
  return resolveXaiKey(kBillingKeyOrder, config.xaiApiKey);
}

std::string agentChatUrl(const AuthTokens& login, const std::string& platformUrl) {
  return (login.platformUrl.empty() ? platformUrl : login.platformUrl) + PlatformPath::kAgentChat;
}

RunChatRoute runChatRoute(bool localMode, const std::string& platformUrl) {
  return {localMode ? std::nullopt : loginWithAgentKey(), platformUrl};
}

std::string RunChatRoute::key() const { return login ? login->agentKey : userXaiKey(); }

std::string RunChatRoute::url() const { return login ? agentChatUrl(*login, platformUrl) : xaiChatUrl(); }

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
    url = agentChatUrl(*login, config.platformUrl);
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
