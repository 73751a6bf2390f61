/*
 * Lays the text members of a saved settings object over a ServeConfig and reads the allowed origin
 * separately; a value that is not an object changes nothing.
 */
#include <nlohmann/json.hpp>
#include <string>

#include "server/ServeConfig.h"

namespace deze {

namespace {

// An absent member, or one that is not text, leaves `target` untouched.
void takeText(const nlohmann::json& settings, const char* key, std::string& target) {
  const auto it = settings.find(key);
  if (it != settings.end() && it->is_string()) target = it->get<std::string>();
}

}  // namespace

void applyServeSettings(ServeConfig& config, const nlohmann::json& settings) {
  if (!settings.is_object()) return;
  takeText(settings, "model", config.model);
  takeText(settings, "workspace", config.workspace);

  // An empty platform URL would turn every platform call into a relative path.
  std::string platformUrl;
  takeText(settings, "platform_url", platformUrl);
  if (!platformUrl.empty()) config.platformUrl = platformUrl;

  std::string billing;
  takeText(settings, "chat_billing", billing);
  // Any other billing text keeps the current value.
  if (billing == "platform" || billing == "xai_direct") config.chatBilling = billing;

  // Any text is taken here, the empty one too.
  takeText(settings, "xai_api_key", config.xaiApiKey);
}

std::string allowedOriginFromSettings(const nlohmann::json& settings) {
  std::string origin;
  // Returned as stored, with no check of its form.
  if (settings.is_object()) takeText(settings, "allowed_origin", origin);
  return origin;
}

}  // namespace deze
