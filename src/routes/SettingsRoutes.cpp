// The settings routes: the default model, the chat billing and the user's own xAI key
// (saved to the serve settings file), and the workspace of the running server.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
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

// The members of the file that a save names: what the user changed in the page.
struct NamedSettings {
  bool model = false;
  bool chatBilling = false;
  bool workspace = false;
  std::optional<std::string> xaiApiKey;  // the text sent; empty clears the stored key
};

// Applies the text members "model", "chat_billing" (only its two known values) and
// "xai_api_key" (the empty text clears the key) of the request body, and tells which
// of them (and whether "workspace") the body named. The workspace itself is changed
// by its own route; a save that names it stores the one the server now uses.
NamedSettings applySettingsBody(ServeConfig& config, const json& body) {
  NamedSettings named;
  if (isTextMember(body, "model")) {
    config.model = body["model"].get<std::string>();
    named.model = true;
  }
  if (isTextMember(body, "chat_billing")) {
    const std::string billing = body["chat_billing"].get<std::string>();
    if (billing == "platform" || billing == "xai_direct") {
      config.chatBilling = billing;
      named.chatBilling = true;
    }
  }
  if (isTextMember(body, "xai_api_key")) {
    config.xaiApiKey = body["xai_api_key"].get<std::string>();
    named.xaiApiKey = config.xaiApiKey;
  }
  named.workspace = isTextMember(body, "workspace");
  return named;
}

// The file's content with the members the save named taken from the configuration.
// Every other member (the workspace, the port, the platform address, the key, unless
// named) stays as the file has it: start-up puts the file's values over the command
// line, so a value written without being chosen would silently replace the next
// start's.
json mergedSettings(const ServeConfig& config, const NamedSettings& named) {
  json settings = loadServeSettingsJson();
  if (named.model) settings["model"] = config.model;
  if (named.chatBilling) settings["chat_billing"] = config.chatBilling;
  if (named.workspace) settings["workspace"] = config.workspace;
  if (named.xaiApiKey && named.xaiApiKey->empty()) settings.erase("xai_api_key");
  else if (named.xaiApiKey) settings["xai_api_key"] = *named.xaiApiKey;
  return settings;
}

void handleSaveSettings(ServerContext& context, const PlatformState& platform, const IncomingRequest& req,
                        HttpReply& res) {
  const json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return replyError(res, 400, "invalid JSON");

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
