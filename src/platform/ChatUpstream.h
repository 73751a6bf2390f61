#pragma once
// Which route and key a chat of the server takes to a model, and who pays for it.
// `platformKey` is always a copy of the server's platform-shared xAI key taken under
// its key lock; none of these functions takes a lock.

#include <optional>
#include <string>

#include "credentials/AuthManager.h"
#include "credentials/XaiKey.h"
#include "settings/RunSettings.h"

namespace deze {

// The user's own xAI key for chats billed directly: the configured `xaiApiKey`, else
// XAI_API_KEY when set and not empty, else the stored key (kBillingKeyOrder; may be
// empty).
std::string resolveBillingXaiKey(const ServeConfig& config);

// A run's chat route as the command line settles it (a headless task; a server's
// last-resort route at start): outside local mode a stored login with an agent key goes
// through the platform's agent chat route with that key; otherwise the user's own key
// (userXaiKey) goes to the xAI chat URL. The key and the URL read their stores when
// asked for, each on its own.
// A server chooses per chat by its own, longer order (resolvePlatformChatAuth): its
// billing choice and the platform-shared key come before the login there.
struct RunChatRoute {
  std::optional<AuthTokens> login;  // the link the chat goes through, if any
  std::string platformUrl;          // the run's platform URL, when the login names none
  std::string key() const;
  std::string url() const;
};
RunChatRoute runChatRoute(bool localMode, const std::string& platformUrl);

// The platform's agent chat route of `login`: its own platform URL, else `platformUrl`.
std::string agentChatUrl(const AuthTokens& login, const std::string& platformUrl);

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
