/*
 * Writes run events to one output stream under one mutex. Model text goes through a
 * ThoughtSplitter whose sinks write content and thinking events, and the tool callbacks, usage and
 * finish write their own events. Usage reports that arrive while the splitter holds text back wait
 * in waitingUsage_ and go out once that text is released, so the events keep the order of the text
 * they follow. The first failed write is reported through the callback given at construction.
 */
#include "app/StreamJsonEmitter.h"

#include <cerrno>
#include <ostream>
#include <utility>

#include "logging/ConsoleOutput.h"
#include "text/JsonText.h"
#include "text/Utf8.h"

namespace deze {

// The splitter's sinks call emitLocked, so feed and flush may only run with mutex held, as every
// caller in this file does.
StreamJsonEmitter::StreamJsonEmitter(std::ostream& out, WriteFailed onWriteFailed)
    : out_(out),
      onWriteFailed_(std::move(onWriteFailed)),
      splitter_(ThoughtSplitter::Sink{[this](const std::string& text) {
                                        emitLocked({{"type", "content_delta"}, {"content", text}});
                                      },
                                      [this](const std::string& text) {
                                        emitLocked({{"type", "thinking_delta"}, {"content", text}});
                                      },
                                      [this] {
                                        emitLocked({{"type", "thinking_done"}});
                                      }}) {}

void StreamJsonEmitter::emitLocked(const nlohmann::json& event) {
  // Text is made valid UTF-8 before it gets here; replace is the last line of defence.
  errno = 0;
  out_ << escapeInvisibleInJson(compactJson(event)) << '\n';
  out_.flush();
  // writeFailed_ lets the callback run only once: after a first failure, say EPIPE, later failed
  // lines are dropped without another report.
  if (out_ || writeFailed_) return;
  writeFailed_ = true;
  if (onWriteFailed_) onWriteFailed_(errno);
}

void StreamJsonEmitter::flushBuffer() {
  splitter_.flush();
  emitWaitingUsage();
}

void StreamJsonEmitter::emitWaitingUsage() {
  for (const nlohmann::json& event : waitingUsage_) emitLocked(event);
  waitingUsage_.clear();
}

void StreamJsonEmitter::onText(const std::string& piece) {
  std::lock_guard<std::mutex> lock(mutex);
  splitter_.feed(piece);
  // Usage queued behind held-back text goes out as soon as the splitter holds nothing.
  if (splitter_.pending().empty()) emitWaitingUsage();
}

void StreamJsonEmitter::onToolStart(const std::string& toolCallId, const std::string& name,
                                    const std::string& arguments) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    flushBuffer();
  }
  // The arguments are parsed and sanitized with the mutex released; the lock is taken again only
  // for the write.
  nlohmann::json event = {{"type", "tool_start"},
                          {"tool_call_id", sanitizeUtf8(toolCallId)},
                          {"name", sanitizeUtf8(name)},
                          {"arguments", toolArgumentsForEvent(arguments)}};
  std::lock_guard<std::mutex> lock(mutex);
  emitLocked(event);
}

void StreamJsonEmitter::onToolEnd(const std::string& toolCallId, const std::string& name, bool success,
                                  const std::string& result) {
  std::lock_guard<std::mutex> lock(mutex);
  emitLocked({{"type", "tool_done"},
              {"tool_call_id", sanitizeUtf8(toolCallId)},
              {"name", sanitizeUtf8(name)},
              {"success", success},
              {"result", toolResultForEvent(result)}});
}

void StreamJsonEmitter::onUsage(std::uint64_t promptTokens, std::uint64_t completionTokens) {
  std::lock_guard<std::mutex> lock(mutex);
  nlohmann::json event = {{"type", "usage"}, {"prompt_tokens", promptTokens}, {"completion_tokens", completionTokens}};
  // The report ends the model's answer: text still held back for a possible marker came
  // before it and goes out first. Releasing that text here could cut a marker in two, so
  // the event waits for it instead.
  if (splitter_.pending().empty() && waitingUsage_.empty()) {
    emitLocked(event);
  } else {
    waitingUsage_.push_back(std::move(event));
  }
}

void StreamJsonEmitter::finish(nlohmann::json done) {
  std::lock_guard<std::mutex> lock(mutex);
  flushBuffer();
  // Set after the caller's fields, so any "type" the caller put in done is overwritten.
  done["type"] = "done";
  emitLocked(done);
}

nlohmann::json toolArgumentsForEvent(const std::string& arguments) {
  // The model's text, read within the bounds of all outside JSON.
  std::optional<nlohmann::json> parsed = parseJson(arguments);
  // Text that is not JSON goes out as a sanitized string, so the event line stays valid JSON.
  if (!parsed) return sanitizeUtf8(arguments);
  return std::move(*parsed);
}

std::string toolResultForEvent(const std::string& result) {
  if (result.size() <= kToolResultEventBytes) return sanitizeUtf8(result);
  // For example, a 5000-byte result becomes at most its first 4000 bytes, cut on a character
  // boundary by utf8Prefix, followed by "...".
  return sanitizeUtf8(utf8Prefix(result, kToolResultEventBytes)) + "...";
}

}  // namespace deze
