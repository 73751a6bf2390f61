#include "agent/ChatStreamReader.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "net/HttpClient.h"
#include "text/AsciiText.h"
#include "text/JsonText.h"
#include "text/JsonValues.h"

namespace deze {
namespace {

using nlohmann::json;

constexpr std::string_view kThoughtOpen = "<thought>";
constexpr std::string_view kThoughtClose = "</thought>";
constexpr std::string_view kDataPrefix = "data:";
constexpr std::string_view kDoneMarker = "[DONE]";

// A payload whose shape cannot be read (besides what the JSON library reports itself).
struct PayloadFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "choices" with nothing in it: null, an empty array or an empty object.
bool isEmptyChoices(const json& choices) { return choices.is_null() || choices.empty(); }

// A tool-call delta element sent on its own instead of inside an array.
bool looksLikeToolCallDelta(const json& value) {
  return value.contains("index") || value.contains("id") || value.contains("function") ||
         value.contains("type");
}

// The count of `key` in `object`; a value that is no count (negative, fractional,
// beyond the range, not a number) makes the payload unreadable.
std::uint64_t countMember(const json& object, const char* key) {
  const std::optional<std::uint64_t> count = jsonCount(object.at(key));
  if (!count) throw PayloadFault(std::string("\"") + key + "\" is not a count");
  return *count;
}

std::uint64_t firstCount(const json& usage, const char* name, const char* alternative) {
  if (usage.contains(name)) return countMember(usage, name);
  if (usage.contains(alternative)) return countMember(usage, alternative);
  return 0;
}

std::uint64_t addReasoning(std::uint64_t completion, std::uint64_t reasoning) {
  if (reasoning > std::numeric_limits<std::uint64_t>::max() - completion)
    throw PayloadFault("the completion and reasoning counts together are out of range");
  return completion + reasoning;
}

Usage readUsage(const json& usage) {
  Usage counts;
  counts.promptTokens = firstCount(usage, "prompt_tokens", "input_tokens");
  counts.completionTokens = firstCount(usage, "completion_tokens", "output_tokens");
  if (usage.contains("reasoning_tokens")) {
    counts.completionTokens = addReasoning(counts.completionTokens, countMember(usage, "reasoning_tokens"));
  } else {
    const auto details = usage.find("output_tokens_details");
    if (details != usage.end() && details->is_object() && details->contains("reasoning_tokens")) {
      counts.completionTokens =
          addReasoning(counts.completionTokens, countMember(*details, "reasoning_tokens"));
    }
  }
  return counts;
}

}  // namespace

std::size_t answerByteBound(std::uint64_t maxTokens) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (maxTokens == 0 || maxTokens > kMaxAnswerBytes / kAnswerBytesPerToken) return kMaxAnswerBytes;
  const std::size_t wanted = static_cast<std::size_t>(maxTokens) * kAnswerBytesPerToken;
  return std::clamp((wanted + kMiB - 1) / kMiB * kMiB, kMinAnswerBytes, kMaxAnswerBytes);
}

ChatStreamReader::ChatStreamReader(XAIClient::StreamCallbacks callbacks, std::size_t maxAnswerBytes)
    : callbacks_(std::move(callbacks)), maxAnswerBytes_(maxAnswerBytes) {}

void ChatStreamReader::refuse(std::string reason) {
  if (refusal_.empty()) refusal_ = std::move(reason);
  buffer_.clear();
  buffer_.shrink_to_fit();
  toolCalls_.clear();
}

bool ChatStreamReader::countAnswerBytes(std::size_t bytes) {
  if (bytes <= maxAnswerBytes_ - answerBytes_) {
    answerBytes_ += bytes;
    return true;
  }
  refuse("The model service's answer went on past " + byteSizeText(maxAnswerBytes_) +
         " of text and tool arguments, more than the answer's token bound allows; it was stopped");
  return false;
}

bool ChatStreamReader::feed(std::string_view bytes) {
  if (!refusal_.empty()) return false;
  // A line split over pieces is completed in the buffer first; whole lines of the piece
  // are read in place, and only the unfinished tail is copied.
  if (!buffer_.empty()) {
    const void* newline = std::memchr(bytes.data(), '\n', bytes.size());
    if (!newline) {
      if (buffer_.size() + bytes.size() > kMaxStreamLineBytes) return refuseLongLine();
      buffer_.append(bytes);
      return true;
    }
    const auto length = static_cast<std::size_t>(static_cast<const char*>(newline) - bytes.data());
    if (buffer_.size() + length > kMaxStreamLineBytes) return refuseLongLine();
    buffer_.append(bytes.substr(0, length));
    const std::string line = std::move(buffer_);
    buffer_.clear();
    handleLine(line);
    if (!refusal_.empty()) return false;
    bytes.remove_prefix(length + 1);
  }
  while (!bytes.empty()) {
    const void* newline = std::memchr(bytes.data(), '\n', bytes.size());
    if (!newline) {
      if (bytes.size() > kMaxStreamLineBytes) return refuseLongLine();
      buffer_.assign(bytes);
      return true;
    }
    const auto length = static_cast<std::size_t>(static_cast<const char*>(newline) - bytes.data());
    if (length > kMaxStreamLineBytes) return refuseLongLine();
    handleLine(bytes.substr(0, length));
    if (!refusal_.empty()) return false;
    bytes.remove_prefix(length + 1);
  }
  return true;
}

bool ChatStreamReader::refuseLongLine() {
  lineTooLong_ = true;
  refuse("The model service sent a line longer than " + byteSizeText(kMaxStreamLineBytes) +
         "; the answer was stopped");
  return false;
}

void ChatStreamReader::finish() {
  if (!refusal_.empty()) return;
  if (!buffer_.empty()) {
    const std::string line = std::move(buffer_);
    buffer_.clear();
    handleLine(line);
    if (!refusal_.empty()) return;
  }
  // A server that closes the stream cleanly without its end marker still ended the
  // answer: its tool calls and the closing marker are not dropped. An answer without
  // any event is no answer, and is not ended as one.
  if (!sawDone_ && sawEvent_) {
    finishAnswer();
    if (callbacks_.onDone) callbacks_.onDone();
  }
}

void ChatStreamReader::handleLine(std::string_view rawLine) {
  // Without the blanks around it, so CR LF line ends and indented lines read like plain ones.
  const std::string_view line = trimmed(rawLine);
  if (line.size() <= kDataPrefix.size() || line.substr(0, kDataPrefix.size()) != kDataPrefix) return;
  const std::string_view payload = trimmed(line.substr(kDataPrefix.size()));
  if (payload.empty()) return;
  sawEvent_ = true;
  if (payload == kDoneMarker) {
    sawDone_ = true;
    finishAnswer();
    if (callbacks_.onDone) callbacks_.onDone();
    return;
  }
  handlePayload(payload);
}

void ChatStreamReader::handlePayload(std::string_view payload) {
  // Malformed payloads are skipped one by one: whatever a payload delivered before its
  // fault stays delivered, and the next line is read normally. Exceptions thrown by the
  // caller's callbacks are not caught here: they end the transfer.
  auto parsed = parseBoundedJson(payload);
  if (const auto* failure = std::get_if<JsonFailure>(&parsed)) {
    // Text that is no JSON is skipped like any other malformed payload; one past the
    // bounds is no event of a chat answer, and the rest of such a stream is not read.
    if (failure->refusal == JsonRefusal::Invalid) {
      spdlog::debug("XAIClient: JSON parse error in SSE chunk: {}", failure->reason);
    } else {
      refuse("The model service sent an event " + failure->reason + "; the answer was stopped");
    }
    return;
  }
  try {
    const json& root = std::get<json>(parsed);
    if (!root.is_object()) return;

    const auto choices = root.find("choices");
    if (choices != root.end() && !isEmptyChoices(*choices)) {
      if (!choices->is_array()) throw PayloadFault("\"choices\" is not an array");
      const json& first = choices->front();
      if (first.is_object()) {
        const auto delta = first.find("delta");
        if (delta != first.end() && delta->is_object()) handleDelta(*delta);
        // Only a named reason counts: the chunks before the last carry null.
        const auto reason = first.find("finish_reason");
        if (reason != first.end() && reason->is_string() && !reason->get_ref<const std::string&>().empty())
          finishReason_ = reason->get<std::string>();
      }
    }

    const auto usage = root.find("usage");
    // A null (or otherwise shapeless) usage carries no counts: it is not a report of zeros.
    if (usage != root.end() && usage->is_object() && callbacks_.onUsage)
      callbacks_.onUsage(readUsage(*usage));
  } catch (const nlohmann::json::exception& e) {
    spdlog::debug("XAIClient: JSON parse error in SSE chunk: {}", e.what());
  } catch (const PayloadFault& e) {
    spdlog::debug("XAIClient: JSON parse error in SSE chunk: {}", e.what());
  }
}

void ChatStreamReader::handleDelta(const nlohmann::json& delta) {
  const auto reasoning = delta.find("reasoning_content");
  if (reasoning != delta.end() && reasoning->is_string() && callbacks_.onContent) {
    const auto& text = reasoning->get_ref<const std::string&>();
    if (!countAnswerBytes(text.size())) return;
    if (!text.empty()) {
      if (!inThought_) {
        inThought_ = true;
        callbacks_.onContent(std::string(kThoughtOpen));
      }
      callbacks_.onContent(text);
    }
  }

  const auto content = delta.find("content");
  if (content != delta.end() && content->is_string()) {
    const auto& text = content->get_ref<const std::string&>();
    if (!countAnswerBytes(text.size())) return;
    if (!text.empty()) {
      if (inThought_) {
        inThought_ = false;
        if (callbacks_.onContent) callbacks_.onContent(std::string(kThoughtClose));
      }
      if (callbacks_.onContent) callbacks_.onContent(text);
    }
  }

  const auto calls = delta.find("tool_calls");
  if (calls == delta.end() || !callbacks_.onToolCalls || calls->is_null()) return;
  if (calls->is_array() || (calls->is_object() && !looksLikeToolCallDelta(*calls))) {
    for (const auto& element : *calls) {
      mergeToolCallDelta(element);
      if (!refusal_.empty()) return;
    }
  } else {
    mergeToolCallDelta(*calls);
  }
}

void ChatStreamReader::mergeToolCallDelta(const nlohmann::json& element) {
  std::uint64_t index = 0;
  if (element.is_object() && element.contains("index")) index = countMember(element, "index");
  ToolCall* entry = toolCallAt(index);
  if (!entry || !element.is_object()) return;
  ToolCall& call = *entry;
  const auto id = element.find("id");
  if (id != element.end()) {
    call.id = id->get<std::string>();
    if (!countAnswerBytes(call.id.size())) return;
  }
  const auto function = element.find("function");
  if (function == element.end() || !function->is_object()) return;
  const auto name = function->find("name");
  if (name != function->end()) {
    const auto& text = name->get_ref<const std::string&>();
    if (!countAnswerBytes(text.size())) return;
    if (!text.empty()) call.name = text;
  }
  const auto arguments = function->find("arguments");
  if (arguments != function->end()) {
    const auto& text = arguments->get_ref<const std::string&>();
    if (!countAnswerBytes(text.size())) return;
    call.arguments += text;
  }
}

ToolCall* ChatStreamReader::toolCallAt(std::uint64_t index) {
  const auto found = toolCalls_.find(index);
  if (found != toolCalls_.end()) return &found->second;
  if (toolCallsMade_ >= kMaxToolCallsPerAnswer) {
    refuse("The model service's answer asked for more than " + std::to_string(kMaxToolCallsPerAnswer) +
           " tool calls; it was stopped");
    return nullptr;
  }
  if (!countAnswerBytes(kToolCallEntryBytes)) return nullptr;
  ++toolCallsMade_;
  return &toolCalls_[index];
}

void ChatStreamReader::finishAnswer() {
  if (inThought_ && callbacks_.onContent) {
    inThought_ = false;
    callbacks_.onContent(std::string(kThoughtClose));
  }
  if (!callbacks_.onToolCalls || toolCalls_.empty()) return;
  // Every index that arrived is delivered, in index order, gaps included; the map is
  // emptied so a later end marker does not deliver the same calls twice.
  std::vector<ToolCall> calls;
  calls.reserve(toolCalls_.size());
  for (auto& entry : toolCalls_) calls.push_back(std::move(entry.second));
  toolCalls_.clear();
  callbacks_.onToolCalls(calls);
}

}  // namespace deze
