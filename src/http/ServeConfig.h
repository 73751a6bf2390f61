#pragma once
// The configuration of the local HTTP server, and the saved serve settings that the
// server applies over it when it starts.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace deze {

inline constexpr const char* kServeDefaultModel = "deze-4.20-beta-0309-reasoning";
// The same reserved name as the run configuration's default: it never resolves, so an
// agent key cannot reach a third party before the real platform URL is set.
inline constexpr const char* kServeDefaultPlatformUrl = "https://platform.invalid";

struct ServeConfig {
  int port = 8080;  // requested listening port
  std::string host = "0.0.0.0";
  std::string model = kServeDefaultModel;  // default chat model of POST /api/chat
  std::string workspace = ".";
  std::string session;     // default session name of POST /api/chat
  bool localMode = false;  // chats go to xAI directly, never over the platform
  std::string platformUrl = kServeDefaultPlatformUrl;
  std::string apiKey;                    // last-resort chat key
  std::string chatEndpointUrl;           // last-resort chat URL
  std::string vpsId;                     // carried only
  std::string chatBilling = "platform";  // "platform" or "xai_direct"
  std::string xaiApiKey;                 // the user's own xAI key for direct billing
  // The one other web origin whose pages may read the API's answers ("" for none),
  // fixed before the server starts (allowedOriginFromSettings).
  std::string allowedOrigin;
};

// Applies the members "model", "workspace", "platform_url", "chat_billing" and
// "xai_api_key" of the saved serve settings over `config`, each only when it holds
// text; "chat_billing" only when it is "platform" or "xai_direct", and "model",
// "workspace" and "platform_url" only when they are not empty. Anything else,
// including a value that is not an object, changes nothing.
void applyServeSettings(ServeConfig& config, const nlohmann::json& settings);

// The web origin whose pages may read the API's answers: the text member
// "allowed_origin" of the serve settings, or "" (only the server's own page) when it
// is absent, not text, empty or not one origin (refused with a warning).
std::string allowedOriginFromSettings(const nlohmann::json& settings);

// Exactly one origin: scheme "http" or "https", "://", a host name, IPv4 address or
// bracketed IPv6 address, and an optional ":port"; nothing after it.
bool isValidWebOrigin(std::string_view origin);

}  // namespace deze
