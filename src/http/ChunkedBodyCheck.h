#pragma once
// The check of a chunked request body's framing as the connection hands it out.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace deze {

// Follows a chunked body byte by byte as the library reads it and stops at the first
// byte that breaks the chunked framing (a chunk or its size line not ended by CR LF, a
// size that is not hexadecimal, bytes read past the last chunk), so that the library
// never takes a broken body for a finished one.
class ChunkedBodyCheck {
 public:
  // How many of `bytes`, from the start, keep the framing sound.
  std::size_t accept(std::string_view bytes);
  bool broken() const { return state_ == State::Broken; }
  bool finished() const { return state_ == State::Done; }

 private:
  enum class State {
    SizeStart,
    Size,
    Extension,
    SizeLineEnd,
    Data,
    DataCr,
    DataLf,
    TrailerStart,
    Trailer,
    TrailerLf,
    EndLf,
    Done,
    Broken
  };
  State step(char c);

  State state_ = State::SizeStart;
  std::uint64_t chunkLeft_ = 0;
  int sizeDigits_ = 0;
};

}  // namespace deze
