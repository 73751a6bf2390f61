/*
 * A loopback HTTP proxy for tests: serve handles each accepted connection, reading request heads
 * and recording each one's request line, Proxy-Authorization value and connection number. A
 * CONNECT is answered with the configured ConnectAnswer: silence, a refusal that may keep the
 * connection open for another head, or a tunnel to a loopback port. Any other request is forwarded
 * once in origin form to a loopback server, or answered with a configured fixed text. The records,
 * the answers and the connection counter are guarded by mutex_, which the setters and requests()
 * also take.
 */
#include "support/FakeConnectProxy.h"

#include <sys/socket.h>

#include <string_view>
#include <utility>

#include "text/AsciiText.h"

namespace deze::test {
namespace {

// Reads up to the end of one request head; "" when the client went away first.
std::string readProxyRequestHead(int fd, const std::atomic<bool>& stopping) {
  std::string head;
  char byte = 0;
  // Byte by byte: whatever follows the head (a tunnel's first bytes) stays unread.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    if (!waitReadable(fd, stopping)) return "";
    if (::recv(fd, &byte, 1, 0) != 1) return "";
    head.push_back(byte);
  }
  return head;
}

// Case-insensitive name match returning the first such header's value with leading spaces skipped;
// "" when no line matches.
std::string headerValue(const std::string& head, std::string_view name) {
  std::size_t start = head.find("\r\n");
  while (start != std::string::npos && start + 2 < head.size()) {
    start += 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && equalsNoCase(std::string_view(line).substr(0, colon), name)) return line.substr(line.find_first_not_of(' ', colon + 1));
    start = end;
  }
  return "";
}

// The port of "127.0.0.1:<port>" or "localhost:<port>"; 0 for any other host.
int loopbackPort(const std::string& hostPort) {
  const std::size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return 0;
  const std::string host = hostPort.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return 0;
  return std::stoi(hostPort.substr(colon + 1));
}

// "GET http://host:port/path HTTP/1.1" into the origin form a server expects, with
// "Connection: close" so that the forwarded connection carries this request only.
std::string originFormHead(const std::string& head, const std::string& target, std::string& hostPort) {
  const std::size_t authorityStart = target.find("://") + 3;
  const std::size_t pathStart = target.find('/', authorityStart);
  hostPort = target.substr(authorityStart, pathStart - authorityStart);
  const std::string path = pathStart == std::string::npos ? "/" : target.substr(pathStart);
  const std::size_t methodEnd = head.find(' ');
  const std::size_t lineEnd = head.find("\r\n");
  const std::size_t versionStart = head.rfind(' ', lineEnd);
  std::string rewritten =
      head.substr(0, methodEnd + 1) + path + head.substr(versionStart, lineEnd - versionStart);
  std::string rest = head.substr(lineEnd);
  // Only the first header spelled exactly "Connection: " is dropped, so the forwarded head does
  // not also carry the client's own value.
  const std::size_t keepAlive = rest.find("\r\nConnection: ");
  if (keepAlive != std::string::npos) rest.erase(keepAlive, rest.find("\r\n", keepAlive + 2) - keepAlive);
  return rewritten + "\r\nConnection: close" + rest;
}

// Sent when the target is not loopback or cannot be reached.
constexpr const char* kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";

}  // namespace

// A status of 407 also carries a Basic challenge; every other status gets the phrase "Forbidden".
ConnectAnswer ConnectAnswer::refusal(int status, bool keepAlive, const std::string& version) {
  const std::string body = "refused\n";
  ConnectAnswer answer;
  answer.head = version + " " + std::to_string(status) +
                (status == 407 ? " Proxy Authentication Required" : " Forbidden") +
                "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                (status == 407 ? "Proxy-Authenticate: Basic realm=\"proxy\"\r\n" : "") +
                (keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n") + "\r\n" + body;
  answer.opensTunnel = false;
  answer.keepsAlive = keepAlive;
  return answer;
}

FakeConnectProxy::FakeConnectProxy()
    : listener_([this](UniqueFd client, const std::atomic<bool>& stopping) {
        serve(std::move(client), stopping);
      }) {}

std::string FakeConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<ProxiedRequest> FakeConnectProxy::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void FakeConnectProxy::setConnectAnswer(ConnectAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = std::move(answer);
}

// Connection numbers start at 1, so the records show which requests shared one connection.
void FakeConnectProxy::serve(UniqueFd client, const std::atomic<bool>& stopping) {
  std::size_t connection = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection = ++connections_;
  }
  for (;;) {
    const std::string head = readProxyRequestHead(client.get(), stopping);
    if (head.empty()) return;
    const std::string requestLine = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before any answer, so refused and failed requests are seen too.
      requests_.push_back({requestLine, headerValue(head, "Proxy-Authorization"), connection});
    }
    const std::size_t targetStart = requestLine.find(' ') + 1;
    const std::string target =
        requestLine.substr(targetStart, requestLine.find(' ', targetStart) - targetStart);
    // A plain request ends the connection after one forwarding.
    if (requestLine.rfind("CONNECT ", 0) != 0) {
      forward(client.get(), head, target, stopping);
      return;
    }
    if (!answerConnect(client.get(), target, stopping)) return;
  }
}

// True when the connection stays open for another request.
bool FakeConnectProxy::answerConnect(int client, const std::string& target,
                                     const std::atomic<bool>& stopping) {
  ConnectAnswer answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    answer = answer_;
  }
  // Reads without ever answering, so the client must rely on its own time-out.
  if (answer.silent) {
    drainUntilStopped(client, stopping);
    return false;
  }
  // Another head is read only when the refusal was sent and keeps the connection alive.
  if (!answer.opensTunnel) return sendAll(client, answer.head) && answer.keepsAlive;
  const int port = loopbackPort(target);
  UniqueFd server = port ? connectToLoopback(port) : UniqueFd();
  if (!server) {
    sendAll(client, kBadGateway);
    return false;
  }
  // After a tunnel the connection is never reused, whether the relay ran or not.
  if (sendAll(client, answer.head)) relayBoth(client, server.get(), stopping);
  return false;
}

void FakeConnectProxy::setOwnAnswer(std::string answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  ownAnswer_ = std::move(answer);
}

void FakeConnectProxy::forward(int client, const std::string& head, const std::string& target,
                               const std::atomic<bool>& stopping) {
  std::string ownAnswer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ownAnswer = ownAnswer_;
  }
  // A non-empty fixed answer replaces forwarding entirely.
  if (!ownAnswer.empty()) {
    sendAll(client, ownAnswer);
    return;
  }
  std::string hostPort;
  const std::string forwarded = originFormHead(head, target, hostPort);
  const int port = loopbackPort(hostPort);
  UniqueFd server = port ? connectToLoopback(port) : UniqueFd();
  if (!server || !sendAll(server.get(), forwarded)) {
    sendAll(client, kBadGateway);
    return;
  }
  relayBoth(client, server.get(), stopping);
}

}  // namespace deze::test
