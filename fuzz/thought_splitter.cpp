// The thought splitter: what it releases must not depend on where the model's text is
// split into pieces (answer text and thinking text may come in other chunks, but joined
// they are the same, and thoughts end at the same places), and every released piece is
// valid UTF-8. The first input byte picks the limits of the chat worker or the relay.

#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "agent/ThoughtSplitter.h"
#include "text/Utf8.h"

namespace {

using deze::ThoughtSplitter;

// Released text with consecutive pieces of one kind joined; "|" marks a thought's end.
struct Released {
  std::vector<std::string> parts;

  void add(char kind, const std::string& text) {
    deze::fuzz::check(deze::isValidUtf8(text), "a released piece is not valid UTF-8", text);
    if (!parts.empty() && parts.back()[0] == kind) {
      parts.back() += text;
    } else {
      parts.push_back(std::string(1, kind) + text);
    }
  }
  std::string shown() const {
    std::string text;
    for (const std::string& part : parts) text += part + "\n";
    return text;
  }
};

Released splitInPieces(std::string_view text, const std::vector<std::size_t>& cuts,
                       const ThoughtSplitter::Limits& limits) {
  Released released;
  ThoughtSplitter::Sink sink;
  sink.content = [&](const std::string& piece) { released.add('C', piece); };
  sink.thinking = [&](const std::string& piece) { released.add('T', piece); };
  sink.thinkingDone = [&] { released.parts.push_back("|"); };
  ThoughtSplitter splitter(sink, limits);
  deze::fuzz::feedInPieces(text, cuts, [&](std::string_view piece) { splitter.feed(piece); });
  splitter.flush();
  deze::fuzz::check(splitter.pending().empty(), "text is still held after the flush");
  return released;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ThoughtSplitter::Limits limits =
      data[0] & 1 ? ThoughtSplitter::relayLimits() : ThoughtSplitter::Limits{};
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Released whole = splitInPieces(text, {}, limits);
  const auto compare = [&](const Released& pieces, const char* how) {
    if (pieces.parts != whole.parts) deze::fuzz::fail(how, whole.shown() + "---\n" + pieces.shown());
  };
  compare(splitInPieces(text, deze::fuzz::cutsFor(text), limits), "split at cut points");
  if (text.size() <= 256)
    compare(splitInPieces(text, deze::fuzz::everyByte(text.size()), limits), "fed byte by byte");
  return 0;
}
