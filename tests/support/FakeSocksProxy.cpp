/*
 * Runs a SOCKS 5 handshake for each client the loopback listener accepts. negotiate picks the
 * authentication method and checks any user name and password. readDestination parses the connect
 * request. serve then records the request, connects only to a loopback destination and passes
 * bytes between the two sides. The recorded requests are the only state the connection threads
 * share, and the mutex guards them.
 */
#include "support/FakeSocksProxy.h"

#include <arpa/inet.h>
#include <sys/socket.h>

namespace deze::test {
namespace {

// Reads exactly `size` bytes; false when the client went away or the proxy stops.
bool readExactly(int fd, std::size_t size, std::string& out, const std::atomic<bool>& stopping) {
  // Each call reads at most 512 bytes and never more than is still needed, so any bytes after this
  // field stay in the socket for the next read.
  out.clear();
  while (out.size() < size) {
    if (!waitReadable(fd, stopping)) return false;
    char buffer[512];
    const std::size_t want = std::min(sizeof buffer, size - out.size());
    const ssize_t got = ::recv(fd, buffer, want, 0);
    // Zero means the peer closed and a negative value means an error; both end the connection.
    if (got <= 0) return false;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

// A length byte, then that many bytes.
bool readCounted(int fd, std::string& out, const std::atomic<bool>& stopping) {
  // The length is read as an unsigned char, so it runs from 0 to 255; a zero length gives an empty
  // field without reading further.
  std::string length;
  return readExactly(fd, 1, length, stopping) &&
         readExactly(fd, static_cast<unsigned char>(length[0]), out, stopping);
}

// The methods the client offers; picks user name and password when offered. A proxy
// that requires them answers "no acceptable method" to a client offering none.
bool negotiate(int fd, SocksRequest& request, SocksLogin login, const std::atomic<bool>& stopping) {
  std::string head;
  std::string methods;
  // The greeting is the version byte 5 followed by a counted list of offered methods.
  if (!readExactly(fd, 1, head, stopping) || head[0] != 5 || !readCounted(fd, methods, stopping))
    return false;
  // Method 2 (user name and password) is taken whenever it is offered, even by an Optional proxy.
  // The credentials are stored on the request before the login policy is applied.
  if (methods.find('\x02') != std::string::npos) {
    std::string version;
    if (!sendAll(fd, std::string("\x05\x02", 2)) || !readExactly(fd, 1, version, stopping) ||
        !readCounted(fd, request.user, stopping) || !readCounted(fd, request.password, stopping)) {
      return false;
    }
    // A Refused proxy reads the credentials, answers a non-zero status and fails the handshake, so
    // the request is never recorded.
    if (login == SocksLogin::Refused) {
      sendAll(fd, std::string("\x01\x01", 2));
      return false;
    }
    return sendAll(fd, std::string("\x01\x00", 2));
  }
  // Without method 2, only an Optional proxy lets the client in, and only when the client offers
  // method 0; otherwise it answers that no method is acceptable.
  if (login != SocksLogin::Optional || methods.find('\x00') == std::string::npos) {
    sendAll(fd, std::string("\x05\xFF", 2));
    return false;
  }
  return sendAll(fd, std::string("\x05\x00", 2));
}

bool readDestination(int fd, SocksRequest& request, const std::atomic<bool>& stopping) {
  std::string head;
  // Only version 5 with command 1 (connect) is accepted; the third byte is reserved and not
  // checked.
  if (!readExactly(fd, 4, head, stopping) || head[0] != 5 || head[1] != 1) return false;
  request.addressType = head[3];
  std::string address;
  char text[INET6_ADDRSTRLEN] = "";
  // The address is 4 bytes for IPv4, 16 for IPv6, or a counted host name kept as given; an unknown
  // type or a short read fails the request.
  if (request.addressType == 1 && readExactly(fd, 4, address, stopping)) {
    request.address = ::inet_ntop(AF_INET, address.data(), text, sizeof text) ? text : "";
  } else if (request.addressType == 4 && readExactly(fd, 16, address, stopping)) {
    request.address = ::inet_ntop(AF_INET6, address.data(), text, sizeof text) ? text : "";
  } else if (request.addressType == 3 && readCounted(fd, address, stopping)) {
    request.address = address;
  } else {
    return false;
  }
  std::string port;
  if (!readExactly(fd, 2, port, stopping)) return false;
  // The port is big-endian: the bytes 0x1F and 0x90 give 31 * 256 + 144 = 8080.
  request.port = static_cast<unsigned char>(port[0]) * 256 + static_cast<unsigned char>(port[1]);
  return true;
}

}  // namespace

// Each accepted connection runs serve with the listener's stopping flag, which every blocking read
// here checks through waitReadable.
FakeSocksProxy::FakeSocksProxy(SocksLogin login)
    : login_(login),
      listener_([this](UniqueFd client, const std::atomic<bool>& stopping) {
        serve(std::move(client), stopping);
      }) {}

std::string FakeSocksProxy::url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port());
}

std::vector<SocksRequest> FakeSocksProxy::requests() const {
  // Returns a copy taken under the lock, so tests can read it while connections are still being
  // served.
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void FakeSocksProxy::serve(UniqueFd client, const std::atomic<bool>& stopping) {
  SocksRequest request;
  // Connections that fail the handshake are not recorded.
  if (!negotiate(client.get(), request, login_, stopping) || !readDestination(client.get(), request, stopping))
    return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  // Only these three literal spellings count as loopback. Any other destination gets status 4
  // without a connection attempt, even a name that would resolve to loopback.
  const bool loopback =
      request.address == "127.0.0.1" || request.address == "::1" || request.address == "localhost";
  UniqueFd server = loopback ? connectToLoopback(request.port) : UniqueFd();
  // Succeeded (0) or host unreachable (4), with an empty bound address.
  const char status = server ? '\x00' : '\x04';
  // The reply always uses the IPv4 address type with a zero address and port. After a failure
  // reply, or a failed send, serve returns without relaying.
  if (!sendAll(client.get(),
               std::string("\x05", 1) + status + std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8)) ||
      !server) {
    return;
  }
  relayBoth(client.get(), server.get(), stopping);
}

}  // namespace deze::test
