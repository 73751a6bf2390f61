#include "support/EndlessAnswers.h"

#include <poll.h>
#include <sys/types.h>

#include <cerrno>
#include <sys/socket.h>

#include <string_view>

#include "support/LoopbackListener.h"

namespace deze::test {
namespace {

constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr std::size_t kDeepLevels = 3u << 19;  // 1.5 Mi levels: 3 MiB with the closing brackets

// Reads the request's head and as much of its body as arrives at once; false when the
// peer went away or the fake stops first.
bool readRequest(int fd, const std::atomic<bool>& stopping) {
  std::string head;
  char buffer[8192];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!waitReadable(fd, stopping)) return false;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  // The body (a JSON request) is not looked at; it is drained while the answer goes out.
  return true;
}

// Sends all of `data` while the peer reads it; false once it went away, stopped reading
// for good (it then closes), or the fake stops.
bool sendWhileRead(int fd, std::string_view data, const std::atomic<bool>& stopping) {
  while (!data.empty()) {
    if (stopping.load()) return false;
    pollfd writable{fd, POLLOUT, 0};
    if (::poll(&writable, 1, kFakePollMs) <= 0) continue;
    if ((writable.revents & (POLLERR | POLLHUP)) != 0) return false;
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string eventLine(const std::string& delta) {
  return "data: {\"choices\":[{\"index\":0,\"delta\":" + delta + "}]}\n\n";
}

std::string repeatedPiece(EndlessBody body) {
  switch (body) {
    case EndlessBody::Brackets: return std::string(kPieceBytes, '[');
    case EndlessBody::LongString: return std::string(kPieceBytes, 'x');
    case EndlessBody::ContentEvents: {
      std::string piece;
      while (piece.size() < kPieceBytes) piece += eventLine(R"({"content":")" + std::string(200, 'w') + "\"}");
      return piece;
    }
    case EndlessBody::ArgumentEvents: {
      std::string piece;
      while (piece.size() < kPieceBytes)
        piece += eventLine(R"({"tool_calls":[{"index":0,"function":{"arguments":")" + std::string(200, 'a') + "\"}}]}");
      return piece;
    }
    default: return "";
  }
}

// Calls per event line of the endless stream of empty tool calls.
constexpr std::size_t kEmptyCallsPerEvent = 49'000;

}  // namespace

std::string emptyToolCallsEvent(std::uint64_t firstIndex, std::size_t count) {
  std::string calls;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) calls += ',';
    calls += "{\"index\":" + std::to_string(firstIndex + i) + "}";
  }
  return eventLine("{\"tool_calls\":[" + calls + "]}");
}

EndlessAnswers::EndlessAnswers(EndlessBody body, int status) : body_(body), status_(status) {
  listener_ = std::make_unique<LoopbackListener>(
      [this](UniqueFd connection, const std::atomic<bool>& stopping) { answer(connection.get(), stopping); });
}

EndlessAnswers::~EndlessAnswers() = default;

int EndlessAnswers::port() const { return listener_->port(); }
std::string EndlessAnswers::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port()); }

void EndlessAnswers::answer(int fd, const std::atomic<bool>& stopping) {
  if (!readRequest(fd, stopping)) return;
  ++requests_;
  ++answering_;
  const EndlessBody body = body_.load();
  const bool events = body == EndlessBody::ContentEvents || body == EndlessBody::ArgumentEvents ||
                      body == EndlessBody::NestedEvent || body == EndlessBody::EmptyToolCalls;
  const std::string head = "HTTP/1.1 " + std::to_string(status_) + " Answer\r\nContent-Type: " +
                           (events ? "text/event-stream" : "application/json") + "\r\nConnection: close\r\n\r\n";
  const auto send = [&](std::string_view data) {
    if (!sendWhileRead(fd, data, stopping)) return false;
    bytesSent_ += data.size();
    return true;
  };
  if (sendWhileRead(fd, head, stopping)) {
    if (body == EndlessBody::DeepNesting || body == EndlessBody::NestedEvent) {
      std::string text = body == EndlessBody::NestedEvent ? "data: " : "";
      text += std::string(kDeepLevels, '[') + std::string(kDeepLevels, ']');
      if (body == EndlessBody::NestedEvent) text += "\n\n" + eventLine(R"({"content":"after"})") + "data: [DONE]\n\n";
      send(text);
    } else if (body == EndlessBody::EmptyToolCalls) {
      for (std::uint64_t first = 0; send(emptyToolCallsEvent(first, kEmptyCallsPerEvent)); first += kEmptyCallsPerEvent) {
      }
    } else {
      std::string piece = repeatedPiece(body);
      if (body == EndlessBody::LongString) send(R"({"data":")");
      while (send(piece)) {
      }
    }
  }
  ::shutdown(fd, SHUT_WR);
  // The request's body and anything after it are read until the client closes: closing
  // with unread bytes would reset the connection before the client has read the answer.
  drainUntilStopped(fd, stopping);
  --answering_;
}

}  // namespace deze::test
