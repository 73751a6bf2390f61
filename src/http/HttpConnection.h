#pragma once
// One accepted connection, served request after request: each head is parsed (and
// bounded in time and size) before anything acts on it, its body is read only when the
// server asks for it, and the connection is kept only while every request on it was
// framed beyond doubt and read to its end.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

#include "core/UniqueFd.h"
#include "http/HttpReply.h"
#include "http/IncomingRequest.h"

namespace deze {

struct ConnectionLimits {
  // From the first byte of a request (from the accept, for the first request of a
  // connection) to the end of its head.
  std::chrono::milliseconds headTimeout{10'000};
  std::size_t maxHeadBytes = 64 * 1024;
  // How long an idle connection waits for its next request.
  std::chrono::milliseconds keepAliveTimeout{2'000};
  // Each read of a body and each write of an answer.
  std::chrono::milliseconds readTimeout{5'000};
  std::chrono::milliseconds writeTimeout{5'000};
  // Connections open at once from one address that is not a loopback address.
  std::size_t maxConnectionsPerRemotePeer = 16;
};

// Answers one request whose head has been read; `request.bodySource` reads its body.
// Sets reply.closeConnection when the connection must not be used again.
using RequestServer = std::function<void(IncomingRequest& request, HttpReply& reply)>;

// What the connection knows of its peer before any request.
struct ConnectionPeer {
  std::string address;
  bool serverUser = false;  // a loopback socket of the user running the server
};

// Serves `fd` until it closes, the server stops or a request cannot be framed; never
// throws. `accepted` is when the connection was accepted (the first head's time runs
// from there).
void serveConnection(UniqueFd fd, const ConnectionPeer& peer, const ConnectionLimits& limits,
                     const RequestServer& serve, const std::atomic<bool>& stopping,
                     std::chrono::steady_clock::time_point accepted);

}  // namespace deze
