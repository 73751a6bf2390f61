#pragma once
// Separates reasoning from answer text in a stream of model text pieces, where
// reasoning arrives wrapped in "<thought>" and "</thought>". Markers may be split
// anywhere across pieces, so the tail of the text (at least one byte less than the
// marker looked for) is held back until the next piece (or the final flush) shows
// whether a marker starts there.
// Released text always ends on a whole UTF-8 character, and bytes that are not UTF-8
// are released as U+FFFD, so every released part can go into JSON.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace deze {

class ThoughtSplitter {
 public:
  struct Sink {
    std::function<void(const std::string&)> content;   // answer text outside a thought
    std::function<void(const std::string&)> thinking;  // reasoning text inside a thought
    std::function<void()> thinkingDone;                // a thought ended
  };

  // How much is held back, and whether a thought that closes with no text in it is
  // still reported as an empty reasoning piece before it ends.
  struct Limits {
    std::size_t holdOutside = 8;  // at least the length of "<thought>" less one
    std::size_t holdInside = 9;   // at least the length of "</thought>" less one
    bool reportEmptyThought = false;
  };
  // The relayed runs' stream: 10 bytes held inside a thought, empty thoughts reported.
  static Limits relayLimits();

  explicit ThoughtSplitter(Sink sink);
  ThoughtSplitter(Sink sink, Limits limits);

  // Appends a piece and releases whatever can no longer be part of a marker.
  void feed(std::string_view piece);
  // Releases everything held; inside a thought this also ends the thought.
  // With nothing held an open thought stays open.
  void flush();

  bool inThought() const { return inThought_; }
  const std::string& pending() const { return buffer_; }

 private:
  void process();
  void release(std::string_view text);

  Sink sink_;
  Limits limits_;
  bool inThought_ = false;
  std::string buffer_;
};

}  // namespace deze
