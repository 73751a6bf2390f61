#include "http/GuardedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "http/AccessControl.h"
#include "http/ChunkedBodyCheck.h"
#include "http/HeaderText.h"

namespace deze {

namespace {

using Clock = std::chrono::steady_clock;

// How often a blocked read or write looks whether the server is stopping.
constexpr std::chrono::milliseconds kStopCheckInterval{100};
constexpr std::size_t kReadBufferBytes = 4096;
// A connection closed with a request body unread is drained this long (and this much)
// first, so that the client gets to read the answer instead of a reset.
constexpr std::chrono::milliseconds kDrainTime{500};
constexpr std::size_t kDrainBytes = 1024 * 1024;

thread_local ConnectionInfo* tCurrentConnection = nullptr;

// A head line here still ends with its CR.
std::string_view trimBlanks(std::string_view text) { return trimmedOf(text, " \t\r"); }

std::string addressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
  }
  return text;
}

int portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

void endpointOf(socket_t sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length)
                      : ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  if (rc != 0) return;
  ip = addressText(address);
  port = portOf(address);
}

std::chrono::milliseconds secondsAndMicros(time_t sec, time_t usec) {
  return std::chrono::milliseconds(sec * 1000 + usec / 1000);
}

// A connection's socket as the library reads and writes it. Reads are buffered (the
// library reads request heads byte by byte) and bounded: the head of each request must
// end within the head time and size, and the bytes after it are counted. Head lines go
// on to the library once each has arrived whole; Range lines are held back to the end
// of the head and go on only where the request may be answered with byte ranges (see
// RangeHeaderFilter.h).
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(socket_t sock, const ConnectionLimits& limits, const RangeTest& rangeTest,
                std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout,
                std::function<bool()> serving)
      : sock_(sock),
        limits_(limits),
        rangeTest_(rangeTest),
        readTimeout_(readTimeout),
        writeTimeout_(writeTimeout),
        serving_(std::move(serving)) {}

  ConnectionInfo& info() { return info_; }
  // The last request's head did not end (too slow, too large, or cut short).
  bool headUnfinished() const { return inHead_; }
  // The last request's head ran past the head size limit, and nothing was answered.
  bool headTooLargeUnanswered() const { return headTooLarge_ && !answerWritten_; }
  // The last request's body was not read to its end, or its end is not known (the head
  // was refused, the chunked framing broke): what follows cannot be read as a request.
  bool bodyLeftUnread() const {
    switch (info_.framing.kind) {
      case BodyFraming::Kind::None: return false;
      case BodyFraming::Kind::Length: return bytesAfterHead_ < info_.framing.length;
      case BodyFraming::Kind::Chunked: return !chunks_.finished();
      case BodyFraming::Kind::Refused: break;
    }
    return true;
  }

  // The next bytes read belong to a new request head.
  void beginRequest() {
    inHead_ = true;
    headDeadline_ = Clock::now() + limits_.headTimeout;
    headBytes_ = 0;
    headTooLarge_ = false;
    answerWritten_ = false;
    bytesAfterHead_ = 0;
    line_.clear();
    requestLine_.clear();
    rangeLines_.clear();
    headOut_.clear();
    headOutPos_ = 0;
    chunks_ = ChunkedBodyCheck{};
    info_ = ConnectionInfo{};
    info_.socket = sock_;
  }

  // Waits up to `timeout` for the first byte of the next request.
  bool waitForRequest(std::chrono::milliseconds timeout) {
    return buffered() > 0 || waitFor(POLLIN, Clock::now() + timeout);
  }

  bool is_readable() const override {
    return headOutPending() > 0 || buffered() > 0 || waitFor(POLLIN, Clock::now() + readLimit());
  }
  bool is_writable() const override {
    return waitFor(POLLOUT, Clock::now() + writeTimeout_, Stopping::KeepGoing);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    while (inHead_ && headOutPending() == 0) {
      if (buffered() == 0 && !fill()) return -1;
      if (!takeHeadBytes()) return -1;
    }
    if (headOutPending() > 0) {
      const std::size_t count = std::min(size, headOutPending());
      std::memcpy(ptr, headOut_.data() + headOutPos_, count);
      headOutPos_ += count;
      return static_cast<ssize_t>(count);
    }
    if (buffered() == 0 && !fill()) return -1;
    const std::size_t count = takeBodyBytes(std::min(size, buffered()));
    if (count == 0) return -1;
    std::memcpy(ptr, buffer_.data() + begin_, count);
    begin_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!waitFor(POLLOUT, Clock::now() + writeTimeout_, Stopping::KeepGoing)) return -1;
    answerWritten_ = true;
    ssize_t sent;
    do {
      sent = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    endpointOf(sock_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    endpointOf(sock_, false, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  std::size_t buffered() const { return end_ - begin_; }
  // Head bytes ready for the library.
  std::size_t headOutPending() const { return headOut_.size() - headOutPos_; }

  std::chrono::milliseconds readLimit() const {
    if (!inHead_) return readTimeout_;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(headDeadline_ - Clock::now());
    return std::max(std::chrono::milliseconds(0), std::min(left, readTimeout_));
  }

  // Reads give up once the server stops; an answer already being written is still
  // delivered (bounded by the write time-out), as a request in flight is answered.
  enum class Stopping { GiveUp, KeepGoing };

  // Polls in short slices, so that a stopping server is noticed.
  bool waitFor(short events, Clock::time_point deadline, Stopping stopping = Stopping::GiveUp) const {
    for (;;) {
      if (stopping == Stopping::GiveUp && !serving_()) return false;
      const auto now = Clock::now();
      if (now >= deadline) return false;
      const auto slice =
          std::min(kStopCheckInterval, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                           std::chrono::milliseconds(1));
      pollfd entry{sock_, events, 0};
      const int rc = ::poll(&entry, 1, static_cast<int>(slice.count()));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
    }
  }

  bool fill() {
    if (!waitFor(POLLIN, Clock::now() + readLimit())) return false;
    ssize_t got;
    do {
      got = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    begin_ = 0;
    end_ = static_cast<std::size_t>(got);
    return true;
  }

  // Records the buffered head bytes up to the end of the next line; a line that has
  // arrived whole is passed on (see passHeadLine). False once the head is too large.
  bool takeHeadBytes() {
    const char* from = buffer_.data() + begin_;
    const auto* lineFeed = static_cast<const char*>(std::memchr(from, '\n', buffered()));
    const std::size_t taken = lineFeed ? static_cast<std::size_t>(lineFeed - from) + 1 : buffered();
    headBytes_ += taken;
    info_.rawHead.append(from, taken);
    line_.append(from, taken);
    begin_ += taken;
    if (headBytes_ > limits_.maxHeadBytes) {
      headTooLarge_ = true;
      return false;
    }
    if (lineFeed) passHeadLine();
    return true;
  }

  // Hands a whole head line on to the library. The head ends with an empty line (CR LF
  // after a line feed); what follows is read as the body. Range lines wait for the end
  // of the head, when the request line and all of them are known.
  void passHeadLine() {
    if (headOutPending() == 0) {
      headOut_.clear();
      headOutPos_ = 0;
    }
    if (requestLine_.empty()) {  // every line holds at least its line feed
      requestLine_ = line_;
      headOut_ += line_;
    } else if (line_ == "\r\n") {
      inHead_ = false;
      info_.framing = bodyFramingOf(info_.rawHead);
      if (rangeReachesLibrary(requestLine_, rangeLines_, rangeTest_)) headOut_ += rangeLines_.front();
      headOut_ += line_;
    } else if (isRangeHeaderLine(line_)) {
      rangeLines_.push_back(line_);
    } else {
      headOut_ += line_;
    }
    line_.clear();
  }

  // Hands out body bytes: none of a body whose end the head leaves in doubt, chunked
  // ones only while their framing holds, and no more than the limit after a head.
  std::size_t takeBodyBytes(std::size_t count) {
    if (info_.framing.refused()) return 0;
    if (info_.framing.kind == BodyFraming::Kind::Chunked)
      count = chunks_.accept(std::string_view(buffer_.data() + begin_, count));
    bytesAfterHead_ += count;
    if (bytesAfterHead_ > limits_.maxBytesAfterHead) return 0;
    return count;
  }

  socket_t sock_;
  const ConnectionLimits& limits_;
  const RangeTest& rangeTest_;
  std::chrono::milliseconds readTimeout_;
  std::chrono::milliseconds writeTimeout_;
  std::function<bool()> serving_;
  std::array<char, kReadBufferBytes> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool inHead_ = true;
  Clock::time_point headDeadline_{};
  std::size_t headBytes_ = 0;
  bool headTooLarge_ = false;
  bool answerWritten_ = false;
  std::size_t bytesAfterHead_ = 0;
  std::string line_;         // the head line being received
  std::string requestLine_;  // the head's first line, as received
  std::vector<std::string> rangeLines_;
  std::string headOut_;  // head bytes for the library
  std::size_t headOutPos_ = 0;
  ChunkedBodyCheck chunks_;
  ConnectionInfo info_;
};

void drainBriefly(socket_t sock) {
  ::shutdown(sock, SHUT_WR);
  const auto deadline = Clock::now() + kDrainTime;
  std::array<char, kReadBufferBytes> discard{};
  std::size_t drained = 0;
  while (drained < kDrainBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd entry{sock, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t got = ::recv(sock, discard.data(), discard.size(), 0);
    if (got <= 0) break;
    drained += static_cast<std::size_t>(got);
  }
}

// Makes the connection's information reachable from the handlers on this thread.
class CurrentConnectionScope {
 public:
  explicit CurrentConnectionScope(ConnectionInfo* info) { tCurrentConnection = info; }
  ~CurrentConnectionScope() { tCurrentConnection = nullptr; }
  CurrentConnectionScope(const CurrentConnectionScope&) = delete;
  CurrentConnectionScope& operator=(const CurrentConnectionScope&) = delete;
};

}  // namespace

ConnectionInfo* currentConnection() { return tCurrentConnection; }

bool currentPeerHasLeft() {
  const ConnectionInfo* connection = tCurrentConnection;
  if (!connection || connection->socket < 0) return false;
  // Only a reset or a hang-up counts: a client that shut down its sending side after
  // the request (the end of its input) still reads the answer.
  pollfd entry{connection->socket, 0, 0};
  if (::poll(&entry, 1, 0) <= 0) return false;
  return (entry.revents & (POLLHUP | POLLERR)) != 0;
}

std::vector<std::string> rawHeaderValues(std::string_view rawHead, std::string_view name) {
  std::vector<std::string> values;
  std::size_t pos = rawHead.find('\n');  // the request line is no header
  while (pos != std::string_view::npos && pos + 1 < rawHead.size()) {
    const std::size_t start = pos + 1;
    const std::size_t end = rawHead.find('\n', start);
    const std::string_view line =
        rawHead.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalsNoCase(trimBlanks(line.substr(0, colon)), name))
      values.emplace_back(trimBlanks(line.substr(colon + 1)));
    pos = end;
  }
  return values;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  std::string peer;
  int port = 0;
  endpointOf(sock, true, peer, port);
  const bool limited = !isLoopbackAddress(peer);
  if (!limited || peers_.take(peer, limits_.maxConnectionsPerRemotePeer)) {
    serveConnection(sock);
    if (limited) peers_.release(peer);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return true;
}

void GuardedServer::serveConnection(socket_t sock) {
  GuardedStream stream(sock, limits_, rangeTest_, secondsAndMicros(read_timeout_sec_, read_timeout_usec_),
                       secondsAndMicros(write_timeout_sec_, write_timeout_usec_),
                       [this] { return serving(); });
  CurrentConnectionScope scope(&stream.info());
  const auto keepAlive = std::chrono::seconds(keep_alive_timeout_sec_);
  for (std::size_t served = 0; served < std::max<std::size_t>(1, keep_alive_max_count_); ++served) {
    // The first request's head time runs from the accept; a later one's from its
    // first byte, after an idle wait of at most the keep-alive time.
    if (served == 0) {
      stream.beginRequest();
      if (!stream.waitForRequest(limits_.headTimeout)) return;
    } else {
      if (!stream.waitForRequest(keepAlive)) return;
      stream.beginRequest();
    }
    const bool last = served + 1 >= keep_alive_max_count_ || !serving();
    bool connectionClosed = false;
    const bool answered = process_request(stream, last, connectionClosed, nullptr);
    if (stream.headTooLargeUnanswered()) {
      // The library gives up on a head it cannot read without answering; the client
      // is told why before the connection closes.
      static constexpr std::string_view kTooLarge =
          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      stream.write(kTooLarge.data(), kTooLarge.size());
      drainBriefly(sock);
      return;
    }
    if (stream.info().closeAfterResponse || stream.bodyLeftUnread()) {
      drainBriefly(sock);
      return;
    }
    if (!answered || connectionClosed || last || stream.headUnfinished()) return;
  }
}

void GuardedServer::widenListenBacklog() {
  const socket_t listening = svr_sock_;
  if (listening != INVALID_SOCKET) ::listen(listening, SOMAXCONN);
}

}  // namespace deze
