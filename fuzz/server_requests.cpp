// The server's request head and body reader, driven from raw connection bytes: each
// input is sent on a fresh loopback connection, which is then half-closed. The server
// must answer with a well-formed status line or nothing, close the connection soon,
// and still answer a plain status request afterwards.

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "ServerHarness.h"
#include "core/UniqueFd.h"
#include "routes/Routes.h"

namespace {

using Clock = std::chrono::steady_clock;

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

bool startsWithStatusLine(std::string_view answer) {
  if (answer.size() < 13 || answer.substr(0, 9) != "HTTP/1.1 ") return false;
  for (std::size_t i = 9; i < 12; ++i)
    if (!std::isdigit(static_cast<unsigned char>(answer[i]))) return false;
  return answer[12] == ' ';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  port = deze::fuzz::startServer({deze::fuzz::scratchDir() + "/home", deze::fuzz::scratchDir() + "/ws"},
                                 {deze::addStatusRoutes, deze::addPageRoutes});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string answer;
  const bool closed = exchange(std::string_view(reinterpret_cast<const char*>(data), size), answer);
  deze::fuzz::check(closed, "the server kept a half-closed connection open", answer.substr(0, 300));
  if (!answer.empty() && !startsWithStatusLine(answer))
    deze::fuzz::fail("the answer does not start with a status line", answer.substr(0, 300));

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  const httplib::Result status = client.Get("/api/status");
  deze::fuzz::check(status && status->status == 200, "the server no longer answers a status request");
  return 0;
}
