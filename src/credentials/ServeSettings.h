#pragma once
// The serve settings file ".reveruroz/settings.json" that the web interface saves.
// Only its path and its loader live here; the settings route writes it (owner-only,
// through writeFileAtomic with FileAccess::OwnerOnly).

#include <nlohmann/json.hpp>
#include <string>

namespace deze {

// userHomeDirectoryOrFallback()/.reveruroz/settings.json. Creates nothing.
std::string serveSettingsFilePath();

// The file's content when it is a JSON object, else an empty object (missing,
// unreadable, not JSON, not an object, or a state folder that is not trusted).
// Never throws; the values are returned as stored, whatever their types.
nlohmann::json loadServeSettingsJson();

}  // namespace deze
