#pragma once
// Scripts of the fake service's chat route for tests that run the real program: one
// streamed reply per request, in the order the requests come.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/FakeXaiChat.h"

namespace deze::test {

inline nlohmann::json streamReply(const ChatStreamScript& script) { return {{"chunks", script.pieces()}}; }

// A turn that says which turn it is and asks for one tool call.
inline nlohmann::json toolTurn(int turn, const std::string& name, const nlohmann::json& args) {
  return streamReply(ChatStreamScript()
                         .content("Turn " + std::to_string(turn) + ". ")
                         .toolCall(0, "call_" + std::to_string(turn), name, args.dump())
                         .done());
}

// A final answer without tool calls.
inline nlohmann::json answer(const std::string& text) {
  return streamReply(ChatStreamScript().content(text).done());
}

inline nlohmann::json chatScript(const std::vector<nlohmann::json>& replies) {
  return {{"routes", {{{"method", "POST"}, {"path", kXaiChatPath}, {"replies", replies}}}}};
}

// The roles of a saved session's messages, in order.
inline std::vector<std::string> roles(const nlohmann::json& session) {
  std::vector<std::string> list;
  for (const auto& m : session["messages"]) list.push_back(m["role"]);
  return list;
}

}  // namespace deze::test
