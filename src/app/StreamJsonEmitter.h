#pragma once
// The stream-json writer of a headless run: one compact JSON event per line on the
// output, flushed at once. Model text is split into content and thinking events.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/ThoughtSplitter.h"

namespace deze {

// At most this many bytes of a tool result go into a "tool_done" event.
inline constexpr std::size_t kToolResultEventBytes = 4000;

class StreamJsonEmitter {
 public:
  // Called once, with errno, when a line could not be written (the reader is gone).
  using WriteFailed = std::function<void(int)>;

  explicit StreamJsonEmitter(std::ostream& out, WriteFailed onWriteFailed = {});

  // Every callback below takes the writer's mutex, so event lines never interleave.
  void onText(const std::string& piece);
  void onToolStart(const std::string& toolCallId, const std::string& name, const std::string& arguments);
  void onToolEnd(const std::string& toolCallId, const std::string& name, bool success,
                 const std::string& result);
  // A usage report follows the text that came before it: while the splitter holds back
  // some of that text, the event waits until the text is released (at the latest by
  // the next tool start or by finish).
  void onUsage(std::uint64_t promptTokens, std::uint64_t completionTokens);
  // Releases held-back text, then writes the final "done" event: `done` holds how the
  // run ended (see runEndFields), "type" is added.
  void finish(nlohmann::json done);

 private:
  void emitLocked(const nlohmann::json& event);
  void flushBuffer();
  void emitWaitingUsage();

  std::mutex mutex;
  std::ostream& out_;
  WriteFailed onWriteFailed_;
  bool writeFailed_ = false;
  ThoughtSplitter splitter_;
  std::vector<nlohmann::json> waitingUsage_;  // usage events behind held-back text
};

// "arguments" of a tool_start event: the text parsed as JSON, else the text as a string.
nlohmann::json toolArgumentsForEvent(const std::string& arguments);
// "result" of a tool_done event: whole up to 4000 bytes, else its first 4000 bytes
// (ending on a whole character) and "...".
std::string toolResultForEvent(const std::string& result);

}  // namespace deze
