#pragma once
// Turns the server-sent-event stream of one chat-completions answer into the
// callbacks of XAIClient::StreamCallbacks. Bytes may arrive split anywhere; the reader
// keeps the unfinished last line, the open thought and the tool calls being assembled.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent/ChatTypes.h"
#include "agent/XAIClient.h"

namespace deze {

// The longest line the reader holds while waiting for its end.
inline constexpr std::size_t kMaxStreamLineBytes = 16u * 1024u * 1024u;

class ChatStreamReader {
 public:
  explicit ChatStreamReader(XAIClient::StreamCallbacks callbacks);

  // Takes the next received bytes and handles every line they complete, in order.
  // False, with nothing more read then or later, once a line grows past
  // kMaxStreamLineBytes without its end.
  bool feed(std::string_view bytes);

  // The transfer ended cleanly: handles a last line that lacks its line end and, when
  // no "[DONE]" was read, ends the answer as "[DONE]" would (closes an open thought,
  // delivers the tool calls, calls onDone).
  void finish();

  // Whether a "[DONE]" line has been read.
  bool sawDone() const { return sawDone_; }
  // Whether any data line with a payload has been read: an answer without one is not
  // an event stream.
  bool sawEvent() const { return sawEvent_; }
  bool lineTooLong() const { return lineTooLong_; }
  // How the answer read so far ended: the last finish_reason of the first choice, and
  // whether a "[DONE]" or a finish_reason arrived.
  StreamEnd end() const { return {finishReason_, sawDone_ || !finishReason_.empty()}; }

 private:
  void handleLine(std::string_view line);
  void handlePayload(std::string_view payload);
  void handleDelta(const nlohmann::json& delta);
  void mergeToolCallDelta(const nlohmann::json& element);
  void finishAnswer();
  bool refuseLongLine();

  XAIClient::StreamCallbacks callbacks_;
  std::string buffer_;  // the unfinished last line
  std::map<std::uint64_t, ToolCall> toolCalls_;
  std::string finishReason_;
  bool inThought_ = false;
  bool sawDone_ = false;
  bool sawEvent_ = false;
  bool lineTooLong_ = false;
};

}  // namespace deze
