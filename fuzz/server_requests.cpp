// The server's request head and body reader, driven from raw connection bytes: each
// input is sent on a fresh loopback connection, followed by a canary request, and the
// connection is then half-closed. The server must answer with well-formed status lines
// or nothing, close the connection soon, give at most one answer per request the bytes
// hold when framed strictly (a body read to its declared end, never run as a request of
// its own), answer the canary last and by itself when the input leaves it a request of
// its own and everything before it was answered, and still answer a plain status
// request afterwards.

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "ServerHarness.h"
#include "files/UniqueFd.h"
#include "http/HeaderText.h"
#include "routes/Routes.h"
#include "text/AsciiText.h"

namespace {

using Clock = std::chrono::steady_clock;
using deze::equalsNoCase;
using deze::hexDigitValue;
using deze::kHeaderBlanks;
using deze::trimmed;

// Far above what any answer to a short input needs, far below the fuzzer's own timeout.
constexpr auto kAnswerDeadline = std::chrono::seconds(10);
int port = 0;

// Waits until `fd` is ready for `events` or the deadline passes.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

deze::UniqueFd connectToServer() {
  deze::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  deze::fuzz::check(static_cast<bool>(fd), "no socket");
  // Closed with a reset, so that thousands of connections leave no TIME_WAIT behind.
  const linger noLinger{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // libFuzzer's timer signal may interrupt the call; the connection then completes on
    // its own, and its outcome is read once the socket is writable.
    deze::fuzz::check(errno == EINTR, "cannot connect to the server", std::strerror(errno));
    int error = 0;
    socklen_t length = sizeof error;
    if (!waitFor(fd.get(), POLLOUT, Clock::now() + kAnswerDeadline)) error = ETIMEDOUT;
    if (error == 0) ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    deze::fuzz::check(error == 0, "cannot connect to the server", std::strerror(error));
  }
  return fd;
}

// Sends `bytes` (the server may stop reading early and close), half-closes, and reads
// the answer to its end; false when the server neither closed nor reset in time.
bool exchange(std::string_view bytes, std::string& answer) {
  const deze::UniqueFd fd = connectToServer();
  const Clock::time_point deadline = Clock::now() + kAnswerDeadline;
  while (!bytes.empty()) {
    if (!waitFor(fd.get(), POLLOUT, deadline)) return false;
    const ssize_t sent = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (sent < 0) return true;  // the server closed first: a refusal is an answer
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  ::shutdown(fd.get(), SHUT_WR);
  char buffer[16384];
  for (;;) {
    if (!waitFor(fd.get(), POLLIN, deadline)) return false;
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) return true;
    if (answer.size() < (1u << 20)) answer.append(buffer, static_cast<std::size_t>(got));
  }
}

// A request of the body-reading routes (see addBodyReadingRoutes) whose answer no
// other request of an input gets unless it is the same request.
constexpr std::string_view kCanary =
    "POST /api/chat/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 6\r\n\r\n[\"ok\"]";
constexpr std::string_view kCanaryAnswer = "\r\n\r\n{\"bytes\":6}";

bool isDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The line that starts at `pos` and ends with CR LF (advancing `pos` past it), or none
// when it is cut short or holds a bare CR or LF.
std::optional<std::string_view> crlfLine(std::string_view bytes, std::size_t& pos) {
  const std::size_t lineEnd = bytes.find("\r\n", pos);
  if (lineEnd == std::string_view::npos) return std::nullopt;
  const std::string_view line = bytes.substr(pos, lineEnd - pos);
  if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  pos = lineEnd + 2;
  return line;
}

// The end of a chunked body that starts at `pos`, or none when it is broken or cut short.
std::optional<std::size_t> chunkedEnd(std::string_view bytes, std::size_t pos) {
  for (;;) {
    const std::optional<std::string_view> sizeLine = crlfLine(bytes, pos);
    if (!sizeLine) return std::nullopt;
    const std::string_view line = *sizeLine;
    std::size_t digits = 0;
    std::uint64_t size = 0;
    while (digits < line.size() && hexDigitValue(line[digits]) >= 0) {
      if (digits >= 15) return std::nullopt;
      size = size * 16 + static_cast<std::uint64_t>(hexDigitValue(line[digits]));
      ++digits;
    }
    if (digits == 0 ||
        (digits < line.size() && std::string_view(";\t ").find(line[digits]) == std::string_view::npos))
      return std::nullopt;
    if (size == 0) break;
    if (bytes.size() - pos < size + 2 || bytes.substr(pos + size, 2) != "\r\n") return std::nullopt;
    pos += size + 2;
  }
  // Trailer lines, then the empty line.
  for (;;) {
    const std::optional<std::string_view> line = crlfLine(bytes, pos);
    if (!line) return std::nullopt;
    if (line->empty()) return pos;
  }
}

// Where the body of the request whose head is `head` ends (the body starts at `pos`);
// none when its end is in any doubt or not in the bytes.
std::optional<std::size_t> bodyEnd(std::string_view head, std::string_view bytes, std::size_t pos) {
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) return std::nullopt;
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return std::nullopt;
  }
  std::vector<std::string_view> lengths;
  std::vector<std::string_view> codings;
  std::size_t lineStart = head.find("\r\n") + 2;  // after the request line
  while (lineStart < head.size()) {
    const std::size_t lineEnd = head.find("\r\n", lineStart);
    const std::string_view line = head.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 2;
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    for (const char c : line.substr(0, colon))
      if (!std::isalnum(static_cast<unsigned char>(c)) &&
          std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
        return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1), kHeaderBlanks);
    if (equalsNoCase(name, "content-length")) lengths.push_back(value);
    if (!equalsNoCase(name, "transfer-encoding")) continue;
    // A list of codings; empty elements do not count.
    const std::size_t before = codings.size();
    for (std::size_t from = 0; from <= value.size();) {
      const std::size_t comma = std::min(value.find(',', from), value.size());
      if (const std::string_view coding = trimmed(value.substr(from, comma - from), kHeaderBlanks); !coding.empty())
        codings.push_back(coding);
      from = comma + 1;
    }
    if (codings.size() == before) codings.emplace_back();
  }
  if (!codings.empty()) {
    if (!lengths.empty() || codings.size() != 1 || !equalsNoCase(codings.front(), "chunked"))
      return std::nullopt;
    return chunkedEnd(bytes, pos);
  }
  if (lengths.empty()) return pos;
  // Lengths of ten digits and more are past every limit: the server refuses them.
  std::size_t size = 0;
  for (const std::string_view length : lengths) {
    const std::string_view digits = length.substr(std::min(length.find_first_not_of('0'), length.size()));
    if (!isDigits(length) || digits.size() > 9) return std::nullopt;
    const std::size_t value = digits.empty() ? 0 : std::stoul(std::string(digits));
    if (length.data() != lengths.front().data() && value != size) return std::nullopt;
    size = value;
  }
  if (bytes.size() - pos < size) return std::nullopt;
  return pos + size;
}

struct Framing {
  int requests = 0;             // heads that end, each answered at most once
  bool canaryOnItsOwn = false;  // the last of them is the canary, framed by itself
};

// The requests `bytes` holds when each body is taken to its declared end: a head ends
// at its first empty line (as the server reads it); after a body whose end is in doubt
// nothing more counts as a request.
Framing framedRequests(std::string_view bytes, std::size_t canaryStart) {
  Framing framing;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t headEnd = bytes.find("\n\r\n", pos);
    if (headEnd == std::string_view::npos) break;
    ++framing.requests;
    framing.canaryOnItsOwn = pos == canaryStart;
    const std::size_t bodyStart = headEnd + 3;
    const std::optional<std::size_t> end = bodyEnd(bytes.substr(pos, bodyStart - pos), bytes, bodyStart);
    if (!end) {
      framing.canaryOnItsOwn = false;
      break;
    }
    pos = *end;
  }
  return framing;
}

// How many answers `received` holds: its status lines (an answer follows the body
// before it directly; no body of this server holds one), interim 100 answers left out.
int answersIn(std::string_view received, std::size_t* lastAnswer) {
  int answers = 0;
  for (std::size_t pos = received.find("HTTP/1.1 "); pos != std::string_view::npos;
       pos = received.find("HTTP/1.1 ", pos + 1)) {
    const std::string_view code = received.substr(pos + 9, 4);
    if (code.size() == 4 && std::isdigit(static_cast<unsigned char>(code[0])) && code[3] == ' ' &&
        code.substr(0, 3) != "100") {
      ++answers;
      *lastAnswer = pos;
    }
  }
  return answers;
}

bool startsWithStatusLine(std::string_view answer) {
  if (answer.size() < 13 || answer.substr(0, 9) != "HTTP/1.1 ") return false;
  for (std::size_t i = 9; i < 12; ++i)
    if (!std::isdigit(static_cast<unsigned char>(answer[i]))) return false;
  return answer[12] == ' ';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  port =
      deze::fuzz::startServer({deze::fuzz::scratchDir() + "/home", deze::fuzz::scratchDir() + "/ws"},
                              {deze::addStatusRoutes, deze::addPageRoutes, deze::fuzz::addBodyReadingRoutes});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t canaryStart = bytes.size();
  bytes += kCanary;
  std::string answer;
  const bool closed = exchange(std::string_view(bytes), answer);
  deze::fuzz::check(closed, "the server kept a half-closed connection open", answer.substr(0, 300));
  if (!answer.empty() && !startsWithStatusLine(answer))
    deze::fuzz::fail("the answer does not start with a status line", answer.substr(0, 300));

  const Framing framing = framedRequests(bytes, canaryStart);
  std::size_t lastAnswer = 0;
  const int answers = answersIn(answer, &lastAnswer);
  if (answers > framing.requests)
    deze::fuzz::fail("more answers than requests: a body was run as a request", answer.substr(0, 600));
  if (framing.canaryOnItsOwn && answers == framing.requests &&
      answer.find(kCanaryAnswer, lastAnswer) == std::string::npos)
    deze::fuzz::fail("the canary was not answered last and by itself", answer.substr(lastAnswer, 300));

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  const httplib::Result status = client.Get("/api/status");
  deze::fuzz::check(status && status->status == 200, "the server no longer answers a status request");
  return 0;
}
