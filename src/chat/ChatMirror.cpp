#include "chat/ChatMirror.h"

#include "http/ServeConfig.h"
#include "http/ServerContext.h"
#include "platform/PlatformLink.h"

namespace deze {

std::optional<ChatMirror> ChatMirror::open(WorkerTracker& workers, const std::string& session) {
  auto login = AuthManager::load();
  if (!login || !linkedAsNode(*login)) return std::nullopt;
  std::string base;
  workers.withServer([&](ServerContext& context) { base = context.configCopy().platformUrl; });
  if (base.empty()) base = kServeDefaultPlatformUrl;
  ChatMirror mirror(std::move(*login), std::move(base), session);
  mirror.platform_.syncChatSession(mirror.login_.agentKey, session, mirror.login_.nodeId);
  return mirror;
}

void ChatMirror::send(const std::string& role, const std::string& content,
                      const nlohmann::json& metadata) const {
  platform_.syncChatMessage(login_.agentKey, session_, login_.nodeId, role, content, metadata);
}

}  // namespace deze
