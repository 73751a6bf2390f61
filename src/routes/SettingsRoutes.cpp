// The settings routes: the default model, the chat billing and the user's own xAI key
// (saved to the serve settings file), and the workspace of the running server.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http/JsonReply.h"
#include "logging/LogBuffer.h"
#include "platform/ChatUpstream.h"
#include "routes/RequestBody.h"
#include "routes/Routes.h"
#include "settings/ServeSettings.h"

namespace deze {

using nlohmann::json;

namespace {

bool isTextMember(const json& body, const char* name) {
  return body.is_object() && body.contains(name) && body[name].is_string();
}

// The members of the file that a save names: what the user changed in the page.
using NamedSettings = std::vector<const SavedSetting*>;

// Applies the text members of the request body that a save takes (SavedBy::Body), each
// under its member's rule, and tells which members the body named: those it took, and
// the workspace when it names one. The workspace itself is changed by its own route; a
// save that names it stores the one the server now uses.
NamedSettings applySettingsBody(ServeConfig& config, const json& body) {
  NamedSettings named;
  for (const SavedSetting& setting : kSavedSettings) {
    if (setting.savedBy == SavedBy::Hand || !isTextMember(body, setting.name)) continue;
    if (setting.savedBy == SavedBy::Body) {
      std::optional<std::string> value = savedValueOf(setting, body[setting.name].get<std::string>());
      if (!value) continue;
      config.*setting.field = std::move(*value);
    }
    named.push_back(&setting);
  }
  return named;
}

// The file's content with the members the save named taken from the configuration (an
// empty value, the cleared xAI key, leaves the file). Every other member (the
// workspace, the port, the platform address, the key, unless named) stays as the file
// has it: start-up puts the file's values over the command line, so a value written
// without being chosen would silently replace the next start's.
json mergedSettings(const ServeConfig& config, const NamedSettings& named) {
  json settings = loadServeSettingsJson();
  for (const SavedSetting* setting : named) {
    const std::string& value = config.*setting->field;
    if (value.empty())
      settings.erase(setting->name);
    else
      settings[setting->name] = value;
  }
  return settings;
}

void handleSaveSettings(ServerContext& context, const PlatformState& platform, const IncomingRequest& req,
                        HttpReply& res) {
  const std::optional<json> parsed = jsonBodyOf(req, res);
  if (!parsed) return;
  const json& body = *parsed;

  ServeConfig config;
  NamedSettings named;
  json settings;
  std::string failure;
  {
    // Held from the change in memory to the end of the write, so concurrent saves
    // reach the file in the order they changed the settings.
    std::lock_guard<std::mutex> fileLock(serveSettingsWriteMutex());
    context.updateConfig([&](ServeConfig& current) {
      named = applySettingsBody(current, body);
      config = current;
    });
    settings = mergedSettings(config, named);
    failure = writeServeSettingsJson(settings);
  }
  if (!failure.empty()) return replyError(res, 500, failure);

  LogBuffer::instance().info("settings", "Settings saved",
                             {{"chat_billing", config.chatBilling}, {"model", config.model}});
  json shown = settings;
  shown.erase("xai_api_key");
  const std::string platformKey = platform.xaiKey();
  shown["has_xai_key"] = !resolveBillingXaiKey(config).empty();
  shown["xai_key_source"] = xaiKeySource(config, platformKey);
  replyJson(res, 200,
            json{{"chat_route", activeChatRoute(config, platformKey)},
                 {"saved", true},
                 {"settings", std::move(shown)}});
}

void handleSetWorkspace(ServerContext& context, const IncomingRequest& req, HttpReply& res) {
  const std::optional<json> parsed = jsonBodyOf(req, res);
  if (!parsed) return;
  const json& body = *parsed;
  // A body that is not an object, or a member that is not text, fails the request (500).
  const std::string requested = body.value("workspace", std::string());
  if (requested.empty()) return replyError(res, 400, "workspace path required");
  // The same check as a workspace saved in the settings file gets at start.
  const CheckedDirectory checked = checkedDirectory(requested);
  if (!checked.error.empty()) return replyError(res, 400, checked.error);
  context.updateConfig([&](ServeConfig& config) { config.workspace = checked.path; });
  replyJson(res, 200, json{{"success", true}, {"workspace", checked.path}});
}

}  // namespace

void addSettingsRoutes(RouteTable& routes, ServerContext& context, PlatformState& platform, ChatState&) {
  routes[RouteId::Settings] = [&context, &platform](const IncomingRequest& req, HttpReply& res) {
    handleSaveSettings(context, platform, req, res);
  };
  routes[RouteId::SettingsWorkspace] = [&context](const IncomingRequest& req, HttpReply& res) {
    handleSetWorkspace(context, req, res);
  };
}

}  // namespace deze
