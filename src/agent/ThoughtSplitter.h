#pragma once
// Separates reasoning from answer text in a stream of model text pieces, where
// reasoning arrives wrapped in "<thought>" and "</thought>". Markers may be split
// anywhere across pieces, so up to one byte less than a marker is held back until the
// next piece (or the final flush) shows whether a marker starts there.
// Released text always ends on a whole UTF-8 character, and bytes that are not UTF-8
// are released as U+FFFD, so every released part can go into JSON.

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

  explicit ThoughtSplitter(Sink sink);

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
  bool inThought_ = false;
  std::string buffer_;
};

}  // namespace deze
