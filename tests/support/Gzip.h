#pragma once
// Gzip-coded bodies for tests of decoding limits. Header-only: the test binaries that
// use it link zlib already.

#include <zlib.h>

#include <cstddef>
#include <string>

namespace deze::test {

// `bytes` zero bytes in gzip coding (about a thousandth of the size).
inline std::string gzipOfZeros(std::size_t bytes) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buffer[64 * 1024];
  for (std::size_t fed = 0; fed < bytes; fed += zeros.size()) {
    const bool last = fed + zeros.size() >= bytes;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(zeros.size());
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

}  // namespace deze::test
