// The settings routes: the default model, the chat billing and the user's own xAI key
// (saved to the serve settings file), and the workspace of the running server.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/LogBuffer.h"
#include "credentials/ServeSettings.h"
#include "http/JsonReply.h"
#include "platform/ChatUpstream.h"
#include "routes/Routes.h"

namespace deze {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool isTextMember(const json& body, const char* name) {
  return body.is_object() && body.contains(name) && body[name].is_string();
}

// Applies the text members "model", "chat_billing" (only its two known values) and
// "xai_api_key" (the empty text clears the key) of the request body.
void applySettingsBody(ServeConfig& config, const json& body) {
  if (isTextMember(body, "model")) config.model = body["model"].get<std::string>();
  if (isTextMember(body, "chat_billing")) {
    const std::string billing = body["chat_billing"].get<std::string>();
    if (billing == "platform" || billing == "xai_direct") config.chatBilling = billing;
  }
  if (isTextMember(body, "xai_api_key")) config.xaiApiKey = body["xai_api_key"].get<std::string>();
}

// The file's content merged with the configuration: its other members stay; the key is
// kept unless the configuration has one or the body cleared it.
json mergedSettings(const ServeConfig& config, const json& body) {
  json settings = loadServeSettingsJson();
  settings["model"] = config.model;
  settings["workspace"] = config.workspace;
  settings["port"] = config.port;
  settings["platform_url"] = config.platformUrl;
  settings["chat_billing"] = config.chatBilling;
  if (!config.xaiApiKey.empty()) {
    settings["xai_api_key"] = config.xaiApiKey;
  } else if (isTextMember(body, "xai_api_key") && body["xai_api_key"].get<std::string>().empty()) {
    settings.erase("xai_api_key");
  }
  return settings;
}

void handleSaveSettings(ServerContext& context, const PlatformState& platform, const IncomingRequest& req,
                        HttpReply& res) {
  const json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return replyError(res, 400, "invalid JSON");

  ServeConfig config;
  json settings;
  std::string failure;
  {
    // Held from the change in memory to the end of the write, so concurrent saves
    // reach the file in the order they changed the settings.
    std::lock_guard<std::mutex> fileLock(serveSettingsWriteMutex());
    context.updateConfig([&](ServeConfig& current) {
      applySettingsBody(current, body);
      config = current;
    });
    settings = mergedSettings(config, body);
    failure = writeServeSettingsJson(settings);
  }
  if (!failure.empty()) return replyError(res, 500, failure);

  LogBuffer::instance().info("settings", "Settings saved",
                             {{"chat_billing", config.chatBilling}, {"model", config.model}});
  json shown = settings;
  shown.erase("xai_api_key");
  shown["has_xai_key"] = !resolveBillingXaiKey(config).empty();
  replyJson(res, 200,
            json{{"chat_route", activeChatRoute(config, platform.xaiKey())},
                 {"saved", true},
                 {"settings", std::move(shown)}});
}

void handleSetWorkspace(ServerContext& context, const IncomingRequest& req, HttpReply& res) {
  const json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return replyError(res, 400, "invalid JSON");
  // A body that is not an object, or a member that is not text, fails the request (500).
  const std::string requested = body.value("workspace", std::string());
  if (requested.empty()) return replyError(res, 400, "workspace path required");
  std::error_code ec;
  const fs::path canonical = fs::canonical(requested, ec);
  if (ec) return replyError(res, 400, "invalid path: " + ec.message());
  if (!fs::is_directory(canonical, ec)) return replyError(res, 400, "path is not a directory");
  context.updateConfig([&](ServeConfig& config) { config.workspace = canonical.string(); });
  replyJson(res, 200, json{{"success", true}, {"workspace", canonical.string()}});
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
