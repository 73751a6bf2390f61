#pragma once
// Compression of the server's answers. Brotli at its highest quality costs far more time
// than sending the bytes over a local link, so dynamic answers are gzipped at a fast level, and only when they are large enough
// for it to pay; answers that already carry a Content-Encoding (the page, compressed
// at build time) and event streams are left as they are.

#include "http/HttpReply.h"
#include "http/IncomingRequest.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace deze {

// Answers smaller than this go out as they are: a packet or two either way.
inline constexpr std::size_t kMinCompressedBodyBytes = 1400;

// Whether an Accept-Encoding value allows `coding` (a listed coding or "*", with a
// quality above 0; names compared without case).
bool acceptsEncoding(std::string_view acceptEncoding, std::string_view coding);

// `data` as a gzip member at a fast level; empty when compression fails.
std::string gzipFast(std::string_view data);

// The client's Accept-Encoding, its fields joined.
std::string offeredEncodings(const IncomingRequest& request);

// Gzips a finished answer held in memory when the client accepted gzip, the content
// type is text or JSON (not an event stream), nothing else encoded it and it is
// large enough; sets Content-Encoding and Vary.
void compressAnswer(const IncomingRequest& request, HttpReply& reply);

}  // namespace deze
