#pragma once
// The streaming chat-completions client. One code path serves xAI's
// "/v1/chat/completions" and the platform's "/platform/api/agent/chat"; the caller
// picks the endpoint and the credential, the client only picks the header that
// carries the credential.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/ChatTypes.h"
#include "agent/RunOutcome.h"
#include "records/Records.h"

namespace deze {

// What a run without a key is told: the ways to give one, as the command line offers them.
inline constexpr const char* kNoApiKeyText =
    "No API key. Set XAI_API_KEY, run: quorvexai --set-api-key <key>, or: quorvexai --set-platform-key <key>";

class XAIClient {
 public:
  // The callbacks of one streamed request. Each is optional; an empty one switches its
  // part of the reading off. All run on the thread that called chatStream.
  struct StreamCallbacks {
    // Answer text, reasoning text, and the markers "<thought>" / "</thought>" (each
    // marker a piece of its own) around the reasoning.
    std::function<void(const std::string&)> onContent;
    // The assembled tool calls, once at the end of the answer, when any arrived.
    std::function<void(const std::vector<ToolCall>&)> onToolCalls;
    // Token counts, for every payload that reports usage.
    std::function<void(const Usage&)> onUsage;
    // The answer is complete.
    std::function<void()> onDone;
  };

  XAIClient(std::string apiKey, std::string endpointUrl);

  // One streamed request; blocks until the answer ends. True when the transfer
  // completed with an HTTP status of 200 to 299 and the answer held at least one
  // event; false on any failure, with lastFailure() set: its kind, and its words (for
  // an error answer: "HTTP <status>: <message>", an HTML page reduced to its text; for
  // a body that is no event stream, its start; for an answer a proxy made up, the proxy
  // named). The answer's text and tool arguments together stay within answerByteBound
  // of the options' max_tokens, and its tool calls within kMaxToolCallsPerAnswer
  // (agent/ChatStreamReader.h); past them, or past the bounds of outside JSON in one
  // event, the answer is stopped and the call fails with that cause (TooLarge).
  // Callbacks already delivered before a failure stay delivered.
  bool chatStream(const std::vector<Message>& messages, const ChatOptions& options,
                  const std::vector<nlohmann::json>& tools, const StreamCallbacks& callbacks);
  // The same without tools: the body carries no "tools" and no "tool_choice".
  bool chatStream(const std::vector<Message>& messages, const ChatOptions& options,
                  const StreamCallbacks& callbacks);

  // Why the last chatStream failed: its kind, decided here from what the transfer, the
  // answer's status and the reader found, and its words. Cleared by every chatStream,
  // so it is no failure after a success.
  const Failure& lastFailure() const { return failure_; }
  // The words of lastFailure(); empty after a success.
  const std::string& lastError() const { return failure_.text; }

  std::string apiKey;       // sent verbatim with every request
  std::string endpointUrl;  // the full URL posted to
  // How the answer of the last chatStream ended; reset by every chatStream. A call that
  // returns true may still have read a cut answer (see StreamEnd::cut).
  StreamEnd lastEnd;

 private:
  // Records the failure (logged when `log`) and returns false, for chatStream's returns.
  bool fail(FailureKind kind, std::string text, bool log = true);

  Failure failure_;
};

// The compact JSON request body. Throws nlohmann::json::exception when a text is not
// valid UTF-8 (chatStream turns that into a failure before anything is sent).
std::string buildRequestBody(const std::vector<Message>& messages, const ChatOptions& options,
                             const std::vector<nlohmann::json>& tools);

// Whether a credential has the shape of a platform access token: exactly two dots, the
// first not at the start, at least one character between them.
bool looksLikeAccessToken(std::string_view key);

// The header line that carries the credential: "X-Agent-Key: <key>" for an agent key on
// the platform's agent chat route, else "Authorization: Bearer <key>".
std::string credentialHeader(std::string_view endpointUrl, std::string_view key);

}  // namespace deze
