#pragma once
// A reply as the routes build it: status, header fields, and one of three bodies: bytes
// held in memory, a writer that produces a known number of bytes on request (a file
// sent from disk, in ranges where asked), or an event stream sent in chunked coding
// for as long as its producer goes on.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "http/HttpHeaders.h"

namespace deze {

// The CORS fields: an answer replaced by the server's own (a failure, a refusal) keeps
// them, so that a browser still lets the page read it.
inline bool isAccessControlField(std::string_view name) { return name.starts_with("Access-Control-"); }

// Where a body writer or an event stream writes its bytes.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // False when the bytes could not be written (the client went away, a time-out).
  virtual bool write(std::string_view bytes) = 0;
  // Whether the client has gone (its connection reset or hung up); a client that only
  // closed its sending side still reads.
  virtual bool peerHasLeft() = 0;
};

// Writes `length` bytes of the body from `offset` (a piece at a time is fine: it is
// called again for the rest); false when it cannot.
using BodyWriter = std::function<bool(std::size_t offset, std::size_t length, ReplySink& sink)>;
// Called again and again while it returns true; each call writes what it has (every
// write goes out as a chunk of its own). False ends the stream: after its last event,
// or when a write failed.
using EventStream = std::function<bool(ReplySink& sink)>;

struct HttpReply {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // A body of bodyLength bytes produced by bodyWriter instead of `body`.
  BodyWriter bodyWriter;
  std::size_t bodyLength = 0;
  // A chunked event stream instead of either.
  EventStream eventStream;
  // Set by the server: the connection closes after this reply.
  bool closeConnection = false;

  void setHeader(const std::string& name, std::string value) { headers.set(name, std::move(value)); }
  void setContent(std::string content, const std::string& type) {
    body = std::move(content);
    setHeader("Content-Type", type);
  }
  void setBodyWriter(std::size_t length, const std::string& type, BodyWriter writer) {
    body.clear();
    bodyLength = length;
    bodyWriter = std::move(writer);
    setHeader("Content-Type", type);
  }
  void setEventStream(const std::string& type, EventStream stream) {
    eventStream = std::move(stream);
    setHeader("Content-Type", type);
  }
  void redirect(const std::string& location, int redirectStatus = 302) {
    status = redirectStatus;
    setHeader("Location", location);
  }
  // Back to an empty reply of `newStatus`, keeping only the fields `keep` names.
  template <typename Keep>
  void resetTo(int newStatus, Keep keep) {
    status = newStatus;
    headers.keepOnly(keep);
    body.clear();
    bodyWriter = nullptr;
    bodyLength = 0;
    eventStream = nullptr;
  }
};

}  // namespace deze
