#pragma once
// The copy of a chat that a linked node keeps in the account's node chat history. It
// is sent after the chat's "done", so a slow platform delays nothing the user waits for;
// the whole mirror is bounded in time and gives up once the server stops.

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "credentials/AuthManager.h"
#include "http/WorkerTracker.h"
#include "net/PlatformClient.h"

namespace deze {

// How long the mirror of one chat may take, all its calls together.
inline constexpr std::chrono::seconds kChatMirrorTimeLimit{5};

class ChatMirror {
 public:
  // The mirror of `session` into the history of `login`'s account (the login stored when
  // the chat began, whatever link came since), announced to the platform; empty when
  // that login cannot speak as a node (no login, or no agent key or node id) or the
  // server is stopping. Its calls end once the server stops (WorkerTracker::stopping) or
  // kChatMirrorTimeLimit has passed since this call. Callers treat every mirror failure
  // as ignorable.
  static std::optional<ChatMirror> open(const std::shared_ptr<WorkerTracker>& workers,
                                        const std::optional<AuthTokens>& login, const std::string& session);

  // One message of the session, unless the time is up or the server stops; the result
  // is ignored like every mirror failure.
  void send(const std::string& role, const std::string& content, const nlohmann::json& metadata);

 private:
  ChatMirror(std::shared_ptr<WorkerTracker> workers, AuthTokens login, std::string baseUrl,
             std::string session);
  // Whether another call may go out, with the client's time-out set to the time left.
  bool timeLeft();

  std::shared_ptr<WorkerTracker> workers_;  // keeps the stop flag alive
  AuthTokens login_;
  PlatformClient platform_;
  std::string session_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace deze
