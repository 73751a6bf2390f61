#pragma once
// Scripts a chat-completions answer stream (server-sent events) and the model-list
// endpoints on any FakeHttpServer. The same stream serves xAI's chat path and the
// platform's agent chat path: the path is a parameter.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/FakeHttpServer.h"

namespace deze::test {

inline constexpr const char* kXaiChatPath = "/v1/chat/completions";
inline constexpr const char* kPlatformChatPath = "/platform/api/agent/chat";
inline constexpr const char* kXaiModelsPath = "/v1/models";
inline constexpr const char* kXaiLanguageModelsPath = "/v1/language-models";

// How a usage report names its counts.
enum class UsageShape {
  Completions,  // prompt_tokens, completion_tokens, reasoning_tokens beside them
  Responses,    // input_tokens, output_tokens, output_tokens_details.reasoning_tokens
};

// The events of one streamed answer, in order. Each call appends one event (one data
// line and its blank separator line).
class ChatStreamScript {
 public:
  ChatStreamScript& content(const std::string& text);
  ChatStreamScript& reasoning(const std::string& text);
  // The first delta of a tool call: index, id and name, with an optional first
  // piece of the arguments.
  ChatStreamScript& toolCall(std::uint64_t index, const std::string& id, const std::string& name,
                             const std::string& arguments = "");
  // A later delta of the call at `index`: one more piece of its arguments.
  ChatStreamScript& toolArguments(std::uint64_t index, const std::string& piece);
  ChatStreamScript& usage(std::uint64_t prompt, std::uint64_t completion, std::uint64_t reasoning = 0,
                          UsageShape shape = UsageShape::Completions);
  ChatStreamScript& usageNull();
  // Any payload as one data line.
  ChatStreamScript& payload(const nlohmann::json& payload);
  // Any line as it stands (a comment, an event name, a malformed data line).
  ChatStreamScript& line(const std::string& text);
  ChatStreamScript& done();

  // Line ends of the events appended from now on: CR LF instead of LF.
  ChatStreamScript& crlf(bool on = true);
  // The stream ends with its last line, without the line ends after it.
  ChatStreamScript& withoutFinalLineEnd();

  // The whole stream as one text.
  std::string text() const;
  // The stream as the server sends it: one piece per event (pieceSize 0) or pieces of
  // pieceSize bytes, cut anywhere.
  std::vector<std::string> pieces(std::size_t pieceSize = 0) const;

 private:
  void addData(const std::string& payloadText);

  std::vector<std::string> events_;
  bool crlf_ = false;
  bool cutFinalLineEnd_ = false;
};

struct ChatStreamDelivery {
  std::size_t pieceSize = 0;           // 0: one piece per event
  std::chrono::milliseconds delay{0};  // before the answer starts
  std::chrono::milliseconds pieceDelay{0};
  bool dropAtEnd = false;  // close the connection instead of ending the answer
};

// A streamed "text/event-stream" answer with the script.
FakeReply chatStreamReply(const ChatStreamScript& script, const ChatStreamDelivery& delivery = {});

// The standing answer of POST `path`.
void serveChatStream(FakeHttpServer& server, const std::string& path, const ChatStreamScript& script,
                     const ChatStreamDelivery& delivery = {});

// Error bodies as the services write them.
enum class ErrorShape {
  CodeAndText,    // {"code": "...", "error": "<message>"}
  NestedMessage,  // {"error": {"message": "<message>", "type": "..."}}
};
FakeReply chatErrorReply(int status, const std::string& message, ErrorShape shape = ErrorShape::CodeAndText);

// A model list in one of the shapes the model endpoints answer with.
enum class ModelListShape { Data, Models, BareArray };
nlohmann::json modelListBody(const std::vector<nlohmann::json>& models, ModelListShape shape);

// Standing answers of GET /v1/models and GET /v1/language-models.
void serveModelLists(FakeHttpServer& server, const FakeReply& models, const FakeReply& languageModels);

}  // namespace deze::test
