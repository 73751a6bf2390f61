#pragma once
// Compression of the server's answers, decided here instead of in the HTTP library:
// the library would compress every text and JSON answer with brotli at its highest
// quality, which costs far more time than sending the bytes over a local link.
// Dynamic answers are gzipped at a fast level, and only when they are large enough
// for it to pay; answers that already carry a Content-Encoding (the page, compressed
// at build time) and event streams are left as they are.

#include <httplib.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace deze {

// Answers smaller than this go out as they are: a packet or two either way.
inline constexpr std::size_t kMinCompressedBodyBytes = 1400;

// Where the pre-routing step keeps the client's Accept-Encoding for the routes and the
// post-routing step; the request's own header is gone by then.
inline constexpr const char* kOfferedEncodingHeader = "X-Deze-Offered-Encoding";

// Whether an Accept-Encoding value allows `coding` (a listed coding or "*", with a
// quality above 0; names compared without case).
bool acceptsEncoding(std::string_view acceptEncoding, std::string_view coding);

// `data` as a gzip member at a fast level; empty when compression fails.
std::string gzipFast(std::string_view data);

// Pre-routing: takes the request's Accept-Encoding away from the library (so that it
// compresses nothing) and keeps it for compressAnswer.
void takeCompressionDecision(const httplib::Request& req);

// Post-routing: gzips the finished answer when the client accepted gzip, the content
// type is text or JSON (not an event stream), nothing else encoded it and it is
// large enough; sets Content-Encoding, Content-Length and Vary.
void compressAnswer(const httplib::Request& req, httplib::Response& res);

}  // namespace deze
