#include "http/ReplyWriter.h"

#include <fmt/format.h>

#include <algorithm>

#include "text/AsciiText.h"

namespace deze {

namespace {

// The reason phrase of a status code ("" for one not listed).
const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

bool isFramingField(std::string_view name) {
  return equalsNoCase(name, "Content-Length") || equalsNoCase(name, "Transfer-Encoding") ||
         equalsNoCase(name, "Connection") || equalsNoCase(name, "Keep-Alive");
}

// 1xx, 204 and 304 answers have no body, and 204 no length either.
bool statusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

std::string headOf(const HttpReply& reply, const std::string& framing, int versionMinor) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reasonPhrase(reply.status));
  for (const auto& [name, value] : reply.headers) {
    if (isFramingField(name)) continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += framing;
  if (reply.closeConnection) {
    head += "Connection: close\r\n";
  } else if (versionMinor == 0) {
    head += "Connection: keep-alive\r\n";  // an HTTP/1.0 client closes after the answer otherwise
  }
  head += "\r\n";
  return head;
}

// The body writer's bytes, counted: a writer must produce exactly what it announced.
class CountingSink final : public ReplySink {
 public:
  explicit CountingSink(SocketIo& io) : io_(io) {}
  bool write(std::string_view bytes) override {
    if (!io_.writeAll(bytes)) return false;
    written_ += bytes.size();
    return true;
  }
  bool peerHasLeft() override { return io_.peerHasLeft(); }
  std::size_t written() const { return written_; }

 private:
  SocketIo& io_;
  std::size_t written_ = 0;
};

// Each write as a chunk of its own, or as it is where the close of the connection ends
// the body.
class StreamSink final : public ReplySink {
 public:
  enum class Coding { Chunked, CloseDelimited };
  StreamSink(SocketIo& io, Coding coding) : io_(io), coding_(coding) {}
  bool write(std::string_view bytes) override {
    if (failed_) return false;
    if (bytes.empty()) return true;  // an empty chunk would end the body
    if (coding_ == Coding::CloseDelimited) {
      failed_ = !io_.writeAll(bytes);
      return !failed_;
    }
    std::string chunk = fmt::format("{:x}\r\n", bytes.size());
    chunk.append(bytes);
    chunk += "\r\n";
    failed_ = !io_.writeAll(chunk);
    return !failed_;
  }
  bool peerHasLeft() override { return io_.peerHasLeft(); }
  bool failed() const { return failed_; }

 private:
  SocketIo& io_;
  Coding coding_;
  bool failed_ = false;
};

bool writeEventStream(SocketIo& io, const HttpReply& reply, StreamSink::Coding coding) {
  StreamSink sink(io, coding);
  bool ended = false;
  while (!io.stopping() && !sink.failed()) {
    if (!reply.eventStream(sink)) {
      ended = true;
      break;
    }
  }
  // A stream cut off by the server's stop has no proper end: the connection closes.
  if (!ended || sink.failed()) return false;
  return coding == StreamSink::Coding::CloseDelimited || io.writeAll("0\r\n\r\n");
}

bool writeFromWriter(SocketIo& io, const HttpReply& reply) {
  CountingSink sink(io);
  while (sink.written() < reply.bodyLength) {
    const std::size_t before = sink.written();
    if (!reply.bodyWriter(before, reply.bodyLength - before, sink)) return false;
    if (sink.written() == before) return false;  // no progress: the source is gone
  }
  return sink.written() == reply.bodyLength;
}

}  // namespace

bool writeReply(SocketIo& io, const HttpReply& reply, const ReplyFraming& framing) {
  const int version = framing.versionMinor;
  if (reply.eventStream) {
    // HTTP/1.0 has no chunked coding: the stream's end is the connection's close.
    const bool chunked = version >= 1;
    if (!io.writeAll(headOf(reply, chunked ? "Transfer-Encoding: chunked\r\n" : "", version))) return false;
    return framing.body == ReplyBody::Omit ||
           writeEventStream(io, reply, chunked ? StreamSink::Coding::Chunked : StreamSink::Coding::CloseDelimited);
  }
  if (!statusHasBody(reply.status)) return io.writeAll(headOf(reply, "", version));
  const std::size_t length = reply.bodyWriter ? reply.bodyLength : reply.body.size();
  const std::string head = headOf(reply, fmt::format("Content-Length: {}\r\n", length), version);
  if (framing.body == ReplyBody::Omit) return io.writeAll(head);
  if (reply.bodyWriter) return io.writeAll(head) && writeFromWriter(io, reply);
  // Head and a small body in one write: one packet for most answers.
  if (reply.body.size() <= 16 * 1024) return io.writeAll(head + reply.body);
  return io.writeAll(head) && io.writeAll(reply.body);
}

std::string closingAnswer(int status) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                     reasonPhrase(status));
}

}  // namespace deze
