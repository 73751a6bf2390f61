// The one place that parses requests: Boost.Beast reads each head and body from the
// connection's socket through SocketIo, so that every read is bounded and stops with
// the server. What Beast leaves to its user is checked here: transfer codings other
// than chunked, the form of chunk extensions, every Connection field.

#include "http/HttpConnection.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/AsciiText.h"
#include "http/HeaderText.h"
#include "http/ReplyWriter.h"
#include "http/RequestTarget.h"
#include "http/SocketIo.h"

namespace deze {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using Parser = http::request_parser<http::buffer_body>;

constexpr std::size_t kBodyPieceBytes = 64 * 1024;

// The socket as Beast reads it (a synchronous read stream).
class BeastReadStream {
 public:
  explicit BeastReadStream(SocketIo& io) : io_(io) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      const net::mutable_buffer buffer = *it;
      if (buffer.size() == 0) continue;
      const ssize_t got = io_.readSome(static_cast<char*>(buffer.data()), buffer.size());
      if (got > 0) {
        ec = {};
        return static_cast<std::size_t>(got);
      }
      ec = got == 0 ? beast::error_code(net::error::eof) : beast::error_code(net::error::timed_out);
      return 0;
    }
    ec = {};
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    const std::size_t got = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return got;
  }

 private:
  SocketIo& io_;
};

std::string_view textOf(beast::string_view text) { return {text.data(), text.size()}; }

// The elements of a comma-separated field list over every field of `name`.
std::vector<std::string> listElements(const HttpHeaders& headers, std::string_view name) {
  std::vector<std::string> elements;
  for (const std::string& value : headers.values(name)) {
    std::size_t from = 0;
    while (from <= value.size()) {
      const std::size_t comma = std::min(value.find(',', from), value.size());
      elements.emplace_back(trimmed(std::string_view(value).substr(from, comma - from), kHeaderBlanks));
      from = comma + 1;
    }
  }
  return elements;
}

// 0 when the transfer codings are none or plain chunked once; else the refusal's status.
int transferCodingRefusal(const HttpHeaders& headers) {
  if (!headers.has("Transfer-Encoding")) return 0;
  const std::vector<std::string> codings = listElements(headers, "Transfer-Encoding");
  for (const std::string& coding : codings)
    if (!coding.empty() && !equalsNoCase(coding, "chunked")) return 501;
  return codings.size() == 1 && !codings.front().empty() ? 0 : 400;
}

// Whether the connection may carry another request after this one, from every
// Connection field (a "close" anywhere wins) and the version.
bool keepsAlive(const HttpHeaders& headers, int versionMinor) {
  bool close = false;
  bool keepAlive = false;
  for (const std::string& token : listElements(headers, "Connection")) {
    close = close || equalsNoCase(token, "close");
    keepAlive = keepAlive || equalsNoCase(token, "keep-alive");
  }
  if (close) return false;
  return versionMinor >= 1 || keepAlive;
}

// A request target is visible ASCII only; the parser takes bytes past ASCII too.
bool targetIsVisibleAscii(std::string_view target) {
  return std::all_of(target.begin(), target.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f;
  });
}

// A chunk extension list as RFC 9112 writes it: nothing, or ";" elements after optional
// blanks; no control bytes, no bytes past ASCII.
bool chunkExtensionsWellFormed(std::string_view extensions) {
  for (const char c : extensions) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte >= 0x7f) return false;
  }
  const std::string_view elements = trimmed(extensions, kHeaderBlanks);
  if (extensions.empty()) return true;
  return !elements.empty() && elements.front() == ';';
}

IncomingRequest requestOf(const Parser::value_type& message, const ConnectionPeer& peer) {
  IncomingRequest request;
  request.method = std::string(textOf(message.method_string()));
  request.target = std::string(textOf(message.target()));
  RequestTarget target = splitRequestTarget(request.target);
  request.path = std::move(target.path);
  request.params = std::move(target.params);
  request.versionMinor = message.version() % 10;
  for (const auto& field : message) request.headers.add(std::string(textOf(field.name_string())), std::string(textOf(field.value())));
  request.remoteAddress = peer.address;
  request.peerIsServerUser = peer.serverUser;
  return request;
}

class Connection;

// The body of the request being served, read through the connection's parser.
class ParsedBody final : public RequestBody {
 public:
  ParsedBody(Connection& connection, Parser& parser) : connection_(connection), parser_(parser) {}
  bool declared() const override {
    return parser_.chunked() || (parser_.content_length() && *parser_.content_length() > 0);
  }
  std::optional<std::uint64_t> declaredLength() const override {
    const auto length = parser_.content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
  }
  BodyRead read(std::uint64_t limit, const BodyPieceSink& take) override;
  // Whether a read of the body broke off (its framing, a time-out): the rest of the
  // connection's input can no longer be trusted.
  bool failed() const { return failed_; }

 private:
  Connection& connection_;
  Parser& parser_;
  bool continueSent_ = false;
  bool failed_ = false;
};

class Connection {
 public:
  Connection(UniqueFd fd, const ConnectionPeer& peer, const ConnectionLimits& limits, const RequestServer& serve,
             const std::atomic<bool>& stopping)
      : io_(std::move(fd), stopping, limits.writeTimeout),
        peer_(peer),
        limits_(limits),
        serve_(serve),
        stopping_(stopping),
        stream_(io_) {}

  void run(Clock::time_point accepted) {
    for (bool first = true;; first = false) {
      // The first head's time runs from the accept; a later one's from its first byte,
      // after an idle wait of at most the keep-alive time.
      const auto waitEnd = first ? accepted + limits_.headTimeout : Clock::now() + limits_.keepAliveTimeout;
      if (buffer_.size() == 0 && !io_.waitReadable(waitEnd)) return;
      const auto headEnd = first ? accepted + limits_.headTimeout : Clock::now() + limits_.headTimeout;
      io_.setReadDeadline(headEnd);
      if (!skipEmptyLine()) return;
      if (!serveOne()) return;
    }
  }

  SocketIo& io() { return io_; }
  BeastReadStream& stream() { return stream_; }
  beast::flat_buffer& buffer() { return buffer_; }
  const ConnectionLimits& limits() const { return limits_; }

 private:
  // A client may send one empty line before a request line (left over from the body
  // before it); it is not a request.
  bool skipEmptyLine() {
    beast::error_code ec;
    while (buffer_.size() < 2) {
      const auto* data = static_cast<const char*>(buffer_.data().data());
      if (buffer_.size() == 1 && data[0] != '\r') return true;
      const std::size_t got = stream_.read_some(buffer_.prepare(1024), ec);
      if (ec) return buffer_.size() > 0;  // a lone CR is left to the parser to refuse
      buffer_.commit(got);
    }
    const auto* data = static_cast<const char*>(buffer_.data().data());
    if (data[0] == '\r' && data[1] == '\n') buffer_.consume(2);
    return true;
  }

  // Reads and answers one request; false when the connection must close.
  bool serveOne() {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.maxHeadBytes, UINT32_MAX)));
    // The server applies each route's own limit, before reading (see RequestBody::read).
    // Boost 1.74 compares a length with an empty limit as larger, so "none" is no option.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    auto checkExtensions = [](std::uint64_t, beast::string_view extensions, beast::error_code& ec) {
      if (!chunkExtensionsWellFormed(textOf(extensions)))
        ec = http::error::bad_chunk_extension;
    };
    parser.on_chunk_header(checkExtensions);
    beast::error_code ec = bufferWholeHead();
    if (!ec) http::read_header(stream_, buffer_, parser, ec);
    if (ec) return answerUnreadHead(ec);

    IncomingRequest request = requestOf(parser.get(), peer_);
    HttpReply reply;
    if (!targetIsVisibleAscii(request.target)) return answerUnreadHead(http::error::bad_target);
    if (const int refusal = transferCodingRefusal(request.headers)) {
      spdlog::warn("[Server] Refused {} {} from {}: transfer coding not taken", request.method, request.path,
                   peer_.address);
      io_.writeAll(closingAnswer(refusal));
      io_.closeAfterDrain();
      return false;
    }
    ParsedBody body(*this, parser);
    request.bodySource = &body;
    try {
      serve_(request, reply);
    } catch (const std::exception& e) {
      spdlog::error("[Server] {} {} failed: {}", request.method, request.path, e.what());
      reply.resetTo(500, [](const std::string&) { return false; });
    } catch (...) {
      spdlog::error("[Server] {} {} failed", request.method, request.path);
      reply.resetTo(500, [](const std::string&) { return false; });
    }
    const bool bodyRead = parser.is_done() && !body.failed();
    reply.closeConnection = reply.closeConnection || !bodyRead || stopping_.load() ||
                            !keepsAlive(request.headers, request.versionMinor);
    const bool written =
        writeReply(io_, reply, request.method == "HEAD" ? ReplyBody::Omit : ReplyBody::Send, stopping_);
    if (!written) return false;
    if (reply.closeConnection) {
      io_.closeAfterDrain();
      return false;
    }
    return true;
  }

  // Reads until the buffer holds the whole head (up to its empty line), so that what
  // the parser would mend can be refused first: a folded field line, which one reader
  // joins to the field before and another reads as a field of its own.
  beast::error_code bufferWholeHead() {
    // Each search resumes just short of where the last one ended (by the longest
    // pattern but one byte, for a match split across two reads): a head that arrives
    // in small pieces is not searched again from its start after every piece.
    constexpr std::size_t kOverlap = std::string_view("\r\n\r\n").size() - 1;
    std::size_t scanned = 0;
    for (;;) {
      const std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      const std::string_view fresh = held.substr(scanned > kOverlap ? scanned - kOverlap : 0);
      const std::size_t end = fresh.find("\r\n\r\n");
      const std::string_view head = fresh.substr(0, end == std::string_view::npos ? fresh.size() : end + 2);
      if (head.find("\r\n ") != std::string_view::npos || head.find("\r\n\t") != std::string_view::npos)
        return http::error::bad_field;
      // A head of bare line feeds goes to the parser, which refuses it.
      if (end != std::string_view::npos || fresh.find("\n\n") != std::string_view::npos) return {};
      if (held.size() > limits_.maxHeadBytes) return http::error::header_limit;
      scanned = held.size();
      beast::error_code ec;
      const std::size_t got = stream_.read_some(buffer_.prepare(16 * 1024), ec);
      if (ec) return held.empty() ? ec : beast::error_code(http::error::partial_message);
      buffer_.commit(got);
    }
  }

  // A head that could not be read: one that ended early (the client left, the time ran
  // out) is not answered; one too large or malformed is, and the connection closes.
  bool answerUnreadHead(const beast::error_code& ec) {
    if (ec == net::error::eof || ec == net::error::timed_out || ec == http::error::partial_message ||
        ec == http::error::end_of_stream)
      return false;
    const int status = ec == http::error::header_limit ? 431 : 400;
    spdlog::warn("[Server] Refused a request head from {}: {}", peer_.address, ec.message());
    io_.writeAll(closingAnswer(status));
    io_.closeAfterDrain();
    return false;
  }

  SocketIo io_;
  ConnectionPeer peer_;
  const ConnectionLimits& limits_;
  const RequestServer& serve_;
  const std::atomic<bool>& stopping_;
  BeastReadStream stream_;
  beast::flat_buffer buffer_;
};

BodyRead ParsedBody::read(std::uint64_t limit, const BodyPieceSink& take) {
  if (parser_.is_done()) return BodyRead::Complete;
  if (failed_) return BodyRead::Failed;
  const std::optional<std::uint64_t> length = declaredLength();
  if (length && *length > limit) return BodyRead::TooLarge;
  // A client that waits to be asked for its body is asked now.
  if (!continueSent_ && parser_.get().version() >= 11 &&
      equalsNoCase(textOf(parser_.get()[http::field::expect]), "100-continue")) {
    continueSent_ = true;
    if (!connection_.io().writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return BodyRead::Failed;
  }
  std::array<char, kBodyPieceBytes> piece{};
  std::uint64_t total = 0;
  while (!parser_.is_done()) {
    auto& target = parser_.get().body();
    target.data = piece.data();
    target.size = piece.size();
    target.more = true;
    connection_.io().setReadDeadline(Clock::now() + connection_.limits().readTimeout);
    beast::error_code ec;
    http::read(connection_.stream(), connection_.buffer(), parser_, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      failed_ = true;
      return BodyRead::Failed;
    }
    const std::size_t got = piece.size() - target.size;
    total += got;
    if (total > limit) return BodyRead::TooLarge;
    if (got > 0 && !take(std::string_view(piece.data(), got))) return BodyRead::Stopped;
  }
  return BodyRead::Complete;
}

}  // namespace

void serveConnection(UniqueFd fd, const ConnectionPeer& peer, const ConnectionLimits& limits,
                     const RequestServer& serve, const std::atomic<bool>& stopping, Clock::time_point accepted) {
  try {
    Connection connection(std::move(fd), peer, limits, serve, stopping);
    connection.run(accepted);
  } catch (const std::exception& e) {
    spdlog::error("[Server] A connection from {} failed: {}", peer.address, e.what());
  } catch (...) {
    spdlog::error("[Server] A connection from {} failed", peer.address);
  }
}

}  // namespace deze
