#pragma once
// Reads and writes of one accepted connection's socket on a worker thread, each bounded
// by a deadline and given up (reads) once the server stops, so that no client can hold a
// worker for ever. The connection's loop owns the socket; a worker uses it only while the
// loop has no operation pending on it. Also the text form of a socket's ends.

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/ServerStop.h"

namespace deze {

class SocketIo {
 public:
  using Clock = std::chrono::steady_clock;

  // Uses `fd` (owned by the caller); `stop` outlives the connection.
  SocketIo(int fd, const ServerStop& stop, std::chrono::milliseconds writeTimeout);

  // Where the next reads must end.
  void setReadDeadline(Clock::time_point deadline) { readDeadline_ = deadline; }
  // Up to `size` bytes: >0 read, 0 at the end of the input, -1 on time-out, stop or error.
  ssize_t readSome(char* data, std::size_t size);
  // All of `bytes`, each wait for room bounded by the write time-out (also while the
  // server stops: an answer under way is delivered). False when it could not.
  bool writeAll(std::string_view bytes);
  // Whether the peer reset or hung up the connection (not: only shut down its sending side).
  bool peerHasLeft() const;
  bool stopping() const { return stop_.raised(); }

 private:
  enum class Stopping { GiveUp, KeepGoing };
  bool waitFor(short events, Clock::time_point deadline, Stopping stopping) const;
  // What has arrived, without waiting: as recv, -1 with EAGAIN when nothing has.
  ssize_t receiveNow(char* data, std::size_t size);

  int fd_;
  const ServerStop& stop_;
  std::chrono::milliseconds writeTimeout_;
  Clock::time_point readDeadline_{};
};

// The text form of an address, and its port: of a socket address, or of a socket's
// own end.
struct SocketEndpoint {
  std::string address;
  int port = 0;
};
SocketEndpoint endpointOf(const sockaddr_storage& address);
SocketEndpoint localEndpointOf(int fd);

}  // namespace deze
