#include "support/FakeConnectProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <string_view>

namespace deze::test {
namespace {

constexpr int kPollMs = 50;

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads up to the end of the request head; "" when the client went away first.
std::string readHead(int fd, const std::atomic<bool>& stopping) {
  std::string head;
  char buffer[4096];
  while (!stopping && head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, kPollMs) <= 0) continue;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return "";
    head.append(buffer, static_cast<std::size_t>(got));
  }
  return head;
}

std::string headerValue(const std::string& head, std::string_view name) {
  std::size_t start = head.find("\r\n");
  while (start != std::string::npos && start + 2 < head.size()) {
    start += 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    bool same = colon == name.size();
    for (std::size_t i = 0; same && i < name.size(); ++i) {
      same = std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return line.substr(line.find_first_not_of(' ', colon + 1));
    start = end;
  }
  return "";
}

// A connection to 127.0.0.1:<port> named by "host:port"; empty for any other host.
UniqueFd connectToLoopback(const std::string& hostPort) {
  const std::size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return UniqueFd();
  const std::string host = hostPort.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return UniqueFd();
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
  return fd;
}

// Copies bytes both ways until one side closes or the proxy stops.
void relay(int a, int b, const std::atomic<bool>& stopping) {
  char buffer[16384];
  pollfd both[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (!stopping) {
    if (::poll(both, 2, kPollMs) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(both[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = ::recv(both[i].fd, buffer, sizeof buffer, 0);
      if (got <= 0 || !sendAll(both[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(got)))) return;
    }
  }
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
  std::string rewritten = head.substr(0, methodEnd + 1) + path + head.substr(versionStart, lineEnd - versionStart);
  std::string rest = head.substr(lineEnd);
  const std::size_t keepAlive = rest.find("\r\nConnection: ");
  if (keepAlive != std::string::npos) rest.erase(keepAlive, rest.find("\r\n", keepAlive + 2) - keepAlive);
  return rewritten + "\r\nConnection: close" + rest;
}

}  // namespace

FakeConnectProxy::FakeConnectProxy() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(listener_.get(), 16) == 0 &&
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port_ = ntohs(address.sin_port);
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeConnectProxy::~FakeConnectProxy() {
  stopping_ = true;
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
}

std::string FakeConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ProxiedRequest> FakeConnectProxy::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void FakeConnectProxy::acceptLoop() {
  while (!stopping_) {
    pollfd waiting{listener_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, kPollMs) <= 0) continue;
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.emplace_back([this, fd = client.release()] { serve(UniqueFd(fd)); });
  }
}

void FakeConnectProxy::serve(UniqueFd client) {
  const std::string head = readHead(client.get(), stopping_);
  if (head.empty()) return;
  const std::string requestLine = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back({requestLine, headerValue(head, "Proxy-Authorization")});
  }
  const std::size_t targetStart = requestLine.find(' ') + 1;
  const std::string target = requestLine.substr(targetStart, requestLine.find(' ', targetStart) - targetStart);
  if (requestLine.rfind("CONNECT ", 0) == 0) {
    UniqueFd server = connectToLoopback(target);
    if (!server) {
      sendAll(client.get(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    if (!sendAll(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    relay(client.get(), server.get(), stopping_);
    return;
  }
  std::string hostPort;
  const std::string forwarded = originFormHead(head, target, hostPort);
  UniqueFd server = connectToLoopback(hostPort);
  if (!server || !sendAll(server.get(), forwarded)) {
    sendAll(client.get(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  relay(client.get(), server.get(), stopping_);
}

}  // namespace deze::test
