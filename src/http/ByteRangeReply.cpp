/*
 * Turns a whole 200 reply into the byte ranges it was asked for. selectByteRanges picks the
 * ranges. The reply's held body or writer becomes a source writer. Segments are then laid end to
 * end: part heads, byte spans of the source and separators. The reply leaves with status 206, a
 * writer over those segments and bodyLength set to their summed length. A 416 reply, or the
 * untouched reply, returns earlier.
 */
#include "http/ByteRangeReply.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "http/ByteRanges.h"

namespace deze {

namespace {

// A piece of the ranged body: fixed text (a part head) or bytes of the whole body.
struct Segment {
  std::string text;
  std::uint64_t sourceFirst = 0;
  std::uint64_t sourceLength = 0;  // 0 for text
  // A segment counts as text exactly when `text` is non-empty, so every text segment built here
  // has at least one character.
  std::uint64_t length() const { return text.empty() ? sourceLength : text.size(); }
};

BodyWriter sourceOf(HttpReply& reply) {
  if (reply.bodyWriter) return std::move(reply.bodyWriter);
  // The held body moves into shared storage, so the returned writer and each copy of it read the
  // same bytes once the reply's own body is emptied.
  auto held = std::make_shared<std::string>(std::move(reply.body));
  reply.body.clear();
  return [held](std::size_t offset, std::size_t length, ReplySink& sink) {
    return sink.write(std::string_view(*held).substr(offset, length));
  };
}

// A writer over `segments`, each from its own offset of the ranged body.
BodyWriter segmentWriter(std::vector<Segment> segments, BodyWriter source) {
  return [segments = std::move(segments), source = std::move(source)](std::size_t offset, std::size_t length,
                                                                      ReplySink& sink) {
    // Segments start at offset 0 and follow one another. The segment holding `offset` serves the
    // write, but only up to its own end. With lengths 50, 100 and 2, offset 60 with length 200
    // gives within 10 and count 90 from the second segment.
    std::uint64_t start = 0;
    for (const Segment& segment : segments) {
      const std::uint64_t end = start + segment.length();
      if (offset < end) {
        const std::uint64_t within = offset - start;
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(length, end - offset));
        if (!segment.text.empty()) return sink.write(std::string_view(segment.text).substr(within, count));
        return source(static_cast<std::size_t>(segment.sourceFirst + within), count, sink);
      }
      start = end;
    }
    // An offset at or past the summed length matches no segment.
    return false;
  };
}

std::string boundaryText() {
  std::mt19937_64 generator(std::random_device{}());
  return fmt::format("range_{:016x}", generator());
}

std::string contentRange(const ByteRange& range, std::uint64_t size) {
  return fmt::format("bytes {}-{}/{}", range.first, range.last, size);
}

}  // namespace

void applyByteRanges(const IncomingRequest& request, HttpReply& reply) {
  if (reply.status != 200 || reply.eventStream || request.headers.count("Range") != 1) return;
  const std::uint64_t size = reply.bodyWriter ? reply.bodyLength : reply.body.size();
  const RangeSelection selection = selectByteRanges(request.headerValue("Range"), size);
  switch (selection.kind) {
    case RangeSelection::Kind::Whole: return;
    case RangeSelection::Kind::Unsatisfiable:
      reply.resetTo(416, isAccessControlField);
      reply.setHeader("Content-Range", fmt::format("bytes */{}", size));
      return;
    case RangeSelection::Kind::Ranges: break;
  }
  // The type is read before the multipart Content-Type replaces it, so each part head names the
  // body's own type.
  const std::string type = reply.headers.value("Content-Type");
  BodyWriter source = sourceOf(reply);
  std::vector<Segment> segments;
  if (selection.ranges.size() == 1) {
    const ByteRange& range = selection.ranges.front();
    segments.push_back({"", range.first, range.length()});
    // For 0-99 of 1000 bytes, this gives one source span of 100 bytes and the Content-Range "bytes
    // 0-99/1000".
    reply.setHeader("Content-Range", contentRange(range, size));
  } else {
    const std::string boundary = boundaryText();
    for (const ByteRange& range : selection.ranges) {
      segments.push_back({fmt::format("--{}\r\nContent-Type: {}\r\nContent-Range: {}\r\n\r\n", boundary, type,
                                      contentRange(range, size)),
                          0, 0});
      segments.push_back({"", range.first, range.length()});
      segments.push_back({"\r\n", 0, 0});
    }
    segments.push_back({fmt::format("--{}--\r\n", boundary), 0, 0});
    reply.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  std::uint64_t total = 0;
  for (const Segment& segment : segments) total += segment.length();
  reply.status = 206;
  reply.bodyLength = static_cast<std::size_t>(total);
  reply.bodyWriter = segmentWriter(std::move(segments), std::move(source));
}

}  // namespace deze
