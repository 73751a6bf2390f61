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

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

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
// end within the head time and size, and the bytes after it are counted.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(socket_t sock, const ConnectionLimits& limits, std::chrono::milliseconds readTimeout,
                std::chrono::milliseconds writeTimeout, std::function<bool()> serving)
      : sock_(sock),
        limits_(limits),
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
    lineEnd_ = 0;
    chunks_ = ChunkedBodyCheck{};
    info_ = ConnectionInfo{};
    info_.socket = sock_;
  }

  // Waits up to `timeout` for the first byte of the next request.
  bool waitForRequest(std::chrono::milliseconds timeout) {
    return buffered() > 0 || waitFor(POLLIN, Clock::now() + timeout);
  }

  bool is_readable() const override { return buffered() > 0 || waitFor(POLLIN, Clock::now() + readLimit()); }
  bool is_writable() const override {
    return waitFor(POLLOUT, Clock::now() + writeTimeout_, Stopping::KeepGoing);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (buffered() == 0 && !fill()) return -1;
    std::size_t count = std::min(size, buffered());
    if (inHead_) {
      count = takeHeadBytes(count);
      if (count == 0) return -1;
    } else {
      count = takeBodyBytes(count);
      if (count == 0) return -1;
    }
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

  // Hands out head bytes up to the end of the head (the empty line), recording them;
  // what follows is read as the body.
  std::size_t takeHeadBytes(std::size_t count) {
    std::size_t taken = 0;
    while (taken < count) {
      const char c = buffer_[begin_ + taken++];
      // The head ends with a line feed, carriage return, line feed sequence.
      if (c == '\n')
        lineEnd_ = lineEnd_ == 2 ? 3 : 1;
      else if (c == '\r' && lineEnd_ == 1)
        lineEnd_ = 2;
      else
        lineEnd_ = 0;
      if (lineEnd_ == 3) {
        inHead_ = false;
        break;
      }
    }
    headBytes_ += taken;
    info_.rawHead.append(buffer_.data() + begin_, taken);
    if (headBytes_ > limits_.maxHeadBytes) {
      headTooLarge_ = true;
      return 0;
    }
    if (!inHead_) info_.framing = bodyFramingOf(info_.rawHead);
    return taken;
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
  int lineEnd_ = 0;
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
  GuardedStream stream(sock, limits_, secondsAndMicros(read_timeout_sec_, read_timeout_usec_),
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
