#include "credentials/ServeSettings.h"

#include <spdlog/spdlog.h>

#include <optional>

#include "core/FileIo.h"
#include "core/Paths.h"

namespace deze {

std::string serveSettingsFilePath() {
  return stateDirectoryPath(userHomeDirectoryOrFallback()) + "/settings.json";
}

nlohmann::json loadServeSettingsJson() {
  // Under a shared fallback home another user could have planted the folder; the
  // refusal is logged by the trust check and the settings then count as missing.
  if (!stateDirectoryTrusted(userHomeDirectoryOrFallback())) return nlohmann::json::object();
  // A regular file of bounded size only: a FIFO planted there must not hang the start.
  constexpr std::size_t kMaxSettingsBytes = 1 << 20;
  const std::optional<std::string> content = readRegularFile(serveSettingsFilePath(), kMaxSettingsBytes);
  if (!content) return nlohmann::json::object();
  nlohmann::json parsed = nlohmann::json::parse(*content, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

// --- What the saved members mean ---

namespace {

void takeText(const nlohmann::json& settings, const char* key, std::string& target) {
  const auto it = settings.find(key);
  if (it != settings.end() && it->is_string()) target = it->get<std::string>();
}

// A text that replaces its setting only when it is not empty: an empty one counts as
// absent.
void takeNonEmptyText(const nlohmann::json& settings, const char* key, std::string& target) {
  std::string value;
  takeText(settings, key, value);
  if (!value.empty()) target = value;
}

}  // namespace

void applyServeSettings(ServeConfig& config, const nlohmann::json& settings) {
  if (!settings.is_object()) return;
  // An empty model or workspace would leave chats without one; an empty platform URL
  // would turn every platform call into a relative path.
  takeNonEmptyText(settings, "model", config.model);
  takeNonEmptyText(settings, "workspace", config.workspace);
  takeNonEmptyText(settings, "platform_url", config.platformUrl);

  std::string billing;
  takeText(settings, "chat_billing", billing);
  if (billing == "platform" || billing == "xai_direct") config.chatBilling = billing;

  takeText(settings, "xai_api_key", config.xaiApiKey);
}

std::string savedTextMember(const nlohmann::json& settings, const char* name) {
  std::string text;
  if (settings.is_object()) takeText(settings, name, text);
  return text;
}

// --- Writer ---

std::mutex& serveSettingsWriteMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string writeServeSettingsJson(const nlohmann::json& settings) {
  const std::string home = userHomeDirectoryOrFallback();
  if (!ensureStateDirectory(home)) {
    spdlog::error("Could not save the serve settings: {} cannot be used", stateDirectoryPath(home));
    return "could not create the settings folder";
  }
  std::string text;
  try {
    text = settings.dump(2);
  } catch (const nlohmann::json::exception& e) {
    spdlog::error("Could not save the serve settings: {}", e.what());
    return "settings are not valid UTF-8";
  }
  if (!writeFileAtomic(serveSettingsFilePath(), text, FileAccess::OwnerOnly))
    return "could not write settings.json";
  return "";
}

}  // namespace deze
