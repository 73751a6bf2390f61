#include "app/ServeStartup.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "executor/CustomToolLoader.h"
#include "files/Paths.h"
#include "http/AllowedOrigin.h"
#include "settings/ServeSettings.h"
#include "text/JsonText.h"
#include "tools/ToolRegistry.h"

namespace deze {

namespace {

// A value from the settings file as a message shows it: quoted, control bytes escaped.
std::string quoted(const std::string& value) { return compactJson(nlohmann::json(value)); }

// Where the value a saved one replaced, or one kept in place of a refused one, came
// from: `the command line's "x"` or `the default "x"`.
std::string originOf(const SavedSetting& setting, const ServeConfig& commandLine) {
  const bool given = setting.given && commandLine.given.*setting.given;
  return std::string(given ? "the command line's " : "the default ") + quoted(commandLine.*setting.field);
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
  for (const SavedSetting& setting : kSavedSettings) {
    if (!setting.noteName || applied.*setting.field == commandLine.*setting.field) continue;
    changes.push_back(std::string(setting.noteName) + " " + quoted(applied.*setting.field) +
                      " (in place of " + originOf(setting, commandLine) + ")");
  }
  return changes;
}

std::vector<std::string> savedSettingsRefused(const ServeConfig& commandLine,
                                              const std::vector<RefusedSetting>& refused) {
  std::vector<std::string> texts;
  for (const RefusedSetting& refusal : refused) {
    const SavedSetting& setting = *refusal.setting;
    texts.push_back(std::string(setting.noteName ? setting.noteName : setting.name) + " " +
                    quoted(refusal.value) + " (" + refusal.reason + "; " + originOf(setting, commandLine) +
                    " is used)");
  }
  return texts;
}

ServeConfig loadServeStartup(ServeConfig config) {
  const nlohmann::json settings = loadServeSettingsJson();
  const ServeConfig commandLine = config;
  const std::vector<RefusedSetting> refused = applyServeSettings(config, settings);
  config.allowedOrigin = allowedOriginFromSettings(settings);
  // A value given on the command line that a saved one replaced, or a saved one that
  // could not be used, would otherwise go unnoticed: the server would just run with
  // another value than the one asked for.
  const std::vector<std::string> inUse = savedSettingsInUse(commandLine, config);
  const std::vector<std::string> notUsed = savedSettingsRefused(commandLine, refused);
  std::string note;
  if (!inUse.empty()) {
    spdlog::info("Saved settings in {} in use: {}", serveSettingsFilePath(), joined(inUse));
    note += "Saved settings (settings.json) in use: " + joined(inUse) + "\n";
  }
  if (!notUsed.empty()) {
    spdlog::warn("Saved settings in {} not usable: {}", serveSettingsFilePath(), joined(notUsed));
    note += "Saved settings (settings.json) not usable: " + joined(notUsed) + "\n";
  }
  if (!note.empty()) config.startupNote = note + "\n";
  ToolRegistry::registerAll();
  if (stateDirectoryTrusted(userHomeDirectoryOrFallback())) loadCustomTools(customToolsDirectory());
  return config;
}

}  // namespace deze
