#pragma once
// What the chat layer keeps for one server: the stop flags of the running text chats
// and the live token counters, whose billing rule is the chat's. Built with the
// server's routes; the server's context holds it for as long as it lives, and every
// chat worker shares it for its own run.

#include <memory>

#include "chat/ChatStopFlags.h"
#include "chat/TokenCounters.h"

namespace deze {

class ChatState : public std::enable_shared_from_this<ChatState> {
 public:
  ChatState() = default;
  ChatState(const ChatState&) = delete;
  ChatState& operator=(const ChatState&) = delete;

  ChatStopFlags& stops() { return *stops_; }
  TokenCounters& tokens() { return tokens_; }

 private:
  std::shared_ptr<ChatStopFlags> stops_ = std::make_shared<ChatStopFlags>();
  TokenCounters tokens_;
};

}  // namespace deze
