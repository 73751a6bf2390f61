// The saved sessions of the web client: the list, one session's messages, and delete.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "files/UniqueFd.h"
#include "http/JsonReply.h"
#include "records/Records.h"
#include "routes/Routes.h"
#include "stores/SessionManager.h"
#include "stores/SessionSummary.h"

namespace deze {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void handleSessionList(HttpReply& res) {
  json sessions = json::array();
  for (const SessionSummary& session : listSessionSummaries(SessionManager::defaultSessionsDir())) {
    sessions.push_back({{"name", session.name},
                        {"size", session.size},
                        {"modified", session.modifiedSeconds},
                        {"message_count", session.messageCount}});
  }
  replyJson(res, 200, sessions);
}

void replySessionNotFound(HttpReply& res) { replyError(res, 404, "session not found"); }

void handleSessionRead(const IncomingRequest& req, HttpReply& res) {
  const std::string name = req.matches[1];
  // Checked before any file is touched: the name must be one plain path component.
  if (!SessionManager::isValidSessionName(name)) return replySessionNotFound(res);
  SessionManager store(SessionManager::defaultSessionsDir());
  if (!store.exists(name)) return replySessionNotFound(res);
  SessionData session;
  if (!store.load(name, session)) return replyJson(res, 500, json{{"error", "failed to load session"}});
  json messages = json::array();
  for (const Message& message : session.messages) {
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
  replyJson(res, 200,
            json{{"name", name},
                 {"messages", std::move(messages)},
                 {"mode", modeDisplayName(session.mode)},
                 {"prompt_tokens", session.totalPromptTokens},
                 {"completion_tokens", session.totalCompletionTokens}});
}

void handleSessionDelete(const IncomingRequest& req, HttpReply& res) {
  const std::string name = req.matches[1];
  if (!SessionManager::isValidSessionName(name)) return replySessionNotFound(res);
  // No store is opened, so a missing sessions folder is not created by a delete.
  const fs::path folder = fs::path(SessionManager::defaultSessionsDir()) / name;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return replySessionNotFound(res);
  // A session that a chat or a headless run holds stays: its run would save it again,
  // and a second chat could start beside the first. The lock is held through the
  // delete, so no run takes the session halfway.
  UniqueFd lock;
  if (SessionManager(SessionManager::defaultSessionsDir()).lock(name, lock) ==
      SessionManager::LockResult::InUse)
    return replyError(res, 409, "session " + name + " is in use");
  fs::remove_all(folder, ec);
  if (ec) return replyJson(res, 500, json{{"error", "delete failed: " + ec.message()}});
  replyJson(res, 200, json{{"deleted", true}});
}

}  // namespace

void addSessionRoutes(RouteTable& routes, ServerContext&, PlatformState&, ChatState&) {
  routes[RouteId::Sessions] = [](const IncomingRequest&, HttpReply& res) { handleSessionList(res); };
  routes[RouteId::SessionRead] = handleSessionRead;
  routes[RouteId::SessionDelete] = handleSessionDelete;
}

}  // namespace deze
