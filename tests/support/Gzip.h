#pragma once
// Gzip-coded bodies for tests of decoding limits. Header-only: the test binaries that
// use it link zlib already.

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace deze::test {

// `piece` over and over until `bytes`, in gzip coding at `level`; fed a mebibyte at a
// time, so a body of gigabytes costs no more memory than its coded form.
inline std::string gzipOfRepeats(const std::string& piece, std::size_t bytes, int level = Z_BEST_SPEED) {
  z_stream stream{};
  deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string input;
  while (input.size() < std::min<std::size_t>(bytes, 1 << 20)) input += piece;
  std::string out;
  char buffer[64 * 1024];
  for (std::size_t fed = 0; fed < bytes; fed += input.size()) {
    const bool last = fed + input.size() >= bytes;
    stream.next_in = reinterpret_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return out;
}

// `bytes` zero bytes in gzip coding (about a thousandth of the size).
inline std::string gzipOfZeros(std::size_t bytes) {
  return gzipOfRepeats(std::string(1, '\0'), bytes, Z_BEST_COMPRESSION);
}

}  // namespace deze::test
