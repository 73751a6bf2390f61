#pragma once
// A request answered by the server's routes without a connection: the path a worker
// runs for an admitted request (access checks, the route, its body, its handler, byte
// ranges and compression), for route tests where a socket adds nothing. The request
// comes from the server's own user on loopback unless the test says otherwise.
// Header-only: the suites that use it link the server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/HttpServer.h"
#include "http/RequestTarget.h"

namespace deze {

struct RouteDispatchSeam {
  // The access checks and routes set up as start sets them up, without listening.
  static void setUp(HttpServer& server) { server.setupRoutes(); }
  static HttpReply dispatch(HttpServer& server, IncomingRequest& request) {
    server.setupRoutes();  // once; a started server has them already
    HttpReply reply;
    server.serveRequest(request, reply);
    return reply;
  }
};

namespace test {

// A body held in memory, read as a connection's body is.
class InMemoryBody final : public RequestBody {
 public:
  explicit InMemoryBody(std::string text) : text_(std::move(text)) {}
  bool declared() const override { return !text_.empty(); }
  std::optional<std::uint64_t> declaredLength() const override { return text_.size(); }
  BodyRead read(std::uint64_t limit, const BodyPieceSink& take) override {
    if (text_.size() > limit) return BodyRead::TooLarge;
    if (!text_.empty() && !take(text_)) return BodyRead::Stopped;
    text_.clear();
    return BodyRead::Complete;
  }

 private:
  std::string text_;
};

// `method` of `target` (path and query as sent), with `body` of `contentType`, from the
// server's own user on loopback.
inline IncomingRequest localRequest(std::string method, const std::string& target, std::string body = {},
                                    const std::string& contentType = "application/json") {
  IncomingRequest request;
  request.method = std::move(method);
  request.target = target;
  RequestTarget split = splitRequestTarget(target);
  request.path = std::move(split.path);
  request.params = std::move(split.params);
  request.headers.add("Host", "127.0.0.1");
  if (!body.empty()) request.headers.add("Content-Type", contentType);
  request.body = std::move(body);
  request.remoteAddress = "127.0.0.1";
  request.peerIsServerUser = true;
  return request;
}

// Collects what a body writer or an event stream writes.
class StringSink final : public ReplySink {
 public:
  bool write(std::string_view bytes) override {
    text.append(bytes);
    return true;
  }
  bool peerHasLeft() override { return false; }
  std::string text;
};

// The answer's whole body, whichever of the three kinds it is.
inline std::string bodyOf(const HttpReply& reply) {
  if (!reply.bodyWriter && !reply.eventStream) return reply.body;
  StringSink sink;
  if (reply.eventStream) {
    while (reply.eventStream(sink)) {
    }
    return sink.text;
  }
  while (sink.text.size() < reply.bodyLength) {
    const std::size_t before = sink.text.size();
    if (!reply.bodyWriter(before, reply.bodyLength - before, sink) || sink.text.size() == before) break;
  }
  return sink.text;
}

// Answers `request` through the server's routes; its body is read as a connection's.
inline HttpReply dispatch(HttpServer& server, IncomingRequest request) {
  InMemoryBody body(std::move(request.body));
  request.body.clear();
  request.bodySource = &body;
  return RouteDispatchSeam::dispatch(server, request);
}

}  // namespace test
}  // namespace deze
