#pragma once
// The accepting side of the server's connections, on threads of its own. It takes each
// connection the kernel has queued, asks the kernel who a loopback peer is, and refuses
// there and then a peer other than the server's own user that is over its limits (its
// connections, the descriptors kept for the server's own user) or whose user could not
// be asked: a refused socket is never registered with the event loop and nothing is set
// on it, so that refusing a flood costs less than flooding. A refusal is answered 503
// and its socket closed after a short drain, so that its client reads the answer rather
// than a reset. Every other connection is handed to the loop, counted from now on.

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/UniqueFd.h"
#include "http/PeerConnectionLimit.h"
#include "http/PeerUser.h"
#include "http/RefusalLog.h"

namespace deze {

struct ConnectionLimits;

// What the server knows of an admitted connection's peer.
struct AdmittedPeer {
  std::string address;
  bool serverUser = false;  // a loopback socket of the user running the server
  // A peer other than the server's own user: its connection counted under `key` until
  // the connection ends.
  std::optional<PeerPlace> place;
  std::string key;
};

struct AcceptedConnection {
  UniqueFd socket;  // non-blocking
  AdmittedPeer peer;
  std::chrono::steady_clock::time_point at;
};

class ConnectionAcceptor {
 public:
  // Takes an admitted connection over, on an accepting thread (from several at once);
  // false when the taker now holds as many as it may: that thread's accepting then waits
  // until resume().
  using Taker = std::function<bool(AcceptedConnection&& connection)>;

  // `listening`: a bound, listening TCP socket, accepted from on `lanes` threads, each
  // with its own question to the kernel (all opened here, before anything is served).
  // `limits` and `peers` outlive the acceptor.
  ConnectionAcceptor(UniqueFd listening, const ConnectionLimits& limits, PeerConnectionLimit& peers, Taker take,
                     std::size_t lanes = 1);
  ~ConnectionAcceptor();
  ConnectionAcceptor(const ConnectionAcceptor&) = delete;
  ConnectionAcceptor& operator=(const ConnectionAcceptor&) = delete;

  // AF_INET or AF_INET6: the listening socket's family, and every accepted one's.
  int family() const { return family_; }
  std::size_t lanes() const { return lanes_.size(); }
  // Accepts until stop(), on the calling thread, as lane `lane` (below lanes()); closes
  // the lane's refusals still draining before it returns. Never throws.
  void run(std::size_t lane);
  // Once no lane runs any more: closes the listening socket.
  void closeListening() { listening_.reset(); }
  // From any thread: accepting goes on after the taker was full.
  void resume();
  // From any thread, at any time, more than once: every run() returns soon, or at once.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Draining {
    UniqueFd socket;
    Clock::time_point until;
    std::size_t read = 0;
  };
  // What one accepting thread keeps of its own.
  struct Lane {
    PeerUserQuery owners;
    UniqueFd wakeFd;  // an eventfd: stop() and resume() from other threads
    std::atomic<bool> resumeWanted{false};
    bool held = false;                 // the taker was full
    Clock::time_point pausedUntil{};  // after a failed accept
    std::vector<Draining> draining;
  };
  enum class Input { Open, Ended };

  static void wake(Lane& lane);
  static void takeWakes(Lane& lane);
  static int pollTimeout(const Lane& lane, Clock::time_point now);
  void serve(Lane& lane);
  void acceptWaiting(Lane& lane);
  void decide(Lane& lane, UniqueFd socket, const sockaddr_storage& remote);
  // The owner of a loopback peer's socket; `asked` false when the kernel could not say.
  PeerUserAnswer loopbackOwner(Lane& lane, int socket, const sockaddr_storage& remote);
  void refuse(Lane& lane, UniqueFd socket, RefusalLog& log, const std::string& line);
  static Input readWhatCame(Draining& refusal);
  static void serviceDrains(Lane& lane, const std::vector<pollfd>& polled, std::size_t first, Clock::time_point now);

  UniqueFd listening_;
  const ConnectionLimits& limits_;
  PeerConnectionLimit& peers_;
  Taker take_;
  int family_ = 0;
  // The listening socket's own end when it is bound to one address (every connection's
  // local end then); unset for a socket bound to every address.
  std::optional<sockaddr_storage> fixedLocalEnd_;
  const uid_t serverUser_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<bool> stopped_{false};
  RefusalLog acceptFailures_{"failed accepts"};
  RefusalLog descriptorRefusals_{"connections refused for the descriptors kept"};
  RefusalLog peerRefusals_{"connections refused for their peer's limit"};
  RefusalLog unaskedRefusals_{"connections refused for an unknown user"};
};

}  // namespace deze
