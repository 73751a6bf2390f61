#include "credentials/ServeSettings.h"

namespace deze {

std::string serveSettingsFilePath() { return ".reveruroz/settings.json"; }
nlohmann::json loadServeSettingsJson() { return nlohmann::json::object(); }

}  // namespace deze
