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

// The most text one answer may bring: its content and reasoning, and its tool calls'
// ids, names and arguments, together. A token is a few bytes of text, so an answer of
// max_tokens tokens stays far inside kAnswerBytesPerToken bytes a token; the bound
// lies between a floor and a ceiling, which is also the bound when max_tokens is not
// given.
inline constexpr std::size_t kAnswerBytesPerToken = 32;
inline constexpr std::size_t kMinAnswerBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{16} << 20;
// The bound for an answer of at most `maxTokens` tokens (0: not given), in whole MiB.
std::size_t answerByteBound(std::uint64_t maxTokens);

// The most tool calls one answer may ask for. A model asks for a handful per turn; an
// answer past this is a runaway, and each call would cost a tool run and a message.
inline constexpr std::size_t kMaxToolCallsPerAnswer = 256;
// What each new tool call counts against the answer's byte bound besides its text: the
// room it takes while it is assembled, so that calls without text are not free.
inline constexpr std::size_t kToolCallEntryBytes = 128;

class ChatStreamReader {
 public:
  explicit ChatStreamReader(XAIClient::StreamCallbacks callbacks, std::size_t maxAnswerBytes = kMaxAnswerBytes);

  // Takes the next received bytes and handles every line they complete, in order.
  // False, with nothing more read then or later, once the reading was refused: a line
  // grew past kMaxStreamLineBytes without its end, an event went past the bounds of
  // outside JSON (nesting, values), the answer's text went past `maxAnswerBytes`, or
  // it asked for more than kMaxToolCallsPerAnswer tool calls.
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
  // Why the reading was refused, in plain words; empty while it was not.
  const std::string& refusal() const { return refusal_; }
  // How the answer read so far ended: the last finish_reason of the first choice, and
  // whether a "[DONE]" or a finish_reason arrived.
  StreamEnd end() const { return {finishReason_, sawDone_ || !finishReason_.empty()}; }

 private:
  void handleLine(std::string_view line);
  void handlePayload(std::string_view payload);
  void handleDelta(const nlohmann::json& delta);
  void mergeToolCallDelta(const nlohmann::json& element);
  // The call being assembled at `index`, made when it is new; null once the reading is
  // refused for it (past the cap on calls or the answer's bound).
  ToolCall* toolCallAt(std::uint64_t index);
  void finishAnswer();
  bool refuseLongLine();
  void refuse(std::string reason);
  // Counts `bytes` more of the answer's text; false (the reading refused) past the bound.
  bool countAnswerBytes(std::size_t bytes);

  XAIClient::StreamCallbacks callbacks_;
  std::string buffer_;  // the unfinished last line
  std::map<std::uint64_t, ToolCall> toolCalls_;
  std::string finishReason_;
  bool inThought_ = false;
  bool sawDone_ = false;
  bool sawEvent_ = false;
  bool lineTooLong_ = false;
  std::size_t maxAnswerBytes_;
  std::size_t answerBytes_ = 0;
  std::size_t toolCallsMade_ = 0;  // over the whole answer, also those already delivered
  std::string refusal_;
};

}  // namespace deze
