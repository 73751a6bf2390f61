// The one place that parses requests: Boost.Beast parses each head on the loop and, on a
// worker, reads each body through SocketIo, so that every read is bounded and stops with
// the server. What Beast leaves to its user is refused by the rules of WireRules.h,
// applied here to the head, the chunk headers and the trailer, with the Host an HTTP/1.1
// request must carry.

#include "http/ConnectionSession.h"

#include <fmt/format.h>
#include <malloc.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/ConnectionLoop.h"
#include "http/ElasticThreadPool.h"
#include "http/HeaderText.h"
#include "http/ReplyWriter.h"
#include "http/RequestTarget.h"
#include "http/ServerStop.h"
#include "http/SocketIo.h"
#include "http/WireRules.h"
#include "text/AsciiText.h"

namespace deze {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Parser = http::request_parser<http::buffer_body>;

constexpr std::size_t kBodyPieceBytes = 64 * 1024;
constexpr std::size_t kHeadReadBytes = 16 * 1024;
// A connection closed with input unread (a refusal, a body no route read) lets its
// client go on sending this long (and this much), so that it reads the answer instead
// of a reset.
constexpr std::chrono::milliseconds kDrainTime{500};
constexpr std::size_t kDrainBytes = 1024 * 1024;
// A burst of this many connections open at once is given its memory back once the
// connections open fall to this fraction of them.
constexpr std::size_t kBurstConnections = 1000;
constexpr std::size_t kBurstOverFraction = 8;

// The socket as Beast reads it on a worker (a synchronous read stream).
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

std::string_view bufferedText(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Whether the trailer after the last chunk holds a folded line. The parser calls the
// chunk header callback of the last chunk only once the whole trailer is buffered, with
// the extensions as a view into the buffer it parses (the connection's flat buffer): the
// trailer begins on the line after them.
bool trailerIsFolded(beast::string_view extensions, const beast::flat_buffer& buffer) {
  const std::string_view held = bufferedText(buffer);
  const auto begin = reinterpret_cast<std::uintptr_t>(held.data());
  const auto after = reinterpret_cast<std::uintptr_t>(extensions.data() + extensions.size());
  if (after < begin || after > begin + held.size()) return false;
  const std::string_view rest = held.substr(after - begin);
  return rest.starts_with("\r\n") && foldsBeforeEmptyLine(rest);
}

}  // namespace

namespace {

// The body of the request being served, read on its worker through the connection's
// parser and buffer.
class ParsedBody final : public RequestBody {
 public:
  ParsedBody(SocketIo& io, beast::flat_buffer& buffer, Parser& parser, std::chrono::milliseconds readTimeout)
      : io_(io), stream_(io), buffer_(buffer), parser_(parser), readTimeout_(readTimeout) {}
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
  SocketIo& io_;
  BeastReadStream stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  std::chrono::milliseconds readTimeout_;
  bool continueSent_ = false;
  bool failed_ = false;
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
    if (!io_.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return BodyRead::Failed;
  }
  std::array<char, kBodyPieceBytes> piece{};
  std::uint64_t total = 0;
  while (!parser_.is_done()) {
    auto& target = parser_.get().body();
    target.data = piece.data();
    target.size = piece.size();
    target.more = true;
    io_.setReadDeadline(Clock::now() + readTimeout_);
    beast::error_code ec;
    http::read(stream_, buffer_, parser_, ec);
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

// How far a buffered head has come.
enum class HeadState { NeedMore, Complete, Refused };

IncomingRequest requestOf(const Parser::value_type& message, const AdmittedPeer& peer, RequestTarget& target) {
  IncomingRequest request;
  request.method = std::string(textOf(message.method_string()));
  request.target = std::string(textOf(message.target()));
  target = splitRequestTarget(request.target);
  request.path = std::move(target.path);
  request.params = std::move(target.params);
  request.versionMinor = message.version() % 10;
  for (const auto& field : message)
    request.headers.add(std::string(textOf(field.name_string())), std::string(textOf(field.value())));
  request.remoteAddress = peer.address;
  request.peerIsServerUser = peer.serverUser;
  return request;
}

}  // namespace

namespace {

// How a worker hands a connection back.
enum class AfterReply { KeepOpen, Close, DrainAndClose };

// One connection, in the manner of Beast's asynchronous server: a session that owns its
// tcp_stream, whose expiry bounds each wait (head, refusal, drain), on the strand the
// hand-over gave it. Every path ends in close().
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(SessionShared& shared, tcp::socket socket, AdmittedPeer peer)
      : shared_(shared),
        limits_(shared.services.limits),
        stream_(std::move(socket)),
        // Room for the largest head and one read past it, so that a head cannot make
        // the buffer grow beyond that.
        buffer_(limits_.maxHeadBytes + kHeadReadBytes),
        peer_(std::move(peer)) {}
  ~Session() { shared_.open.ended(this); }

  // The first head's time runs from the accept. On the session's strand.
  void start(Clock::time_point accepted) {
    std::weak_ptr<Session> weak = weak_from_this();
    shared_.open.started(this, [weak] {
      if (auto self = weak.lock()) net::post(self->stream_.get_executor(), [self] { self->closeUnlessServing(); });
    });
    awaitHead(accepted + limits_.headTimeout);
  }

 private:
  bool stopping() const { return shared_.services.stop.raised(); }
  bool foreign() const { return !peer_.serverUser; }

  // A place among the foreign heads pending, for the head awaited now. A full pool gives
  // it all the same (see PendingHeads): false only when the limit leaves no place at all.
  bool takePendingPlace() {
    std::weak_ptr<Session> weak = weak_from_this();
    const PendingHeads::Ticket ticket =
        shared_.foreignPendingHeads.take(peer_.key, limits_.maxForeignPendingHeads, [weak] {
          if (auto self = weak.lock()) net::post(self->stream_.get_executor(), [self] { self->onDisplaced(); });
        });
    if (ticket == 0) return false;
    pending_.emplace(shared_.foreignPendingHeads, ticket);
    return true;
  }

  // On the strand, after a newer head took this connection's place: a head still being
  // read without its place ends here; one completed meanwhile (its place given back, or
  // a later head's place taken since) goes on.
  void onDisplaced() {
    if (serving_ || !pending_ || shared_.foreignPendingHeads.holds(pending_->ticket())) return;
    shared_.displacedHeads.warn(fmt::format("Closed a pending head of {} ({}): its place went to a newer connection",
                                            peer_.address, peer_.key));
    close();
  }

  // Waits for the next head: the first within the head time from the accept, a later one
  // within the head time from its first byte after an idle wait of the keep-alive time.
  void awaitHead(Clock::time_point deadline) {
    if (stopping()) return close();
    if (foreign() && !pending_ && !takePendingPlace()) return close();
    parser_.reset();
    request_.reset();
    scanned_ = 0;
    lineEnds_ = 0;
    leadingLineChecked_ = false;
    idle_ = buffer_.size() == 0;
    if (idle_) buffer_.shrink_to_fit();  // an idle connection holds no head's room
    // A later head already begun (pipelined behind the last request) has the head time.
    stream_.expires_at(idle_ || first_ ? deadline : Clock::now() + limits_.headTimeout);
    if (idle_) return readMore();
    continueHead();
  }

  void readMore() {
    const std::size_t room = std::min(kHeadReadBytes, buffer_.max_size() - buffer_.size());
    stream_.async_read_some(buffer_.prepare(room),
                            [self = shared_from_this()](const beast::error_code& ec, std::size_t got) {
                              self->onRead(ec, got);
                            });
  }

  void onRead(const beast::error_code& ec, std::size_t got) {
    // The client left, or the time ran out: a head that ended early is not answered.
    if (ec || got == 0 || stopping()) return close(ec);
    buffer_.commit(got);
    // A later head's time runs from its first byte; the first's still from the accept.
    if (idle_ && !first_) stream_.expires_after(limits_.headTimeout);
    idle_ = false;
    continueHead();
  }

  void continueHead() {
    beast::error_code ec;
    switch (scanHead(ec)) {
      case HeadState::NeedMore: return readMore();
      case HeadState::Refused: return refuseHead(ec);
      case HeadState::Complete: break;
    }
    stream_.expires_never();
    pending_.reset();
    parseHead();
  }

  // Whether the buffer holds the whole head (up to its empty line), so that what the
  // parser would mend can be refused first: a folded field line.
  HeadState scanHead(beast::error_code& ec) {
    // A client may send one empty line before a request line (left over from the body
    // before it); it is not a request. A lone CR is left to the parser to refuse.
    if (!leadingLineChecked_) {
      const std::string_view held = bufferedText(buffer_);
      if (held.empty() || held == "\r") return HeadState::NeedMore;
      if (held.starts_with("\r\n")) buffer_.consume(2);
      leadingLineChecked_ = true;
    }
    // Each search resumes just short of where the last one ended (by the longest
    // pattern but one byte, for a match split across two reads): a head that arrives
    // in small pieces is not searched again from its start after every piece.
    constexpr std::size_t kOverlap = std::string_view("\r\n\r\n").size() - 1;
    const std::string_view held = bufferedText(buffer_);
    const std::size_t freshFrom = scanned_ > kOverlap ? scanned_ - kOverlap : 0;
    const std::string_view fresh = held.substr(freshFrom);
    if (foldsBeforeEmptyLine(fresh)) {
      ec = http::error::bad_field;
      return HeadState::Refused;
    }
    // A head of bare line feeds goes to the parser, which refuses it.
    std::size_t end = fresh.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      end += 4;
    } else if ((end = fresh.find("\n\n")) != std::string_view::npos) {
      end += 2;
    }
    const std::size_t headEnd = end == std::string_view::npos ? held.size() : freshFrom + end;
    // Each field costs the parser and the request more than its bytes: a head of many
    // short lines is refused before it is parsed. Its lines: the request line, the
    // fields and the empty line.
    if (headEnd > scanned_) lineEnds_ += static_cast<std::size_t>(std::count(held.begin() + scanned_, held.begin() + headEnd, '\n'));
    if (lineEnds_ > limits_.maxHeaderFields + 2) {
      ec = http::error::header_limit;
      return HeadState::Refused;
    }
    if (end != std::string_view::npos) return HeadState::Complete;
    if (held.size() > limits_.maxHeadBytes) {
      ec = http::error::header_limit;
      return HeadState::Refused;
    }
    scanned_ = held.size();
    return HeadState::NeedMore;
  }

  void parseHead() {
    parser_ = std::make_unique<Parser>();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.maxHeadBytes, UINT32_MAX)));
    // The server applies each route's own limit, before reading (see RequestBody::read).
    // Boost 1.74 compares a length with an empty limit as larger, so "none" is no option.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->on_chunk_header(checkChunkHeader_);
    beast::error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (!ec && !parser_->is_header_done()) ec = http::error::bad_field;  // the scan saw its end
    if (ec) return refuseHead(ec);

    RequestTarget target;
    request_ = requestOf(parser_->get(), peer_, target);
    if (!targetIsVisibleAscii(request_->target)) return refuseHead(http::error::bad_target);
    if (target.form == TargetForm::Invalid || (target.form == TargetForm::Asterisk && request_->method != "OPTIONS")) {
      shared_.targetRefusals.warn(
          fmt::format("Refused a request from {}: its target is neither a path nor an absolute URL", peer_.address));
      return refuse(400);
    }
    if (const int refusal = transferCodingRefusal(request_->headers)) {
      shared_.codingRefusals.warn(fmt::format("Refused {} {} from {}: transfer coding not taken", request_->method,
                                              request_->path, peer_.address));
      return refuse(refusal);
    }
    // RFC 9112 3.2: an HTTP/1.1 request names its host.
    if (request_->versionMinor >= 1 && !request_->hasHeader("Host")) {
      shared_.hostRefusals.warn(
          fmt::format("Refused {} {} from {}: no Host", request_->method, request_->path, peer_.address));
      return refuse(400);
    }
    if (target.form == TargetForm::Absolute && !takeTargetsAuthority(target.authority)) return refuse(400);
    handToWorker();
  }

  // RFC 9112 3.2.2: a request whose target is absolute is for the host the target names,
  // whatever its Host field says; a repeated Host stays refused (RFC 9112 3.2).
  bool takeTargetsAuthority(const std::string& authority) {
    if (request_->headers.count("Host") > 1) {
      shared_.hostRefusals.warn(
          fmt::format("Refused {} {} from {}: more than one Host", request_->method, request_->path, peer_.address));
      return false;
    }
    request_->headers.set("Host", authority);
    return true;
  }

  void handToWorker() {
    serving_ = true;
    shared_.services.workers.enqueue([self = shared_from_this()] {
      AfterReply after = AfterReply::Close;
      try {
        after = self->serveOnWorker();
      } catch (const std::exception& e) {
        spdlog::error("[Server] A connection from {} failed: {}", self->peer_.address, e.what());
      } catch (...) {
        spdlog::error("[Server] A connection from {} failed", self->peer_.address);
      }
      net::post(self->stream_.get_executor(), [self, after] { self->backFromWorker(after); });
    });
  }

  // On the worker: the request's route, its body, its answer; then what becomes of the
  // connection. The loop has no operation pending on the socket meanwhile.
  AfterReply serveOnWorker() {
    IncomingRequest& request = *request_;
    SocketIo io(stream_.socket().native_handle(), shared_.services.stop, limits_.writeTimeout);
    ParsedBody body(io, buffer_, *parser_, limits_.readTimeout);
    request.bodySource = &body;
    HttpReply reply;
    try {
      shared_.services.serve(request, reply);
    } catch (const std::exception& e) {
      spdlog::error("[Server] {} {} failed: {}", request.method, request.path, e.what());
      reply.resetTo(500, [](const std::string&) { return false; });
    } catch (...) {
      spdlog::error("[Server] {} {} failed", request.method, request.path);
      reply.resetTo(500, [](const std::string&) { return false; });
    }
    request.bodySource = nullptr;
    const bool bodyRead = parser_->is_done() && !body.failed();
    // An event stream ends with its connection, whatever the version: its client reads
    // until the end of the stream and has no next request on it.
    const bool endsWithStream = reply.eventStream && request.method != "HEAD";
    reply.closeConnection = reply.closeConnection || !bodyRead || stopping() || endsWithStream ||
                            !keepsAlive(request.headers, request.versionMinor);
    const ReplyFraming framing{request.method == "HEAD" ? ReplyBody::Omit : ReplyBody::Send, request.versionMinor};
    if (!writeReply(io, reply, framing)) return AfterReply::Close;
    if (!reply.closeConnection) return AfterReply::KeepOpen;
    // What the client still sends (an unread body) is drained, so that it reads the
    // answer instead of a reset.
    return bodyRead ? AfterReply::Close : AfterReply::DrainAndClose;
  }

  void backFromWorker(AfterReply after) {
    serving_ = false;
    first_ = false;
    if (stopping()) return close();
    switch (after) {
      case AfterReply::KeepOpen: return awaitHead(Clock::now() + limits_.keepAliveTimeout);
      case AfterReply::DrainAndClose: return drainAndClose();
      case AfterReply::Close: return close();
    }
  }

  // A head that could not be read: one that ended early (the client left) is not
  // answered; one too large or malformed is, and the connection closes.
  void refuseHead(const beast::error_code& ec) {
    if (ec == net::error::eof || ec == http::error::partial_message || ec == http::error::end_of_stream)
      return close();
    const int status = ec == http::error::header_limit ? 431 : 400;
    shared_.headRefusals.warn(fmt::format("Refused a request head from {}: {}", peer_.address, ec.message()));
    refuse(status);
  }

  // Answers `status`, then drains and closes.
  void refuse(int status) {
    pending_.reset();
    refusal_ = closingAnswer(status);
    stream_.expires_after(limits_.writeTimeout);
    net::async_write(stream_, net::buffer(refusal_),
                     [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                       if (ec) return self->close(ec);
                       self->drainAndClose();
                     });
  }

  // The one drain of a connection closed with input unread: the sending side ends, and
  // what the client still sends is read for a moment (and up to a size), so that it gets
  // to read the last answer instead of a reset.
  void drainAndClose() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    drained_ = 0;
    stream_.expires_after(kDrainTime);
    drain();
  }

  void drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(std::min(kHeadReadBytes, buffer_.max_size())),
                            [self = shared_from_this()](const beast::error_code& ec, std::size_t got) {
                              self->drained_ += got;
                              if (ec || got == 0 || self->drained_ >= kDrainBytes) return self->close();
                              self->drain();
                            });
  }

  // On the strand, at the loop's stop: a connection a worker holds closes when the
  // worker hands it back.
  void closeUnlessServing() {
    if (!serving_) close();
  }

  // Where every connection ends. A time-out, the client's leaving and the loop's stop
  // are the normal ends; anything else is logged.
  void close(const beast::error_code& ec = {}) {
    if (ec && ec != beast::error::timeout && ec != net::error::eof && ec != net::error::operation_aborted &&
        ec != net::error::connection_reset && ec != net::error::broken_pipe && ec != net::error::bad_descriptor)
      spdlog::debug("[Server] A connection from {} ended: {}", peer_.address, ec.message());
    pending_.reset();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  SessionShared& shared_;
  const ConnectionLimits& limits_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  AdmittedPeer peer_;  // its place, for a foreign peer, held until the session ends
  std::optional<PendingHeadPlace> pending_;
  std::unique_ptr<Parser> parser_;
  // The parser holds its callback by reference: it lives as long as the connection.
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> checkChunkHeader_ =
      [this](std::uint64_t size, beast::string_view extensions, beast::error_code& ec) {
        if (!chunkExtensionsWellFormed(textOf(extensions))) ec = http::error::bad_chunk_extension;
        // The trailer's lines obey the head's rules; the parser itself refuses the rest.
        if (size == 0 && trailerIsFolded(extensions, buffer_)) ec = http::error::bad_field;
      };
  std::optional<IncomingRequest> request_;
  std::string refusal_;
  std::size_t scanned_ = 0;
  std::size_t lineEnds_ = 0;  // in the head, up to scanned_
  std::size_t drained_ = 0;
  bool first_ = true;
  bool idle_ = false;
  bool leadingLineChecked_ = false;
  bool serving_ = false;  // a worker holds the connection
};

}  // namespace

void startSession(SessionShared& shared, tcp::socket socket, AdmittedPeer peer, Clock::time_point accepted) {
  std::make_shared<Session>(shared, std::move(socket), std::move(peer))->start(accepted);
}

void OpenSessions::started(const void* session, std::function<void()> close) {
  std::lock_guard<std::mutex> lock(mutex_);
  closeInLoop_[session] = std::move(close);
  openPeak_ = std::max(openPeak_, closeInLoop_.size());
}

// The memory of a burst of connections (their sessions, buffers and parsers) is freed
// into the allocator's arenas, which keep it from the system while anything above it is
// in use: once the burst is over (the connections open a small part of the most there
// were), it is given back.
void OpenSessions::ended(const void* session) {
  bool burstOver = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closeInLoop_.erase(session);
    if (openPeak_ >= kBurstConnections && closeInLoop_.size() <= openPeak_ / kBurstOverFraction) {
      burstOver = true;
      openPeak_ = closeInLoop_.size();
    }
  }
  if (burstOver) ::malloc_trim(0);
}

void OpenSessions::closeAll() {
  std::vector<std::function<void()>> closes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [session, close] : closeInLoop_) closes.push_back(close);
  }
  for (const auto& close : closes) close();
}

}  // namespace deze
