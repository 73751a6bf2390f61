/*
 * Checks chunked framing piece by piece. accept walks the given bytes, skipping chunk data in bulk
 * by the chunk's remaining size and feeding every other byte through step's state machine. The
 * state, remaining size and digit count persist between calls, so the framing is checked however
 * the body is split across reads.
 */
#include "http/ChunkedBodyCheck.h"

#include <algorithm>

namespace deze {

namespace {

// More hexadecimal digits than this cannot be a size any body here reaches.
constexpr int kMostChunkSizeDigits = 15;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::size_t ChunkedBodyCheck::accept(std::string_view bytes) {
  std::size_t taken = 0;
  while (taken < bytes.size() && state_ != State::Broken) {
    if (state_ == State::Data) {
      // Chunk data is taken as it is, up to the chunk's size.
      const std::size_t span = static_cast<std::size_t>(
          std::min<std::uint64_t>(chunkLeft_, static_cast<std::uint64_t>(bytes.size() - taken)));
      taken += span;
      chunkLeft_ -= span;
      if (chunkLeft_ == 0) state_ = State::DataCr;
      continue;
    }
    state_ = step(bytes[taken]);
    // The breaking byte is not counted, so the returned count stops just before it.
    if (state_ != State::Broken) ++taken;
  }
  return taken;
}

ChunkedBodyCheck::State ChunkedBodyCheck::step(char c) {
  switch (state_) {
    case State::SizeStart:
    case State::Size: {
      const int digit = hexValue(c);
      if (digit >= 0) {
        // With at most 15 hex digits, chunkLeft_ stays below 2^60, so multiplying by 16 never
        // overflows.
        if (++sizeDigits_ > kMostChunkSizeDigits) return State::Broken;
        chunkLeft_ = chunkLeft_ * 16 + static_cast<std::uint64_t>(digit);
        return State::Size;
      }
      // A size line must begin with at least one hex digit.
      if (state_ == State::SizeStart) return State::Broken;
      if (c == '\r') return State::SizeLineEnd;
      // A chunk extension, after optional blanks.
      return c == ';' || c == ' ' || c == '\t' ? State::Extension : State::Broken;
    }
    case State::Extension:
      if (c == '\r') return State::SizeLineEnd;
      return c == '\n' ? State::Broken : State::Extension;
    case State::SizeLineEnd:
      if (c != '\n') return State::Broken;
      sizeDigits_ = 0;
      // A zero size marks the last chunk. The trailer section follows it, and an empty line (CR
      // LF) at the trailer's start ends the body.
      return chunkLeft_ == 0 ? State::TrailerStart : State::Data;
    case State::DataCr: return c == '\r' ? State::DataLf : State::Broken;
    case State::DataLf: return c == '\n' ? State::SizeStart : State::Broken;
    case State::TrailerStart:
      if (c == '\r') return State::EndLf;
      return c == '\n' ? State::Broken : State::Trailer;
    case State::Trailer:
      if (c == '\r') return State::TrailerLf;
      return c == '\n' ? State::Broken : State::Trailer;
    case State::TrailerLf: return c == '\n' ? State::TrailerStart : State::Broken;
    case State::EndLf: return c == '\n' ? State::Done : State::Broken;
    // Data bytes never reach step, since accept takes them in bulk, and accept's loop stops at
    // Broken.
    case State::Data:
    case State::Done:
    case State::Broken: break;
  }
  // Nothing belongs to the body after its last chunk.
  return State::Broken;
}

}  // namespace deze
