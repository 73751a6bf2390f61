#pragma once
// How a request's head says where its body ends, judged from the head's bytes as they
// arrived, before the HTTP library reads the body. A head that two readers could frame
// two ways (a length and a coding, two different lengths, a length that is not plain
// digits, a coding other than chunked, a line ended by a bare LF, a folded line) is
// refused: wherever the library took the body to end, the bytes after that would be
// read as the next request on the connection.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/HttplibFwd.h"

namespace deze {

struct BodyFraming {
  enum class Kind { None, Length, Chunked, Refused };
  Kind kind = Kind::None;
  std::uint64_t length = 0;  // Kind::Length
  int status = 0;            // Kind::Refused: 400, or 501 for a transfer coding not supported
  std::string reason;        // Kind::Refused, for the answer
  bool refused() const { return kind == Kind::Refused; }
};

// The framing of the head `rawHead` (request line, header lines and the empty line).
BodyFraming bodyFramingOf(std::string_view rawHead);

// Whether the library's reading of the head (its header map) frames the body as
// `framing` does; false when the two differ, so that the request is refused.
bool libraryAgreesOnFraming(const BodyFraming& framing, const httplib::Request& req);

}  // namespace deze
