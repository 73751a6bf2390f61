#include "app/ServeStartup.h"

#include <nlohmann/json.hpp>

#include "core/Paths.h"
#include "credentials/ServeSettings.h"
#include "executor/CustomToolLoader.h"
#include "tools/ToolRegistry.h"

namespace deze {

ServeConfig loadServeStartup(ServeConfig config) {
  const nlohmann::json settings = loadServeSettingsJson();
  applyServeSettings(config, settings);
  config.allowedOrigin = allowedOriginFromSettings(settings);
  ToolRegistry::registerAll();
  if (stateDirectoryTrusted(userHomeDirectoryOrFallback())) loadCustomTools(customToolsDirectory());
  return config;
}

}  // namespace deze
