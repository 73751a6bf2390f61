#pragma once
// The copy of a chat that a linked node keeps in the account's node chat history.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "credentials/AuthManager.h"
#include "credentials/PlatformClient.h"
#include "http/WorkerTracker.h"

namespace deze {

class ChatMirror {
 public:
  // The mirror of `session`, announced to the platform; empty when this node is not
  // linked (no stored login with an agent key and a node id). May throw on a damaged
  // login; callers treat every mirror failure as ignorable.
  static std::optional<ChatMirror> open(WorkerTracker& workers, const std::string& session);

  // One message of the session; the result is ignored like every mirror failure.
  void send(const std::string& role, const std::string& content, const nlohmann::json& metadata) const;

 private:
  ChatMirror(AuthTokens login, std::string baseUrl, std::string session)
      : login_(std::move(login)), platform_(std::move(baseUrl)), session_(std::move(session)) {}

  AuthTokens login_;
  PlatformClient platform_;
  std::string session_;
};

}  // namespace deze
