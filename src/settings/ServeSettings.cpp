#include "settings/ServeSettings.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>

#include "files/FileIo.h"
#include "files/Paths.h"
#include "text/JsonText.h"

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
  std::optional<nlohmann::json> parsed = parseJson(*content);
  if (!parsed || !parsed->is_object()) return nlohmann::json::object();
  return std::move(*parsed);
}

// --- What the saved members mean ---

namespace {

std::optional<std::string> textMember(const nlohmann::json& settings, const char* name) {
  const auto it = settings.find(name);
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

const SavedSetting& savedSettingOf(std::string ServeConfig::*field) {
  for (const SavedSetting& setting : kSavedSettings)
    if (setting.field == field) return setting;
  // Every field named by a caller has its row; reaching here is a mistake in the table.
  std::abort();
}

CheckedDirectory checkedDirectory(const std::string& requested) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path canonical = fs::canonical(requested, ec);
  if (ec) return {"", "invalid path: " + ec.message()};
  if (!fs::is_directory(canonical, ec)) return {"", "path is not a directory"};
  return {canonical.string(), ""};
}

std::optional<std::string> savedValueOf(const SavedSetting& setting, const std::string& text,
                                        std::string* refusal) {
  switch (setting.rule) {
    case SavedRule::AnyText:
    case SavedRule::WebOrigin: return text;
    // An empty model or workspace would leave chats without one; an empty platform URL
    // would turn every platform call into a relative path.
    case SavedRule::NonEmptyText:
      if (text.empty()) return std::nullopt;
      return text;
    case SavedRule::Billing:
      if (text != "platform" && text != "xai_direct") return std::nullopt;
      return text;
    case SavedRule::Directory: {
      if (text.empty()) return std::nullopt;
      CheckedDirectory checked = checkedDirectory(text);
      if (!checked.error.empty()) {
        if (refusal) *refusal = checked.error;
        return std::nullopt;
      }
      return std::move(checked.path);
    }
  }
  return std::nullopt;
}

std::vector<RefusedSetting> applyServeSettings(ServeConfig& config, const nlohmann::json& settings) {
  std::vector<RefusedSetting> refused;
  if (!settings.is_object()) return refused;
  for (const SavedSetting& setting : kSavedSettings) {
    if (setting.rule == SavedRule::WebOrigin) continue;
    const std::optional<std::string> text = textMember(settings, setting.name);
    if (!text) continue;
    std::string refusal;
    if (std::optional<std::string> value = savedValueOf(setting, *text, &refusal))
      config.*setting.field = std::move(*value);
    else if (!refusal.empty())
      refused.push_back({&setting, *text, std::move(refusal)});
  }
  return refused;
}

std::string savedTextMember(const nlohmann::json& settings, const char* name) {
  if (!settings.is_object()) return "";
  return textMember(settings, name).value_or("");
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
