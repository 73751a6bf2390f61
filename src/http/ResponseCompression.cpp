/*
 * Decides whether a finished in-memory answer is gzipped, and gzips it. compressAnswer filters by
 * method, body kind, size, content type and existing encoding, then checks the client's joined
 * Accept-Encoding fields with acceptsEncoding, which weighs each element's quality. gzipFast
 * compresses in one zlib call, and the result replaces the body only when it is smaller.
 */
#include "http/ResponseCompression.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "http/HeaderText.h"
#include "text/AsciiText.h"

namespace deze {

namespace {

// Level 1: most of the size gain for a small part of the time of the higher levels.
constexpr int kFastGzipLevel = 1;
constexpr int kGzipWindowBits = 15 + 16;  // 15-bit window, gzip wrapper
constexpr int kGzipMemoryLevel = 8;

// The quality of one Accept-Encoding element ("gzip;q=0.5"): 1 when none is given.
double elementQuality(std::string_view parameters) {
  for (std::size_t start = 0; start < parameters.size();) {
    const auto end = std::min(parameters.find(';', start), parameters.size());
    const std::string parameter = asciiLowered(trimmed(parameters.substr(start, end - start), kHeaderBlanks));
    // strtod reads what number it can: "q=0.5" gives 0.5, while a malformed "q=x" gives 0, which
    // counts as refused.
    if (parameter.starts_with("q=")) return std::strtod(parameter.c_str() + 2, nullptr);
    start = end + 1;
  }
  return 1.0;
}

// Text and JSON, which compress well; event streams must reach the client as written.
bool compressibleType(std::string_view contentType) {
  const std::string type = asciiLowered(trimmed(contentType.substr(0, contentType.find(';')), kHeaderBlanks));
  if (type == "text/event-stream") return false;
  return type.starts_with("text/") || type == "application/json" || type == "application/javascript" ||
         type == "application/xml" || type == "image/svg+xml";
}

}  // namespace

bool acceptsEncoding(std::string_view acceptEncoding, std::string_view coding) {
  const std::string wanted = asciiLowered(coding);
  double named = -1;
  double any = -1;
  for (std::size_t start = 0; start <= acceptEncoding.size();) {
    const auto end = std::min(acceptEncoding.find(',', start), acceptEncoding.size());
    const std::string_view element = acceptEncoding.substr(start, end - start);
    const auto semicolon = element.find(';');
    const std::string name = asciiLowered(trimmed(element.substr(0, semicolon), kHeaderBlanks));
    const double quality =
        semicolon == std::string_view::npos ? 1.0 : elementQuality(element.substr(semicolon + 1));
    if (name == wanted) named = std::max(named, quality);
    if (name == "*") any = std::max(any, quality);
    start = end + 1;
  }
  // A named entry outranks "*": "gzip;q=0, *" refuses gzip, while "*;q=0.5" alone allows it. With
  // neither present, both stay -1 and the result is false.
  return named >= 0 ? named > 0 : any > 0;
}

std::string gzipFast(std::string_view data) {
  // Bounds the input so that its size, and deflateBound's larger output size, fit the uInt counts
  // of one deflate call.
  if (data.size() > std::numeric_limits<uInt>::max() / 2) return {};
  z_stream stream{};
  if (deflateInit2(&stream, kFastGzipLevel, Z_DEFLATED, kGzipWindowBits, kGzipMemoryLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    return {};
  // Sized to deflateBound so that a single Z_FINISH call can finish the stream; total_out then
  // trims the unused tail.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Any other result leaves the output incomplete; the empty string tells compressAnswer to send
  // the body as it is.
  if (result != Z_STREAM_END) return {};
  return out;
}

std::string offeredEncodings(const IncomingRequest& request) {
  std::string offered;
  for (const std::string& value : request.headers.values("Accept-Encoding"))
    offered += (offered.empty() ? "" : ", ") + value;
  return offered;
}

void compressAnswer(const IncomingRequest& request, HttpReply& reply) {
  if (request.method == "HEAD" || reply.bodyWriter || reply.eventStream) return;
  if (reply.body.size() < kMinCompressedBodyBytes) return;
  if (!compressibleType(reply.headers.value("Content-Type"))) return;
  if (reply.headers.has("Content-Encoding") || reply.headers.has("Content-Range")) return;
  // Set before the client's check, so that caches keep the plain and gzipped answers apart even
  // when this client gets the plain one.
  reply.setHeader("Vary", "Accept-Encoding");
  if (!acceptsEncoding(offeredEncodings(request), "gzip")) return;
  std::string compressed = gzipFast(reply.body);
  // Incompressible text can grow under gzip; the original body is then kept.
  if (compressed.empty() || compressed.size() >= reply.body.size()) return;
  reply.body.swap(compressed);
  reply.setHeader("Content-Encoding", "gzip");
}

}  // namespace deze
