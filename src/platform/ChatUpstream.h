#pragma once
// Which route and key a chat of the server takes to a model, and who pays for it.
// `platformKey` is always a copy of the server's platform-shared xAI key taken under
// its key lock; none of these functions takes a lock.

#include <optional>
#include <string>

#include "credentials/AuthManager.h"
#include "http/ServeConfig.h"

namespace deze {

// The xAI API base URL followed by "/v1/chat/completions".
std::string xaiChatUrl();

// The user's own xAI key: XAI_API_KEY when set and not empty, else the stored key (may
// be empty).
std::string userXaiKey();

// The user's own xAI key for chats billed directly: the configured `xaiApiKey`, else
// XAI_API_KEY when set and not empty, else the stored key (may be empty).
std::string resolveBillingXaiKey(const ServeConfig& config);

// Where the key of resolveBillingXaiKey comes from, for the settings view: "settings" (the
// configured key, saved in settings.json), "environment" (XAI_API_KEY), "key_file" (the key
// stored with --set-api-key); without any of them "platform" when the platform shared a key,
// else "none".
std::string xaiKeySource(const ServeConfig& config, const std::string& platformKey);

// Sets the chat key and URL by the first case that applies: local mode; direct billing
// with a key found; the platform-shared key; a stored login with an agent key (the
// platform's agent chat route); else the configured last-resort key and URL, where an
// empty key to the xAI API's host becomes the user's own (resolveBillingXaiKey).
void resolvePlatformChatAuth(const ServeConfig& config, std::string& key, std::string& url,
                             const std::string& platformKey);
// The same with `login` (empty, or one with an agent key) in place of the stored login:
// work that belongs to one link chooses from that link alone.
void resolvePlatformChatAuth(const ServeConfig& config, std::string& key, std::string& url,
                             const std::string& platformKey, const std::optional<AuthTokens>& login);

// "platform" when the chat URL is the platform's agent chat route, else "xai_direct".
std::string chatBillingLabel(const std::string& url);

// "platform", "xai_direct" (the URL names the xAI API host) or "unknown", from the URL
// that resolvePlatformChatAuth chooses for the same inputs.
std::string activeChatRoute(const ServeConfig& config, const std::string& platformKey);

}  // namespace deze
