#pragma once
// A request as the routes see it: its head as parsed by the connection, the decoded
// path and query, the peer, and its body (read whole by the server before the route
// runs, or read by the route itself through readBody).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/HttpHeaders.h"

namespace deze {

// How reading a request body ended.
enum class BodyRead {
  Complete,  // to its end
  TooLarge,  // past the limit; the rest is unread
  Stopped,   // the reader's callback refused a piece
  Failed,    // cut short, broken framing, time-out
};

// Receives the body's bytes in pieces as they arrive; false stops reading.
using BodyPieceSink = std::function<bool(std::string_view piece)>;

// The body of the request being served, read from its connection.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Whether the head says a body follows (a length above 0, or chunked coding).
  virtual bool declared() const = 0;
  // The Content-Length, when the head gives one.
  virtual std::optional<std::uint64_t> declaredLength() const = 0;
  // Reads the rest of the body, handing it to `take` piece by piece; reading more than
  // `limit` bytes ends with TooLarge before the piece past it is handed on.
  virtual BodyRead read(std::uint64_t limit, const BodyPieceSink& take) = 0;
};

struct IncomingRequest {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // the request target as sent
  std::string path;    // the target's path, percent-decoded
  // The query's parameters, percent-decoded ("+" stays "+").
  std::multimap<std::string, std::string> params;
  HttpHeaders headers;
  int versionMinor = 1;  // HTTP/1.x
  // The route pattern's captures: [0] the whole path, then each group.
  std::vector<std::string> matches;
  // The whole body, for routes that the server reads it for.
  std::string body;
  // The connection's peer.
  std::string remoteAddress;
  bool peerIsServerUser = false;  // a loopback peer of the user running the server
  // For routes that read the body themselves; null otherwise.
  RequestBody* bodySource = nullptr;

  bool hasHeader(std::string_view name) const { return headers.has(name); }
  std::string headerValue(std::string_view name) const { return headers.value(name); }
  bool hasParam(const std::string& name) const { return params.count(name) > 0; }
  // The first value of query parameter `name`; "" when absent.
  std::string paramValue(const std::string& name) const {
    const auto found = params.find(name);
    return found == params.end() ? std::string() : found->second;
  }
  // Reads the body through bodySource (see RequestBody::read); Failed without one.
  BodyRead readBody(std::uint64_t limit, const BodyPieceSink& take) const {
    return bodySource ? bodySource->read(limit, take) : BodyRead::Failed;
  }
};

}  // namespace deze
