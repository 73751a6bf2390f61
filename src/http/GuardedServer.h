#pragma once
// The HTTP library's server with its connections guarded: each connection is read
// through a stream that bounds the time and size of every request head and the bytes
// after it, and one peer from another machine may hold only a few connections open
// (PeerConnectionLimit); the worker pool (ElasticThreadPool) grows with the open
// connections, so that slow or stalled clients cannot take every worker from the page
// and the API.
// Relies on cpp-httplib 0.11.4's protected members: see the version check in CMakeLists.txt.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/BodyFraming.h"
#include "http/ElasticThreadPool.h"
#include "http/PeerConnectionLimit.h"
#include "http/RangeHeaderFilter.h"

namespace deze {

struct ConnectionLimits {
  // From the first byte of a request (from the accept, for the first request of a
  // connection) to the end of its head.
  std::chrono::milliseconds headTimeout{10'000};
  std::size_t maxHeadBytes = 64 * 1024;
  // Bytes read after one request head, whatever the body's coding; the routes bound
  // the decoded body themselves.
  std::size_t maxBytesAfterHead = 128u * 1024u * 1024u;
  // Connections open at once from one address that is not a loopback address.
  std::size_t maxConnectionsPerRemotePeer = 16;
};

// What the request handlers know of the connection that carries the current request.
struct ConnectionInfo {
  std::string rawHead;  // the request line and header lines exactly as received
  // Where the head says the body ends, judged from rawHead once it is complete; a
  // refused framing is answered by the admission step and the connection closed.
  BodyFraming framing;
  // Set by a handler that answers without reading the request's body: the connection
  // is closed after the answer instead of reading the body as the next request.
  bool closeAfterResponse = false;
  int socket = -1;  // the connection's socket, for the checks below
};

// The connection the calling thread is serving a request of; nullptr outside a
// request (or for a server that is not a GuardedServer).
ConnectionInfo* currentConnection();

// True when the connection the calling thread serves was reset or hung up (as the
// socket reports it): a long answer (an event stream) can end without waiting for a
// write to fail. A peer that only shut down its sending side has not left. False
// outside a request.
bool currentPeerHasLeft();

// Every value of header `name` (compared without case) in a raw request head, undecoded
// and without surrounding blanks, in order.
std::vector<std::string> rawHeaderValues(std::string_view rawHead, std::string_view name);

class GuardedServer : public httplib::Server {
 public:
  GuardedServer() = default;
  // Only before listening starts.
  void setLimits(const ConnectionLimits& limits) { limits_ = limits; }
  const ConnectionLimits& limits() const { return limits_; }
  // Only before listening starts: the requests that may be answered with byte ranges.
  // Any other request's Range header (and every one the library cannot parse) is kept
  // from the library, so that it is answered as if it had none.
  void setRangeTest(RangeTest test) { rangeTest_ = std::move(test); }
  // The library listens with a backlog of a few connections, so that a burst of
  // connections (a page opening several at once) waits for a retried handshake; after
  // binding, this lets the system queue as many as it allows.
  void widenListenBacklog();

 private:
  bool process_and_close_socket(socket_t sock) override;
  void serveConnection(socket_t sock);
  bool serving() const { return svr_sock_ != INVALID_SOCKET; }

  ConnectionLimits limits_;
  RangeTest rangeTest_;
  PeerConnectionLimit peers_;
};

}  // namespace deze
