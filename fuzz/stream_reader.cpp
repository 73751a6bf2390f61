// The chat-completions stream reader: the callbacks it makes must not depend on how the
// received bytes are split into pieces (whole, at cut points drawn from the input, and
// byte by byte for short inputs), and every tool-call list comes once per answer end.

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "agent/ChatStreamReader.h"

namespace {

using deze::ChatStreamReader;
using deze::ToolCall;
using deze::Usage;
using deze::XAIClient;
using nlohmann::json;

// Every callback in arrival order; answer ends are counted apart.
struct Recorder {
  std::vector<json> events;
  std::size_t ends = 0;
  std::size_t callLists = 0;

  XAIClient::StreamCallbacks callbacks() {
    XAIClient::StreamCallbacks cb;
    cb.onContent = [this](const std::string& text) {
      deze::fuzz::check(!text.empty(), "an empty text piece was delivered");
      events.push_back({{"text", text}});
    };
    cb.onToolCalls = [this](const std::vector<ToolCall>& calls) {
      deze::fuzz::check(!calls.empty(), "an empty tool-call list was delivered");
      ++callLists;
      json list = json::array();
      for (const ToolCall& call : calls) list.push_back({call.id, call.name, call.arguments});
      events.push_back({{"calls", list}});
    };
    cb.onUsage = [this](const Usage& usage) {
      events.push_back({{"usage", {usage.promptTokens, usage.completionTokens}}});
    };
    cb.onDone = [this] {
      ++ends;
      events.push_back("done");
    };
    return cb;
  }
};

Recorder readInPieces(std::string_view stream, const std::vector<std::size_t>& cuts) {
  Recorder recorder;
  ChatStreamReader reader(recorder.callbacks());
  deze::fuzz::feedInPieces(stream, cuts, [&](std::string_view piece) { reader.feed(piece); });
  reader.finish();
  return recorder;
}

std::string shown(const std::vector<json>& events) {
  return json(events).dump(1, ' ', false, json::error_handler_t::replace);
}

void expectSameCallbacks(const Recorder& whole, const Recorder& pieces, const char* how) {
  if (whole.events != pieces.events)
    deze::fuzz::fail(how, shown(whole.events) + "\n---\n" + shown(pieces.events));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  const Recorder whole = readInPieces(stream, {});
  // At most one tool-call list per answer end: the reader empties its calls each time.
  deze::fuzz::check(whole.callLists <= whole.ends, "more tool-call lists than answer ends");
  expectSameCallbacks(whole, readInPieces(stream, deze::fuzz::cutsFor(stream)), "split at cut points");
  if (size <= 512)
    expectSameCallbacks(whole, readInPieces(stream, deze::fuzz::everyByte(size)), "fed byte by byte");
  return 0;
}
