#pragma once
// The serve settings file ".reveruroz/settings.json" that the web interface saves.
// Its path, its members (one table: what each is called, its rule, the setting it gives,
// how the start note names it), its loader and its writer live here; the settings
// route is the writer.

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "settings/RunSettings.h"

namespace deze {

// userHomeDirectoryOrFallback()/.reveruroz/settings.json. Creates nothing.
std::string serveSettingsFilePath();

// The file's content when it is a JSON object, else an empty object (missing,
// unreadable, not JSON, not an object, or a state folder that is not trusted).
// Never throws; the values are returned as stored, whatever their types.
nlohmann::json loadServeSettingsJson();

// --- What the saved members mean ---

// How a member's saved text becomes its setting. Every member is text; one that is not
// text changes nothing.
enum class SavedRule {
  AnyText,       // any text, the empty one too
  NonEmptyText,  // an empty text counts as absent
  Billing,       // "platform" or "xai_direct"; any other text counts as absent
  Directory,     // an existing folder, taken canonical; any other path is refused
  WebOrigin,     // one web origin, checked by the server (allowedOriginFromSettings)
};

// How a save of the settings (POST /api/settings) writes a member.
enum class SavedBy {
  Body,          // when the body names it, its text under the member's rule
  CurrentValue,  // when the body names it, the value the server uses now (the
                 // workspace, which its own route changes)
  Hand,          // never: only written by hand
};

// One member of the settings file.
struct SavedSetting {
  const char* name;  // its name in the file
  SavedRule rule;
  std::string ServeConfig::*field;  // the setting it gives
  // Its name in the start note, and whether the command line gave the setting; null for
  // a setting the command line has no option for (the note never names it).
  const char* noteName;
  bool RunSettings::Given::*given;
  SavedBy savedBy;
};

// Every member the file may hold, in the order the start note names them.
inline constexpr SavedSetting kSavedSettings[] = {
    {"model", SavedRule::NonEmptyText, &ServeConfig::model, "model", &RunSettings::Given::model,
     SavedBy::Body},
    {"workspace", SavedRule::Directory, &ServeConfig::workspace, "workspace", &RunSettings::Given::workspace,
     SavedBy::CurrentValue},
    {"platform_url", SavedRule::NonEmptyText, &ServeConfig::platformUrl, "platform URL",
     &RunSettings::Given::platformUrl, SavedBy::Hand},
    {"chat_billing", SavedRule::Billing, &ServeConfig::chatBilling, nullptr, nullptr, SavedBy::Body},
    {"xai_api_key", SavedRule::AnyText, &ServeConfig::xaiApiKey, nullptr, nullptr, SavedBy::Body},
    {"allowed_origin", SavedRule::WebOrigin, &ServeConfig::allowedOrigin, nullptr, nullptr, SavedBy::Hand},
};

// The row of the member that gives `field`.
const SavedSetting& savedSettingOf(std::string ServeConfig::*field);

// A path checked as the workspace is: canonical and a directory. `error` says why not
// ("invalid path: <reason>" or "path is not a directory"), and `path` is then empty.
struct CheckedDirectory {
  std::string path;
  std::string error;
};
CheckedDirectory checkedDirectory(const std::string& requested);

// `text` under `setting`'s rule: the value it gives, or nullopt when it counts as
// absent or is refused (`refusal`, when given, then says why a refused one was; it
// stays empty for one that counts as absent). A WebOrigin text is taken as it is.
std::optional<std::string> savedValueOf(const SavedSetting& setting, const std::string& text,
                                        std::string* refusal = nullptr);

// A saved text refused by its member's rule: the setting keeps the value it had.
struct RefusedSetting {
  const SavedSetting* setting;
  std::string value;   // the saved text
  std::string reason;  // why it cannot be used
};

// Applies the members of the saved serve settings over `config` by their rules, all
// but the allowed origin (allowedOriginFromSettings checks it). Anything else,
// including a value that is not an object, changes nothing. The refused texts come
// back, in table order (their settings unchanged).
std::vector<RefusedSetting> applyServeSettings(ServeConfig& config, const nlohmann::json& settings);

// The text member `name` of the saved settings, "" when the settings are not an object
// or the member is absent or not text.
std::string savedTextMember(const nlohmann::json& settings, const char* name);

// --- Writer ---

// Serialises the saves of the file. A save holds it from its change of the settings in
// memory to the end of its write, so the file always ends as the last change left the
// settings. Never taken while the server's configuration or key lock is held.
std::mutex& serveSettingsWriteMutex();

// Rewrites the file whole with `settings` (indent 2, no trailing line feed), owner-only
// (0600) from its first byte, through a temporary file and a rename; creates
// ".reveruroz" first. "" on success, else the reason (also logged); the old file is
// then left as it was.
std::string writeServeSettingsJson(const nlohmann::json& settings);

}  // namespace deze
