#pragma once
// A TCP connection to a server under test for tests that write raw bytes (a request
// head cut short, a body pushed past a limit, a chat request read chunk by chunk) and
// see exactly what comes back over the wire.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "files/UniqueFd.h"

namespace deze::test {

class RawConnection {
 public:
  // Connects to `address` (IPv4 text) at `port`; connected() tells whether it worked.
  explicit RawConnection(int port, const std::string& address = "127.0.0.1");

  bool connected() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  // Bounds every later blocking send (and the receive of rawExchange).
  void setSendTimeout(std::chrono::milliseconds timeout);

  // Sends all of `bytes`; false when the connection would not take them (closed, or
  // full for longer than the send time-out).
  bool send(std::string_view bytes);

  // What arrives within `timeout`, at most `maxBytes`: "" on time-out or close (then
  // peerClosed() is true).
  std::string receive(std::chrono::milliseconds timeout, std::size_t maxBytes = 64 * 1024);

  // Whether the peer closes the connection within `wait`; what arrived before the close
  // is appended to `received` when given.
  bool closedWithin(std::chrono::milliseconds wait, std::string* received = nullptr);
  bool peerClosed() const { return peerClosed_; }

  void close() { fd_.reset(); }
  // Shuts down the sending side only (the peer reads the end of its input); receiving
  // goes on.
  void closeSending();
  // Closes with a reset instead of the orderly end, as a client that was killed.
  void reset();

 private:
  UniqueFd fd_;
  bool peerClosed_ = false;
};

// Sends `request` on a fresh loopback connection and returns the first bytes of the
// answer that arrive within `timeout` ("" when none).
std::string rawExchange(int port, const std::string& request,
                        std::chrono::milliseconds timeout = std::chrono::seconds(3));

// Whether the server of this process listening on `port` (IPv4) has dealt with each of
// `clients`: it has read all they sent (the kernel holds no unread byte at its end of
// their connections, as /proc/net/tcp says) or closed their connection. A connection
// still waiting in the listening queue, or one whose bytes a worker has yet to read, is
// not dealt with.
bool serverHasTakenUp(int port, const std::vector<std::unique_ptr<RawConnection>>& clients);

}  // namespace deze::test
