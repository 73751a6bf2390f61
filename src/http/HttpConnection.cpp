// The one place that parses requests and the one that runs the connections' event
// loop: Boost.Asio accepts and reads heads, Boost.Beast parses them and, on a worker,
// reads each body through SocketIo, so that every read is bounded and stops with the
// server. What Beast leaves to its user is checked here: folded lines in the head and
// the trailer, transfer codings other than chunked, the form of chunk extensions,
// every Connection field, the Host an HTTP/1.1 request must carry.

#include "http/HttpConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/AsciiText.h"
#include "http/AccessControl.h"
#include "http/ElasticThreadPool.h"
#include "http/HeaderText.h"
#include "http/PeerConnectionLimit.h"
#include "http/PeerUser.h"
#include "http/ReplyWriter.h"
#include "http/RequestTarget.h"
#include "http/SocketIo.h"

namespace deze {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Parser = http::request_parser<http::buffer_body>;
using Strand = net::strand<net::io_context::executor_type>;

constexpr std::size_t kBodyPieceBytes = 64 * 1024;
constexpr std::size_t kHeadReadBytes = 16 * 1024;
constexpr std::size_t kMaxLoopThreads = 4;
// A refused connection's client gets this long (and this much) to finish sending, so
// that it reads the refusal instead of a reset.
constexpr std::chrono::milliseconds kRefusalDrainTime{500};
constexpr std::size_t kRefusalDrainBytes = 1024 * 1024;
// After a failed accept (out of descriptors, say) the next one waits this long, so that
// a pending connection the server cannot take does not spin the loop.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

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

// Whether a line that follows a line break in `text`, up to the first empty line, begins
// with a blank: a folded line, which one reader joins to the field before and another
// reads as a field of its own. The same rule for a head and for a chunked trailer.
bool foldsBeforeEmptyLine(std::string_view text) {
  const std::size_t end = text.find("\r\n\r\n");
  const std::string_view lines = text.substr(0, end == std::string_view::npos ? text.size() : end + 2);
  return lines.find("\r\n ") != std::string_view::npos || lines.find("\r\n\t") != std::string_view::npos;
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

// ---- One connection ---------------------------------------------------------------

namespace {

// A counted connection of one peer, given back when the connection ends.
class PeerPlace {
 public:
  PeerPlace(PeerConnectionLimit& limit, std::string key) : limit_(&limit), key_(std::move(key)) {}
  PeerPlace(PeerPlace&& other) noexcept : limit_(std::exchange(other.limit_, nullptr)), key_(std::move(other.key_)) {}
  PeerPlace& operator=(PeerPlace&&) = delete;
  PeerPlace(const PeerPlace&) = delete;
  ~PeerPlace() {
    if (limit_) limit_->release(key_);
  }

 private:
  PeerConnectionLimit* limit_;
  std::string key_;
};

// Counts one more connection under `key` into `place`; false when its peer holds `most`.
bool takePlace(std::optional<PeerPlace>& place, PeerConnectionLimit& limit, const std::string& key,
               std::size_t most) {
  if (!limit.take(key, most)) return false;
  place.emplace(limit, key);
  return true;
}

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

// What the connection knows of its peer.
struct ConnectionPeerInfo {
  std::string address;
  bool serverUser = false;  // a loopback socket of the user running the server
  bool identified = false;  // its user looked up (loopback) or not needed (another machine)
  sockaddr_storage local{};
  sockaddr_storage remote{};
};

IncomingRequest requestOf(const Parser::value_type& message, const ConnectionPeerInfo& peer) {
  IncomingRequest request;
  request.method = std::string(textOf(message.method_string()));
  request.target = std::string(textOf(message.target()));
  RequestTarget target = splitRequestTarget(request.target);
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

struct ConnectionLoop::Impl {
  Impl(UniqueFd listening, ConnectionServices services, std::size_t threads);

  void acceptNext();
  void onAccept(const beast::error_code& ec, tcp::socket socket);
  void stop();

  ConnectionServices services;
  const std::size_t threadCount;
  // Before the context: sessions that the context's destruction releases remove
  // themselves from here.
  std::mutex sessionsMutex;
  std::map<const void*, std::function<void()>> closeInLoop;  // one entry per open connection

  net::io_context context;
  net::executor_work_guard<net::io_context::executor_type> keepRunning = net::make_work_guard(context);
  Strand acceptStrand{net::make_strand(context)};
  tcp::acceptor acceptor{acceptStrand};
  net::steady_timer acceptPause{acceptStrand};
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ConnectionLoop::Impl& loop, tcp::socket socket, ConnectionPeerInfo peer, std::optional<PeerPlace> place)
      : loop_(loop),
        limits_(loop.services.limits),
        socket_(std::move(socket)),
        strand_(socket_.get_executor()),
        timer_(strand_),
        peer_(std::move(peer)),
        place_(std::move(place)) {}
  ~Session() {
    std::lock_guard<std::mutex> lock(loop_.sessionsMutex);
    loop_.closeInLoop.erase(this);
  }

  // The first head's time runs from the accept.
  void start(Clock::time_point accepted) {
    {
      std::lock_guard<std::mutex> lock(loop_.sessionsMutex);
      std::weak_ptr<Session> weak = weak_from_this();
      loop_.closeInLoop[this] = [weak] {
        if (auto self = weak.lock()) net::post(self->strand_, [self] { self->closeUnlessServing(); });
      };
    }
    net::post(strand_, [self = shared_from_this(), accepted] { self->awaitHead(accepted + self->limits_.headTimeout); });
  }

 private:
  bool stopping() const { return loop_.services.stop.raised(); }

  // Waits for the next head: the first within the head time from the accept, a later one
  // within the head time from its first byte after an idle wait of the keep-alive time.
  void awaitHead(Clock::time_point deadline) {
    if (stopping()) return closeNow();
    parser_.reset();
    request_.reset();
    scanned_ = 0;
    leadingLineChecked_ = false;
    idle_ = buffer_.size() == 0;
    // A later head already begun (pipelined behind the last request) has the head time.
    armTimer(idle_ || first_ ? deadline : Clock::now() + limits_.headTimeout);
    if (idle_) return readMore();
    continueHead();
  }

  void armTimer(Clock::time_point deadline) {
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
      // A wait ended by a later arming, or one that fired after the head was complete,
      // changes nothing.
      if (ec || !self->readingHead_ || self->timer_.expiry() > Clock::now()) return;
      beast::error_code ignored;
      self->socket_.cancel(ignored);
    });
  }

  void readMore() {
    readingHead_ = true;
    socket_.async_read_some(buffer_.prepare(kHeadReadBytes),
                            [self = shared_from_this()](const beast::error_code& ec, std::size_t got) {
                              self->onRead(ec, got);
                            });
  }

  void onRead(const beast::error_code& ec, std::size_t got) {
    readingHead_ = false;
    // The client left, or the time ran out (the timer cancelled the read): a head that
    // ended early is not answered.
    if (ec || got == 0 || stopping()) return closeNow();
    buffer_.commit(got);
    // A later head's time runs from its first byte; the first's still from the accept.
    if (idle_ && !first_) armTimer(Clock::now() + limits_.headTimeout);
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
    timer_.cancel();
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
    const std::string_view fresh = held.substr(scanned_ > kOverlap ? scanned_ - kOverlap : 0);
    if (foldsBeforeEmptyLine(fresh)) {
      ec = http::error::bad_field;
      return HeadState::Refused;
    }
    // A head of bare line feeds goes to the parser, which refuses it.
    if (fresh.find("\r\n\r\n") != std::string_view::npos || fresh.find("\n\n") != std::string_view::npos)
      return HeadState::Complete;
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

    request_ = requestOf(parser_->get(), peer_);
    if (!targetIsVisibleAscii(request_->target)) return refuseHead(http::error::bad_target);
    if (const int refusal = transferCodingRefusal(request_->headers)) {
      spdlog::warn("[Server] Refused {} {} from {}: transfer coding not taken", request_->method, request_->path,
                   peer_.address);
      return refuse(refusal);
    }
    // RFC 9112 3.2: an HTTP/1.1 request names its host.
    if (request_->versionMinor >= 1 && !request_->hasHeader("Host")) {
      spdlog::warn("[Server] Refused {} {} from {}: no Host", request_->method, request_->path, peer_.address);
      return refuse(400);
    }
    if (!admitPeer()) return refuse(503);
    request_->peerIsServerUser = peer_.serverUser;
    handToWorker();
  }

  // The peer's user, looked up once per connection for a loopback peer (one query of
  // the kernel for this socket), then its place in its count: the server's own user is
  // not counted, another user by its user, another machine (counted at the accept) by
  // its address.
  bool admitPeer() {
    if (peer_.identified) return true;
    peer_.identified = true;
    const std::optional<uid_t> owner = peerUser(peer_.local, peer_.remote);
    peer_.serverUser = owner && *owner == ::geteuid();
    if (peer_.serverUser) return true;
    return takePlace(place_, loop_.services.peers, peerLimitKey(peer_.address, owner),
                     limits_.maxConnectionsPerRemotePeer);
  }

  void handToWorker() {
    serving_ = true;
    loop_.services.workers.enqueue([self = shared_from_this()] {
      bool keep = false;
      try {
        keep = self->serveOnWorker();
      } catch (const std::exception& e) {
        spdlog::error("[Server] A connection from {} failed: {}", self->peer_.address, e.what());
      } catch (...) {
        spdlog::error("[Server] A connection from {} failed", self->peer_.address);
      }
      net::post(self->strand_, [self, keep] { self->backFromWorker(keep); });
    });
  }

  // On the worker: the request's route, its body, its answer. Whether the connection
  // may carry another request.
  bool serveOnWorker() {
    IncomingRequest& request = *request_;
    SocketIo io(socket_.native_handle(), loop_.services.stop, limits_.writeTimeout);
    ParsedBody body(io, buffer_, *parser_, limits_.readTimeout);
    request.bodySource = &body;
    HttpReply reply;
    try {
      loop_.services.serve(request, reply);
    } catch (const std::exception& e) {
      spdlog::error("[Server] {} {} failed: {}", request.method, request.path, e.what());
      reply.resetTo(500, [](const std::string&) { return false; });
    } catch (...) {
      spdlog::error("[Server] {} {} failed", request.method, request.path);
      reply.resetTo(500, [](const std::string&) { return false; });
    }
    request.bodySource = nullptr;
    const bool bodyRead = parser_->is_done() && !body.failed();
    // An event stream to an HTTP/1.0 client ends with the connection.
    const bool closeDelimited = reply.eventStream && request.versionMinor == 0 && request.method != "HEAD";
    reply.closeConnection = reply.closeConnection || !bodyRead || stopping() || closeDelimited ||
                            !keepsAlive(request.headers, request.versionMinor);
    const ReplyFraming framing{request.method == "HEAD" ? ReplyBody::Omit : ReplyBody::Send, request.versionMinor};
    if (!writeReply(io, reply, framing)) return false;
    if (reply.closeConnection) {
      io.closeAfterDrain();
      return false;
    }
    return true;
  }

  void backFromWorker(bool keep) {
    serving_ = false;
    first_ = false;
    if (!keep || stopping()) return closeNow();
    awaitHead(Clock::now() + limits_.keepAliveTimeout);
  }

  // A head that could not be read: one that ended early (the client left, the time ran
  // out) is not answered; one too large or malformed is, and the connection closes.
  void refuseHead(const beast::error_code& ec) {
    if (ec == net::error::eof || ec == http::error::partial_message || ec == http::error::end_of_stream)
      return closeNow();
    const int status = ec == http::error::header_limit ? 431 : 400;
    spdlog::warn("[Server] Refused a request head from {}: {}", peer_.address, ec.message());
    refuse(status);
  }

  // Answers `status` and closes, after giving the client a moment to finish sending.
  void refuse(int status) {
    timer_.cancel();
    refusal_ = closingAnswer(status);
    net::async_write(socket_, net::buffer(refusal_),
                     [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                       if (ec) return self->closeNow();
                       beast::error_code ignored;
                       self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                       self->drained_ = 0;
                       self->readingHead_ = true;  // the timer ends the drain like a head
                       self->armTimer(Clock::now() + kRefusalDrainTime);
                       self->drain();
                     });
  }

  void drain() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(kHeadReadBytes),
                            [self = shared_from_this()](const beast::error_code& ec, std::size_t got) {
                              self->drained_ += got;
                              if (ec || got == 0 || self->drained_ >= kRefusalDrainBytes) return self->closeNow();
                              self->drain();
                            });
  }

  // On the strand, at the loop's stop: a connection a worker holds closes when the
  // worker hands it back.
  void closeUnlessServing() {
    if (!serving_) closeNow();
  }

  void closeNow() {
    readingHead_ = false;
    timer_.cancel();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  ConnectionLoop::Impl& loop_;
  const ConnectionLimits& limits_;
  tcp::socket socket_;
  // The strand the accept gave the socket: every step of the loop runs on it.
  const net::any_io_executor strand_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  ConnectionPeerInfo peer_;
  std::optional<PeerPlace> place_;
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
  std::size_t drained_ = 0;
  bool first_ = true;
  bool idle_ = false;
  bool leadingLineChecked_ = false;
  bool readingHead_ = false;
  bool serving_ = false;  // a worker holds the connection
};

sockaddr_storage storageOf(const tcp::endpoint& endpoint) {
  sockaddr_storage storage{};
  std::memcpy(&storage, endpoint.data(), std::min<std::size_t>(endpoint.size(), sizeof storage));
  return storage;
}

}  // namespace

std::size_t connectionLoopThreads() {
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 2, kMaxLoopThreads);
}

ConnectionLoop::Impl::Impl(UniqueFd listening, ConnectionServices services, std::size_t threads)
    : services(std::move(services)), threadCount(std::max<std::size_t>(1, threads)) {
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  ::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&bound), &size);
  beast::error_code ec;
  acceptor.assign(bound.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listening.release(), ec);
  if (ec) spdlog::error("[Server] Cannot take over the listening socket: {}", ec.message());
}

void ConnectionLoop::Impl::acceptNext() {
  acceptor.async_accept(net::make_strand(context), [this](const beast::error_code& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void ConnectionLoop::Impl::onAccept(const beast::error_code& ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !acceptor.is_open() || services.stop.raised()) return;
  if (ec) {
    spdlog::warn("[Server] Cannot accept a connection: {}", ec.message());
    acceptPause.expires_after(kAcceptRetryPause);
    acceptPause.async_wait([this](const beast::error_code& waited) {
      if (!waited) acceptNext();
    });
    return;
  }
  const auto accepted = Clock::now();
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // chat frames are small writes
  ConnectionPeerInfo peer;
  peer.remote = storageOf(socket.remote_endpoint(ignored));
  peer.local = storageOf(socket.local_endpoint(ignored));
  peer.address = endpointOf(peer.remote).address;
  // A peer from another machine is counted from its accept, by its address; a loopback
  // peer once its user is known, after its first head.
  std::optional<PeerPlace> place;
  if (!isLoopbackAddress(peer.address)) {
    peer.identified = true;
    const std::string key = peerLimitKey(peer.address, std::nullopt);
    if (!takePlace(place, services.peers, key, services.limits.maxConnectionsPerRemotePeer)) {
      socket.close(ignored);
      return acceptNext();
    }
  }
  std::make_shared<Session>(*this, std::move(socket), std::move(peer), std::move(place))->start(accepted);
  acceptNext();
}

void ConnectionLoop::Impl::stop() {
  net::post(acceptStrand, [this] {
    beast::error_code ignored;
    acceptor.close(ignored);
    acceptPause.cancel();
  });
  std::vector<std::function<void()>> closes;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    for (const auto& [session, close] : closeInLoop) closes.push_back(close);
  }
  for (const auto& close : closes) close();
  net::post(context, [this] { keepRunning.reset(); });
}

ConnectionLoop::ConnectionLoop(UniqueFd listening, ConnectionServices services, std::size_t threads)
    : impl_(std::make_unique<Impl>(std::move(listening), std::move(services), threads)) {}

ConnectionLoop::~ConnectionLoop() = default;

void ConnectionLoop::run() {
  net::post(impl_->acceptStrand, [impl = impl_.get()] {
    if (impl->acceptor.is_open() && !impl->services.stop.raised()) impl->acceptNext();
  });
  const auto runContext = [impl = impl_.get()] {
    for (;;) {
      try {
        impl->context.run();
        return;
      } catch (const std::exception& e) {
        spdlog::error("[Server] The connection loop failed: {}", e.what());
      } catch (...) {
        spdlog::error("[Server] The connection loop failed");
      }
    }
  };
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < impl_->threadCount; ++i) {
    try {
      others.emplace_back(runContext);
    } catch (const std::system_error& e) {
      spdlog::warn("[Server] Could not start another connection thread: {}", e.what());
    }
  }
  runContext();
  for (auto& thread : others) thread.join();
}

void ConnectionLoop::stop() { impl_->stop(); }

}  // namespace deze
