/*
 * Routes streamed model text to the content or thinking callbacks by tracking "<thought>" markers
 * in a buffer. feed appends a piece and runs process, which looks for the marker that matches the
 * current state. process sends the text before that marker to the current sink and then toggles
 * inThought_; when no marker is found it releases all but a held tail. flush releases the tail and
 * closes an open thought.
 */
#include "agent/ThoughtSplitter.h"

#include <utility>

#include "text/Utf8.h"

namespace deze {
namespace {

constexpr std::string_view kOpen = "<thought>";
constexpr std::string_view kClose = "</thought>";

}  // namespace

ThoughtSplitter::Limits ThoughtSplitter::relayLimits() {
  Limits limits;
  // Holds 10 bytes inside a thought, the full length of "</thought>", one more than the default.
  limits.holdInside = kClose.size();
  limits.reportEmptyThought = true;
  return limits;
}

ThoughtSplitter::ThoughtSplitter(Sink sink) : ThoughtSplitter(std::move(sink), Limits{}) {}

ThoughtSplitter::ThoughtSplitter(Sink sink, Limits limits) : sink_(std::move(sink)), limits_(limits) {}

void ThoughtSplitter::feed(std::string_view piece) {
  buffer_.append(piece);
  process();
}

void ThoughtSplitter::release(std::string_view text) {
  if (text.empty()) return;
  const std::string clean = sanitizeUtf8(text);
  // The sink is chosen from the state at the moment of release, so text before a marker has to be
  // released before inThought_ is toggled.
  const auto& target = inThought_ ? sink_.thinking : sink_.content;
  if (target) target(clean);
}

void ThoughtSplitter::process() {
  for (;;) {
    const std::string_view marker = inThought_ ? kClose : kOpen;
    // Shorter than the marker: everything waits, even bytes that could not start one.
    if (buffer_.size() < marker.size()) return;
    const size_t found = buffer_.find(marker);
    if (found == std::string::npos) {
      // Hold back the tail a marker could begin in, and never split a character.
      const size_t hold = inThought_ ? limits_.holdInside : limits_.holdOutside;
      if (buffer_.size() <= hold) return;
      // Example: outside a thought with 20 bytes buffered and holdOutside 8, up to 12 bytes go
      // out, fewer if byte 12 falls inside a multi-byte character.
      const size_t cut = utf8SafeLength(buffer_, buffer_.size() - hold);
      release(std::string_view(buffer_).substr(0, cut));
      buffer_.erase(0, cut);
      return;
    }
    // An empty thought is reported as "" before thinkingDone only when the limits ask for it.
    if (found == 0 && inThought_ && limits_.reportEmptyThought && sink_.thinking) sink_.thinking("");
    release(std::string_view(buffer_).substr(0, found));
    // The marker is consumed, and the loop runs again because one piece may hold several markers.
    buffer_.erase(0, found + marker.size());
    if (inThought_) {
      inThought_ = false;
      if (sink_.thinkingDone) sink_.thinkingDone();
    } else {
      inThought_ = true;
    }
  }
}

void ThoughtSplitter::flush() {
  if (buffer_.empty()) return;
  release(buffer_);
  buffer_.clear();
  if (inThought_) {
    inThought_ = false;
    if (sink_.thinkingDone) sink_.thinkingDone();
  }
}

}  // namespace deze
