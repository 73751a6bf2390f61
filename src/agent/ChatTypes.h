#pragma once
// Records shared by the chat client, the model catalogue and their callers.

#include <atomic>
#include <cstdint>
#include <string>

namespace deze {

// Token counts of one model response; reasoning tokens count as completion tokens.
struct Usage {
  std::uint64_t promptTokens = 0;
  std::uint64_t completionTokens = 0;
};

// How the model's answer stream ended.
struct StreamEnd {
  std::string finishReason;    // the last one the model sent; empty when it sent none
  bool endedProperly = false;  // a "[DONE]" or a finish_reason arrived before the close

  // The model stopped at its output limit, or the stream closed before the model said
  // it had finished: the text is not the whole answer.
  bool cut() const { return finishReason == "length" || !endedProperly; }
};

// Options of one chat-completions request.
struct ChatOptions {
  std::string model;            // sent as "model"
  std::uint64_t maxTokens = 0;  // sent as "max_tokens"
  bool stream = true;           // the answer is only understood as a stream
  // Read, never written, by the client: once it reads true the running request is
  // aborted. Another thread (a stop request) may set it at any time.
  const std::atomic<bool>* cancelFlag = nullptr;
};

// One chat model of the catalogue.
struct ModelConfig {
  std::string id;
  std::uint64_t contextWindow = 0;
  std::uint64_t maxOutputTokens = 0;  // used as "max_tokens" of a chat request
  bool reasoning = false;             // only listed; no behaviour depends on it
};

}  // namespace deze
