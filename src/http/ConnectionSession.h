#pragma once
// One admitted connection, in the manner of Beast's asynchronous server: its heads are
// read on the event loop, each bounded in time and size and checked before anything
// acts on it; an admitted request takes a worker, which reads its body when the server
// asks for it and writes its answer, then hands the connection back for its next head.
// A connection is kept only while every request on it was framed beyond doubt and read
// to its end.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>

#include "http/ConnectionAcceptor.h"
#include "http/PendingHeads.h"
#include "http/RefusalLog.h"

namespace deze {

struct ConnectionServices;

// The sessions open on one loop, each with the way to close it at the loop's stop; and
// the memory of a burst of them, given back once the burst is over.
class OpenSessions {
 public:
  void started(const void* session, std::function<void()> close);
  void ended(const void* session);
  // Closes every open session, each on its own strand (one a worker holds when the
  // worker hands it back).
  void closeAll();

 private:
  std::mutex mutex_;
  std::map<const void*, std::function<void()>> closeInLoop_;  // one entry per open session
  // The most sessions open at once since memory was last given back.
  std::size_t openPeak_ = 0;
};

// What the sessions of one loop share; it outlives them all.
struct SessionShared {
  explicit SessionShared(const ConnectionServices& services) : services(services) {}

  const ConnectionServices& services;
  PendingHeads foreignPendingHeads;
  OpenSessions open;
  RefusalLog headRefusals{"request heads refused"};
  RefusalLog targetRefusals{"request targets refused"};
  RefusalLog codingRefusals{"transfer codings refused"};
  RefusalLog hostRefusals{"requests refused for their Host"};
  RefusalLog displacedHeads{"pending heads closed for newer ones"};
};

// Starts the session of an admitted connection whose socket is under a strand of its
// own; the first head's time runs from `connection.at`. On that strand.
void startSession(SessionShared& shared, boost::asio::ip::tcp::socket socket, AdmittedPeer peer,
                  std::chrono::steady_clock::time_point accepted);

}  // namespace deze
