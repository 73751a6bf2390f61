#pragma once
// The server's connections on one event loop, in three parts: the accepting threads
// (ConnectionAcceptor), which refuse what it must before a socket is registered
// anywhere; the hand-over of what it admits to the loop's threads (here); and each
// connection's session (ConnectionSession), which reads its heads and hands its
// requests to the workers. Every peer but the server's own user is known and counted
// from its accept, so that no other user of the machine or other machine can take the
// server's descriptors or memory. The loop's library stays inside the session's and
// the loop's source files.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "files/UniqueFd.h"
#include "http/HttpReply.h"
#include "http/IncomingRequest.h"

namespace deze {

class ElasticThreadPool;
class PeerConnectionLimit;
class ServerStop;

struct ConnectionLimits {
  // From the first byte of a request (from the accept, for the first request of a
  // connection) to the end of its head.
  std::chrono::milliseconds headTimeout{10'000};
  std::size_t maxHeadBytes = 64 * 1024;
  // Header fields in one head, at most; a head of more is answered 431.
  std::size_t maxHeaderFields = 100;
  // How long an idle connection waits for its next request.
  std::chrono::milliseconds keepAliveTimeout{2'000};
  // Each read of a body and each write of an answer.
  std::chrono::milliseconds readTimeout{5'000};
  std::chrono::milliseconds writeTimeout{5'000};
  // Connections open at once from one peer other than the server's own user: another
  // machine counted by its address (an IPv6 one by its /64), another local user by its
  // user (whichever loopback addresses it uses).
  std::size_t maxConnectionsPerRemotePeer = 16;
  // Connections of peers other than the server's own user that wait for a head or are
  // reading one, all such peers together; each holds at most maxHeadBytes and one read.
  // A new one is still let in when all are held: the peer holding the most gives up its
  // longest-waiting head (see PendingHeads.h), so no peer can keep another out.
  std::size_t maxForeignPendingHeads = 256;
  // A connection of a peer other than the server's own user whose descriptor number is
  // this or more is refused at its accept, before it is handed anywhere: the kernel hands
  // out the lowest free number, so that many descriptors are open (every connection
  // accepted and not yet refused among them), and the rest are kept for the server's own
  // user's connections and its files. 0: no ceiling.
  int foreignDescriptorCeiling = 0;
  // Connections refused at their accept that are kept open a moment after their answer,
  // at most, so that their clients read it rather than a reset; beyond them a refusal
  // closes at once.
  std::size_t maxRefusalsDraining = 16;
  // Admitted connections queued for a connection thread to take over, at most: accepting
  // waits while the queue is full (the kernel's backlog keeps the connections meanwhile).
  std::size_t maxAcceptedWaiting = 128;
};

// The ceiling for a process allowed `openFileLimit` descriptors: a quarter of them kept
// for the server's own user, at least 64 and at most 8192.
int foreignDescriptorCeilingFor(std::size_t openFileLimit);

// Answers one request whose head has been read; `request.bodySource` reads its body.
// Sets reply.closeConnection when the connection must not be used again.
using RequestServer = std::function<void(IncomingRequest& request, HttpReply& reply)>;

// What the loop uses of the server; all of it outlives the loop.
struct ConnectionServices {
  const ConnectionLimits& limits;
  PeerConnectionLimit& peers;
  ElasticThreadPool& workers;
  // Raised before stop() is called: workers' reads give up, no connection is kept.
  const ServerStop& stop;
  RequestServer serve;
};

// The threads the loop runs on, and the accepting threads beside them: min(cores, 4),
// at least 2.
std::size_t connectionLoopThreads();

class ConnectionLoop {
 public:
  // Takes over `listening` (a bound, listening TCP socket).
  ConnectionLoop(UniqueFd listening, ConnectionServices services, std::size_t threads = connectionLoopThreads());
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  // Serves until stop(), on the calling thread and the loop's others, with the accepts
  // on threads of their own (as many as the loop's); never throws. Returns at once when
  // no accepting thread can be started.
  // Connections that a worker still holds when it returns close when the worker hands
  // them back or when the loop is destroyed (after the workers have ended).
  void run();
  // From any thread, at any time, more than once: closes the listening socket and every
  // connection waiting in the loop, and lets run() return.
  void stop();

  struct Impl;  // the loop's state, with its library's types (ConnectionLoop.cpp)

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace deze
