#pragma once
// A request answered by the server's routes without a connection: the path a worker
// runs for an admitted request (access checks, the route, its body, its handler, byte
// ranges and compression), for route tests where a socket adds nothing. The request
// comes from the server's own user on loopback unless the test says otherwise.
// Header-only: the suites that use it link the server.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/HttpServer.h"
#include "http/RequestTarget.h"
#include "support/Eventually.h"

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

// Reads a reply's event stream as a connection sends it, one write (one chunk on the
// wire) at a time; no read waits longer than its limit.
class EventStreamReader {
 public:
  explicit EventStreamReader(const HttpReply& reply) : reply_(reply), ended_(!reply.eventStream) {}

  // The next write; none once the stream has ended, or when nothing came within `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit = kEventuallyLimit) {
    return nextBefore(std::chrono::steady_clock::now() + limit);
  }
  // Every write up to the end of the stream, which must come within `limit`
  // (ended() says whether it did).
  std::vector<std::string> rest(std::chrono::milliseconds limit = kEventuallyLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> writes;
    while (auto write = nextBefore(deadline)) writes.push_back(std::move(*write));
    return writes;
  }
  // Whether the stream ended by itself and every write has been read.
  bool ended() const { return ended_ && sink_.writes.empty(); }

 private:
  std::optional<std::string> nextBefore(std::chrono::steady_clock::time_point deadline) {
    while (sink_.writes.empty() && !ended_) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      ended_ = !reply_.eventStream(sink_);
    }
    if (sink_.writes.empty()) return std::nullopt;
    std::string write = std::move(sink_.writes.front());
    sink_.writes.pop_front();
    return write;
  }

  class WriteSink final : public ReplySink {
   public:
    bool write(std::string_view bytes) override {
      writes.emplace_back(bytes);
      return true;
    }
    bool peerHasLeft() override { return false; }
    std::deque<std::string> writes;
  };

  const HttpReply& reply_;
  WriteSink sink_;
  bool ended_;
};

// The answer's whole body, whichever of the three kinds it is (an event stream's as
// far as it came within the wait limit).
inline std::string bodyOf(const HttpReply& reply) {
  if (!reply.bodyWriter && !reply.eventStream) return reply.body;
  if (reply.eventStream) {
    std::string text;
    for (const std::string& write : EventStreamReader(reply).rest()) text += write;
    return text;
  }
  StringSink sink;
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
