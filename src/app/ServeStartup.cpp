#include "app/ServeStartup.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "core/JsonText.h"
#include "core/Paths.h"
#include "credentials/ServeSettings.h"
#include "executor/CustomToolLoader.h"
#include "http/ServeConfig.h"
#include "tools/ToolRegistry.h"

namespace deze {

namespace {

// A value from the settings file as a message shows it: quoted, control bytes escaped.
std::string quoted(const std::string& value) { return compactJson(nlohmann::json(value)); }

void noteChange(std::vector<std::string>& changes, const char* name, const std::string& given,
                const std::string& saved) {
  if (saved != given)
    changes.push_back(std::string(name) + " " + quoted(saved) + " (command line: " + quoted(given) + ")");
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

}  // namespace

ServeConfig serveConfigFor(const Config& run) {
  ServeConfig config{static_cast<const RunSettings&>(run)};
  config.apiKey = run.effectiveApiKey();
  config.chatEndpointUrl = run.chatEndpointUrl();
  return config;
}

std::vector<std::string> savedSettingsInUse(const ServeConfig& commandLine, const ServeConfig& applied) {
  std::vector<std::string> changes;
  noteChange(changes, "model", commandLine.model, applied.model);
  noteChange(changes, "workspace", commandLine.workspace, applied.workspace);
  noteChange(changes, "platform URL", commandLine.platformUrl, applied.platformUrl);
  return changes;
}

ServeConfig loadServeStartup(ServeConfig config) {
  const nlohmann::json settings = loadServeSettingsJson();
  const ServeConfig commandLine = config;
  applyServeSettings(config, settings);
  config.allowedOrigin = allowedOriginFromSettings(settings);
  // A value given on the command line that a saved one replaced would otherwise go
  // unnoticed: the server would just run with the saved one.
  if (const std::vector<std::string> inUse = savedSettingsInUse(commandLine, config); !inUse.empty()) {
    spdlog::info("Saved settings in {} take the place of the command line's: {}", serveSettingsFilePath(),
                 joined(inUse));
    config.startupNote =
        "Saved settings (settings.json) in place of the command line's: " + joined(inUse) + "\n\n";
  }
  ToolRegistry::registerAll();
  if (stateDirectoryTrusted(userHomeDirectoryOrFallback())) loadCustomTools(customToolsDirectory());
  return config;
}

}  // namespace deze
