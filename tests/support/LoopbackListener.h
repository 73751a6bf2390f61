#pragma once
// A listening socket on 127.0.0.1 (a free port) for the fakes of network peers: each
// accepted connection is handed to the handler on a thread of its own; the destructor
// stops accepting, tells the handlers to stop and waits for them. Also the socket
// helpers those fakes share.

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "files/UniqueFd.h"

namespace deze::test {

class LoopbackListener {
 public:
  // Called once per connection; returns when `stopping` is raised at the latest.
  using Handler = std::function<void(UniqueFd connection, const std::atomic<bool>& stopping)>;

  explicit LoopbackListener(Handler handler);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  std::size_t connectionCount() const { return connections_.load(); }

 private:
  void acceptLoop();

  Handler handler_;
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// How often the fakes look at their stop flag while they wait.
constexpr int kFakePollMs = 50;

// Sends all of `data`; false when the peer went away.
bool sendAll(int fd, std::string_view data);

// Copies bytes both ways until one side closes or `stopping` is raised.
void relayBoth(int a, int b, const std::atomic<bool>& stopping);

// A connection to 127.0.0.1:<port>; empty when refused.
UniqueFd connectToLoopback(int port);

// Waits until `fd` is readable; false when `stopping` was raised first.
bool waitReadable(int fd, const std::atomic<bool>& stopping);

// Reads and drops what arrives until the peer closes or `stopping` is raised: a peer
// that never answers.
void drainUntilStopped(int fd, const std::atomic<bool>& stopping);

}  // namespace deze::test
