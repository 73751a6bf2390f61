#pragma once
// Byte ranges of a Range header ("bytes=0-99,200-,-50") fitted to a body of known size.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace deze {

// More ranges than this (once merged) are not answered as ranges: the body goes out whole.
inline constexpr std::size_t kMostByteRanges = 8;

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  std::uint64_t length() const { return last - first + 1; }
};

struct RangeSelection {
  enum class Kind {
    Whole,          // no usable Range: the whole body, 200
    Ranges,         // `ranges`, 206
    Unsatisfiable,  // none of them lies in the body: 416 with "bytes */size"
  };
  Kind kind = Kind::Whole;
  std::vector<ByteRange> ranges;  // sorted, merged where they overlap or touch
};

// The ranges of `header` in a body of `size` bytes. A value that is not a byte range set
// is ignored (Whole), as is a set of more than kMostByteRanges ranges once merged. A range
// past the end is cut at the end; one that starts past it is dropped. Read in one pass,
// without recursion, however long the value.
RangeSelection selectByteRanges(std::string_view header, std::uint64_t size);

}  // namespace deze
