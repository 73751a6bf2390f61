// The read-mostly routes of the web client: server status, models, the account, the
// saved sessions and the event log. None of them calls the network, and no reply
// holds a key or a token.

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/ModelRegistry.h"
#include "core/HttpClient.h"
#include "core/LogBuffer.h"
#include "core/SessionManager.h"
#include "credentials/AuthManager.h"
#include "server/ChatRoute.h"
#include "web/SessionSummary.h"
#include "web/WebRoutes.h"

namespace deze {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The number of entries the log route returns when "limit" is missing, unreadable or outside the
// int range.
constexpr int kDefaultLogLimit = 500;

// Every route here answers through this helper, so each body is serialised JSON sent with the JSON
// content type.
void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// "api.x.ai" of "https://api.x.ai:443/v1": the host between the scheme and the port,
// path, query or fragment ("::1" of "http://[::1]:8080").
std::string hostOfUrl(const std::string& url) {
  const auto schemeEnd = url.find("://");
  std::size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  if (const auto at = url.find('@', start); at != std::string::npos && at < url.find_first_of("/?#", start))
    start = at + 1;
  // A bracketed IPv6 host is returned without its brackets. If no ']' follows, the text falls
  // through to the plain scan below.
  if (start < url.size() && url[start] == '[') {
    const auto close = url.find(']', start);
    if (close != std::string::npos) return url.substr(start + 1, close - start - 1);
  }
  // When there is no port, path, query or fragment, the rest of the string is the host. When there
  // is no "://", the scan starts at index 0.
  const auto end = url.find_first_of(":/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Reads the stored login on every call. Returns true only when a login exists and holds a
// non-empty agent key.
bool platformLinked() {
  const std::optional<AuthTokens> login = AuthManager::load();
  return login && !login->agentKey.empty();
}

void handleStatus(ServerContext& context, httplib::Response& res) {
  // Every config field in the reply is read from this one local value.
  const ServeConfig config = context.configCopy();
  const std::string platformKey = context.platformXaiKey();
  // Key material is reported only as presence booleans, never as key text. "port" comes from the
  // context and "requested_port" from the config, so the two are listed separately.
  const json body{
      {"status", "running"},
      {"model", config.model},
      {"workspace", config.workspace},
      {"session", config.session},
      {"mode", config.localMode ? "local" : "platform"},
      {"port", context.port()},
      {"requested_port", config.port},
      {"host", config.host},
      {"platform_url", config.platformUrl},
      {"local_mode", config.localMode},
      {"chat_billing", config.chatBilling},
      {"chat_route", activeChatRoute(config, platformKey)},
      {"has_xai_key", !resolveBillingXaiKey(config).empty()},
      {"has_platform_synced_key", !platformKey.empty()},
      {"platform_linked", platformLinked()},
      {"xai_host", hostOfUrl(xaiBaseUrl())},
  };
  reply(res, 200, body);
}

void handleModels(httplib::Response& res) {
  json models = json::array();
  // Chat models come first, one per registry entry, each tagged with type "chat".
  for (const ModelConfig& model : ModelRegistry::listAll()) {
    models.push_back({{"id", model.id},
                      {"contextWindow", model.contextWindow},
                      {"defaultMaxTokens", model.maxOutputTokens},
                      {"reasoning", model.reasoning},
                      {"type", "chat"}});
  }
  // The media models are fixed here rather than read from the registry. They get a zero context
  // window, zero output tokens and reasoning false, so every entry has the same keys as a chat
  // model, and "type" tells the two kinds apart.
  struct MediaModel {
    const char* id;
    const char* name;
    const char* type;
  };
  for (const MediaModel& media :
       {MediaModel{"deze-imagine-image", "Deze Imagine (Image)", "image_gen"},
        MediaModel{"deze-imagine-image-pro", "Deze Imagine Pro (Image)", "image_gen"},
        MediaModel{"deze-imagine-video", "Deze Imagine (Video)", "video_gen"}}) {
    models.push_back({{"id", media.id},
                      {"name", media.name},
                      {"contextWindow", 0},
                      {"defaultMaxTokens", 0},
                      {"reasoning", false},
                      {"type", media.type}});
  }
  reply(res, 200, models);
}

void handleAuthMe(ServerContext& context, httplib::Response& res) {
  const ServeConfig config = context.configCopy();
  // In local mode the reply always reports an authenticated "local" user with id 0, and no stored
  // login is read.
  if (config.localMode) {
    reply(res, 200,
          json{{"authenticated", true},
               {"mode", "local"},
               {"email", "local"},
               {"user_id", 0},
               {"platform_url", config.platformUrl}});
    return;
  }
  const std::optional<AuthTokens> login = AuthManager::load();
  // A missing login is not an error: the reply is 200 with authenticated set to false.
  if (!login) {
    reply(res, 200, json{{"authenticated", false}, {"mode", "platform"}});
    return;
  }
  reply(res, 200,
        json{{"authenticated", true},
             {"mode", "platform"},
             {"email", login->email},
             {"user_id", login->userId},
             {"platform_url", login->platformUrl},
             {"has_agent_key", !login->agentKey.empty()},
             {"node_id", login->nodeId}});
}

void handleSessionList(httplib::Response& res) {
  json sessions = json::array();
  // The order follows the directory listing, which listSessionSummaries does not sort; folders
  // without a session file are already left out.
  for (const SessionSummary& session : listSessionSummaries(SessionManager::defaultSessionsDir())) {
    sessions.push_back({{"name", session.name},
                        {"size", session.size},
                        {"modified", session.modifiedSeconds},
                        {"message_count", session.messageCount}});
  }
  reply(res, 200, sessions);
}

void replySessionNotFound(httplib::Response& res) { reply(res, 404, json{{"error", "session not found"}}); }

void handleSessionRead(const httplib::Request& req, httplib::Response& res) {
  // The first capture group of the route's pattern.
  const std::string name = req.matches[1];
  // Checked before any file is touched: the name must be one plain path component.
  if (!SessionManager::isValidSessionName(name)) return replySessionNotFound(res);
  SessionManager store(SessionManager::defaultSessionsDir());
  // A missing session gets 404, while one that exists but fails to load gets 500.
  if (!store.exists(name)) return replySessionNotFound(res);
  SessionData session;
  if (!store.load(name, session)) return reply(res, 500, json{{"error", "failed to load session"}});
  json messages = json::array();
  for (const Message& message : session.messages) {
    // Role and content are always sent; tool_call_id and tool_calls are added only when the
    // message has them.
    json entry = {{"role", message.role}, {"content", message.content}};
    // The page shows tool calls with their results, as the live chat did.
    if (message.toolCallId) entry["tool_call_id"] = *message.toolCallId;
    if (!message.toolCalls.empty()) {
      json calls = json::array();
      for (const ToolCall& call : message.toolCalls)
        calls.push_back({{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}});
      entry["tool_calls"] = std::move(calls);
    }
    messages.push_back(std::move(entry));
  }
  // The mode is sent as its display name, together with the session's running token totals.
  reply(res, 200,
        json{{"name", name},
             {"messages", std::move(messages)},
             {"mode", modeDisplayName(session.mode)},
             {"prompt_tokens", session.totalPromptTokens},
             {"completion_tokens", session.totalCompletionTokens}});
}

void handleSessionDelete(const httplib::Request& req, httplib::Response& res) {
  const std::string name = req.matches[1];
  if (!SessionManager::isValidSessionName(name)) return replySessionNotFound(res);
  // No store is opened, so a missing sessions folder is not created by a delete.
  const fs::path folder = fs::path(SessionManager::defaultSessionsDir()) / name;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present and gets
  // removed. If the status cannot be read, exists reports false and the reply is 404.
  if (!fs::exists(fs::symlink_status(folder, ec))) return replySessionNotFound(res);
  // remove_all deletes a symbolic link itself, not its target. The error code, not the removal
  // count, decides the reply.
  fs::remove_all(folder, ec);
  if (ec) return reply(res, 500, json{{"error", "delete failed: " + ec.message()}});
  reply(res, 200, json{{"deleted", true}});
}

// strtoll's reading (leading white space and a sign, trailing text ignored); nullopt
// when no digits were read or the value is out of range.
std::optional<long long> leadingInteger(const std::string& text) {
  // Cleared first because strtoll sets errno only on failure, so a leftover ERANGE would otherwise
  // reject a valid number. For example, "12abc" gives 12 and "abc" gives nullopt.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE) return std::nullopt;
  return value;
}

int logLimit(const httplib::Request& req) {
  if (!req.has_param("limit")) return kDefaultLogLimit;
  const std::optional<long long> value = leadingInteger(req.get_param_value("limit"));
  // A value outside the int range is treated like an unreadable one and gets the default rather
  // than being clamped, so "9999999999" gives 500. Negative values inside the range pass through
  // unchanged.
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
    return kDefaultLogLimit;
  return static_cast<int>(*value);
}

std::int64_t logSince(const httplib::Request& req) {
  if (!req.has_param("since")) return 0;
  // A missing or unreadable "since" becomes 0.
  return leadingInteger(req.get_param_value("since")).value_or(0);
}

void handleLogs(const httplib::Request& req, httplib::Response& res) {
  LogBuffer& log = LogBuffer::instance();
  // "total" is the whole buffer size and does not depend on limit or since.
  reply(res, 200, json{{"entries", log.getEntries(logLimit(req), logSince(req))}, {"total", log.size()}});
}

}  // namespace

void addStatusRoutes(RouteTable& routes, ServerContext& context) {
  // These lambdas hold the context by reference, so the context must outlive the route table.
  routes[3] = [&context](const httplib::Request&, httplib::Response& res) { handleStatus(context, res); };
  routes[4] = [](const httplib::Request&, httplib::Response& res) { handleModels(res); };
  routes[5] = [&context](const httplib::Request&, httplib::Response& res) { handleAuthMe(context, res); };
  routes[23] = [](const httplib::Request&, httplib::Response& res) { handleSessionList(res); };
  // Assigned directly because its signature already matches a handler's.
  routes[24] = handleSessionRead;
  routes[25] = handleSessionDelete;
  routes[36] = handleLogs;
  // Empties the shared log buffer for every client and confirms with {"cleared": true}.
  routes[37] = [](const httplib::Request&, httplib::Response& res) {
    LogBuffer::instance().clear();
    reply(res, 200, json{{"cleared", true}});
  };
}

}  // namespace deze
