/*
 * Checks that ChunkedBodyCheck takes a well-framed chunked body whole, and on a malformed one
 * takes exactly the bytes before the first bad byte and then reports itself broken. Each case is
 * fed one byte at a time, three at a time and all at once, so the framing state must carry across
 * piece boundaries.
 */
#include "http/ChunkedBodyCheck.h"

#include <gtest/gtest.h>

#include <string>

namespace deze {
namespace {

// Feeds `body` in pieces of `piece` bytes; returns how many bytes were taken in all.
std::size_t feed(ChunkedBodyCheck& check, const std::string& body, std::size_t piece) {
  std::size_t taken = 0;
  while (taken < body.size()) {
    const std::size_t got = check.accept(std::string_view(body).substr(taken, piece));
    taken += got;
    // A zero return means the next byte was refused; without this break the loop would spin
    // forever on a broken body.
    if (got == 0) break;
  }
  return taken;
}

TEST(ChunkedBodyCheckTest, TakesSoundBodiesInAnyPiecesAndStopsAtTheFirstBrokenByte) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t sound;  // bytes before the first that breaks the framing; npos: all
    bool finished;
  };
  constexpr auto kAll = std::string::npos;
  const Case cases[] = {
      {"TwoChunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", kAll, true},
      {"UpperHexAndExtension", "A;name=\"v\"\r\n0123456789\r\n0\r\n\r\n", kAll, true},
      {"Trailer", "1\r\nx\r\n0\r\nX-Sum: 1\r\n\r\n", kAll, true},
      {"NotYetEnded", "5\r\nhel", kAll, false},
      {"DataEndedByBareLf", "5\r\nhello\n0\r\n\r\n", 8, false},
      {"SizeEndedByBareLf", "5\nhello\r\n", 1, false},
      {"SizeWithSign", "+5\r\nhello\r\n", 0, false},
      {"SizeMissing", "\r\nhello\r\n", 0, false},
      {"DataLongerThanItsSize", "2\r\nhello\r\n", 5, false},
      {"ExtensionEndedByBareLf", "5;x\nhello\r\n", 3, false},
      {"TrailerEndedByBareLf", "0\r\nX: 1\n\r\n", 7, false},
      {"BytesAfterTheLastChunk", "0\r\n\r\nGET / HTTP/1.1\r\n", 5, false},
      {"SizeTooLong", "1000000000000000\r\n", 15, false},
  };
  for (const Case& c : cases) {
    // For example, "DataEndedByBareLf" expects 8: "5\r\nhello" is taken, and the bare LF after the
    // data is refused.
    const std::size_t sound = c.sound == kAll ? c.body.size() : c.sound;
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, c.body.size()}) {
      ChunkedBodyCheck check;
      EXPECT_EQ(feed(check, c.body, piece), sound) << c.name << " in pieces of " << piece;
      EXPECT_EQ(check.finished(), c.finished) << c.name << " in pieces of " << piece;
      // "NotYetEnded" is neither finished nor broken: it only waits for more bytes.
      EXPECT_EQ(check.broken(), c.sound != kAll && !c.finished) << c.name << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace deze
