#pragma once
// The serve settings file ".reveruroz/settings.json" that the web interface saves.
// Its path, its loader and its writer live here; the settings route is the writer.

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "core/RunSettings.h"

namespace deze {

// userHomeDirectoryOrFallback()/.reveruroz/settings.json. Creates nothing.
std::string serveSettingsFilePath();

// The file's content when it is a JSON object, else an empty object (missing,
// unreadable, not JSON, not an object, or a state folder that is not trusted).
// Never throws; the values are returned as stored, whatever their types.
nlohmann::json loadServeSettingsJson();

// --- What the saved members mean ---

// Applies the members "model", "workspace", "platform_url", "chat_billing" and
// "xai_api_key" of the saved serve settings over `config`, each only when it holds
// text; "chat_billing" only when it is "platform" or "xai_direct", and "model",
// "workspace" and "platform_url" only when they are not empty. Anything else,
// including a value that is not an object, changes nothing.
void applyServeSettings(ServeConfig& config, const nlohmann::json& settings);

// The text member `name` of the saved settings ("xai_api_key", "allowed_origin"), ""
// when the settings are not an object or the member is absent or not text.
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
