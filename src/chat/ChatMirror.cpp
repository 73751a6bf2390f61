/*
 * Each mirror gets one deadline, fixed at construction, and uses the tracker's stopping flag as
 * its client's cancel flag. open announces the session and send pushes single messages; every call
 * first checks timeLeft.
 */
#include "chat/ChatMirror.h"

#include "http/ServerContext.h"
#include "platform/PlatformLink.h"

namespace deze {

ChatMirror::ChatMirror(std::shared_ptr<WorkerTracker> workers, AuthTokens login, std::string baseUrl,
                       std::string session)
    : workers_(std::move(workers)),
      login_(std::move(login)),
      platform_(std::move(baseUrl)),
      session_(std::move(session)),
      deadline_(std::chrono::steady_clock::now() + kChatMirrorTimeLimit) {
  // workers_ keeps this flag alive for as long as the client may read it.
  platform_.setCancelFlag(&workers_->stopping());
}

std::optional<ChatMirror> ChatMirror::open(const std::shared_ptr<WorkerTracker>& workers,
                                           const std::optional<AuthTokens>& login, const std::string& session) {
  if (workers->stopping()) return std::nullopt;
  if (!login || !linkedAsNode(*login)) return std::nullopt;
  std::string base;
  workers->withServer([&](ServerContext& context) { base = platformBaseUrl(context.configCopy()); });
  ChatMirror mirror(workers, *login, std::move(base), session);
  if (mirror.timeLeft())
    mirror.platform_.syncChatSession(mirror.login_.agentKey, session, mirror.login_.nodeId);
  return mirror;
}

bool ChatMirror::timeLeft() {
  if (workers_->stopping()) return false;
  // Rounded up, so 1.2 s left gives a 2 s time-out and 0.3 s gives 1 s; at or past the deadline no
  // call goes out.
  const auto left = std::chrono::ceil<std::chrono::seconds>(deadline_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  platform_.setTimeoutSeconds(static_cast<long>(left.count()));
  return true;
}

void ChatMirror::send(const std::string& role, const std::string& content, const nlohmann::json& metadata) {
  if (!timeLeft()) return;
  platform_.syncChatMessage(login_.agentKey, session_, login_.nodeId, role, content, metadata);
}

}  // namespace deze
