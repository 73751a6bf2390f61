// The loop's part of the connections: the threads that run the event loop, and the
// hand-over of each connection an accepting thread admits to a strand of its own.

#include "http/ConnectionLoop.h"

#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "http/ConnectionAcceptor.h"
#include "http/ConnectionSession.h"
#include "http/ServerStop.h"

namespace deze {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxLoopThreads = 4;

}  // namespace

// Room for the one hand-over of accepted connections that may be waiting at a time (see
// ConnectionLoop::Impl::accepted); anything else, or larger, goes to the heap.
class HandOverSlot {
 public:
  void* take(std::size_t size) {
    if (size <= sizeof storage_ && !taken_.exchange(true)) return storage_;
    return ::operator new(size);
  }
  void give(void* memory) {
    if (memory == storage_)
      taken_ = false;
    else
      ::operator delete(memory);
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[256];
  std::atomic<bool> taken_{false};
};

// The allocator of a handler posted with the slot's memory.
template <typename T>
struct HandOverAllocator {
  using value_type = T;
  explicit HandOverAllocator(HandOverSlot& slot) : slot(&slot) {}
  template <typename U>
  HandOverAllocator(const HandOverAllocator<U>& other) : slot(other.slot) {}
  T* allocate(std::size_t n) { return static_cast<T*>(slot->take(n * sizeof(T))); }
  void deallocate(T* memory, std::size_t) { slot->give(memory); }
  template <typename U>
  bool operator==(const HandOverAllocator<U>& other) const {
    return slot == other.slot;
  }
  template <typename U>
  bool operator!=(const HandOverAllocator<U>& other) const {
    return slot != other.slot;
  }
  HandOverSlot* slot;
};

// The refusals of a flood come by the thousand a second: one line a second tells of

struct ConnectionLoop::Impl {
  Impl(UniqueFd listening, ConnectionServices services, std::size_t threads);

  // A socket as an accepting thread hands it over: on the loop's context, no strand yet.
  using AcceptedSocket = net::basic_stream_socket<tcp, net::io_context::executor_type>;

  // On an accepting thread: queues an admitted connection; false when the queue is full.
  bool queueAccepted(AcceptedConnection&& connection);
  // On a connection thread: every admitted connection waiting, each moved under a strand
  // of its own.
  void handOverAccepted();
  void handOver(AcceptedSocket queued, AdmittedPeer peer, Clock::time_point at);
  void stop();

  ConnectionServices services;
  const std::size_t threadCount;
  // Before the context: sessions that the context's destruction releases remove
  // themselves from here.
  SessionShared shared{services};
  HandOverSlot handOverSlot;  // before the context, whose end may give it back
  net::io_context context;
  net::executor_work_guard<net::io_context::executor_type> keepRunning = net::make_work_guard(context);
  // The reactor keeps a record of every socket it has seen (recycled, never freed), made
  // by the thread that registers the socket: the accepting threads register each one they
  // admit, and allocate nothing per connection besides. Their records stay packed
  // together in their own arenas, apart from the connections' memory, so that after a burst
  // of connections that memory can be given back whole (OpenSessions::ended). It queues
  // what it admits; one connection thread at a time takes the queue over, woken by a
  // handler in handOverSlot.
  struct Accepted {
    AcceptedSocket socket;
    AdmittedPeer peer;
    Clock::time_point at;
  };
  std::mutex acceptedMutex;
  std::vector<Accepted> accepted;     // filled by the accepting threads
  std::vector<Accepted> handingOver;  // emptied by the connection thread taking them over
  bool handOverPosted = false;
  bool acceptHeld = false;  // while the queue is full (ConnectionLimits::maxAcceptedWaiting)
  ConnectionAcceptor acceptor;
  tcp protocol = tcp::v4();  // the listening socket's, and so every accepted one's
};

namespace {

// Wakes a connection thread to take over the accepted sockets, in the slot's memory.
struct HandOverWaiting {
  using allocator_type = HandOverAllocator<void>;
  allocator_type get_allocator() const { return allocator_type(loop->handOverSlot); }
  void operator()() const { loop->handOverAccepted(); }
  ConnectionLoop::Impl* loop;
};

}  // namespace

std::size_t connectionLoopThreads() {
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 2, kMaxLoopThreads);
}

int foreignDescriptorCeilingFor(std::size_t openFileLimit) {
  const std::size_t reserve = std::clamp<std::size_t>(openFileLimit / 4, 64, 8192);
  if (openFileLimit <= reserve) return 1;  // no room for foreign connections at all
  return static_cast<int>(std::min<std::size_t>(openFileLimit - reserve, INT32_MAX));
}

ConnectionLoop::Impl::Impl(UniqueFd listening, ConnectionServices services, std::size_t threads)
    : services(std::move(services)),
      threadCount(std::max<std::size_t>(1, threads)),
      acceptor(std::move(listening), this->services.limits, this->services.peers,
               [this](AcceptedConnection&& connection) { return queueAccepted(std::move(connection)); },
               threadCount) {
  if (acceptor.family() == AF_INET6) protocol = tcp::v6();
}

bool ConnectionLoop::Impl::queueAccepted(AcceptedConnection&& connection) {
  bool wake = false;
  bool full = false;
  try {
    AcceptedSocket socket(context);
    boost::system::error_code ec;
    socket.assign(protocol, connection.socket.get(), ec);
    if (ec) {
      spdlog::warn("[Server] Cannot take over an accepted connection: {}", ec.message());
      return true;
    }
    connection.socket.release();
    std::lock_guard<std::mutex> lock(acceptedMutex);
    accepted.push_back(Accepted{std::move(socket), std::move(connection.peer), connection.at});
    wake = !std::exchange(handOverPosted, true);
    full = acceptHeld = accepted.size() >= std::max<std::size_t>(1, services.limits.maxAcceptedWaiting);
  } catch (const std::exception& e) {
    spdlog::warn("[Server] Cannot take over an accepted connection: {}", e.what());
  }
  if (wake) net::post(context, HandOverWaiting{this});
  return !full;
}

void ConnectionLoop::Impl::handOverAccepted() {
  for (;;) {
    bool resume = false;
    {
      std::lock_guard<std::mutex> lock(acceptedMutex);
      if (accepted.empty()) {
        handOverPosted = false;
        return;
      }
      handingOver.swap(accepted);
      resume = std::exchange(acceptHeld, false);
    }
    if (resume) acceptor.resume();
    for (Accepted& connection : handingOver) {
      try {
        handOver(std::move(connection.socket), std::move(connection.peer), connection.at);
      } catch (const std::exception& e) {
        spdlog::warn("[Server] Cannot take over an accepted connection: {}", e.what());
      }
    }
    handingOver.clear();
  }
}

// The strand (and the executor that carries it) lives as long as the connection, so it
// is made here rather than on an accepting thread. Moving the socket under it registers
// it again, which takes the record its release has just given back.
void ConnectionLoop::Impl::handOver(AcceptedSocket queued, AdmittedPeer peer, Clock::time_point at) {
  if (services.stop.raised()) return;
  tcp::socket socket(net::make_strand(context));
  boost::system::error_code ec;
  const auto handle = queued.release(ec);
  if (!ec) {
    socket.assign(protocol, handle, ec);
    if (ec) ::close(handle);
  }
  if (ec) {
    spdlog::warn("[Server] Cannot take over an accepted connection: {}", ec.message());
    return;
  }
  auto executor = socket.get_executor();
  net::post(executor, [this, socket = std::move(socket), peer = std::move(peer), at]() mutable {
    if (!services.stop.raised()) startSession(shared, std::move(socket), std::move(peer), at);
  });
}

void ConnectionLoop::Impl::stop() {
  acceptor.stop();
  shared.open.closeAll();
  net::post(context, [this] { keepRunning.reset(); });
}

ConnectionLoop::ConnectionLoop(UniqueFd listening, ConnectionServices services, std::size_t threads)
    : impl_(std::make_unique<Impl>(std::move(listening), std::move(services), threads)) {}

ConnectionLoop::~ConnectionLoop() = default;

namespace {

// Runs `context` until it has no more work; a handler's exception is logged and the
// context goes on.
void runLogged(net::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      spdlog::error("[Server] The connection loop failed: {}", e.what());
    } catch (...) {
      spdlog::error("[Server] The connection loop failed");
    }
  }
}

}  // namespace

void ConnectionLoop::run() {
  std::vector<std::thread> accepting;
  for (std::size_t lane = 0; lane < impl_->acceptor.lanes(); ++lane) {
    try {
      accepting.emplace_back([impl = impl_.get(), lane] { impl->acceptor.run(lane); });
    } catch (const std::system_error& e) {
      spdlog::warn("[Server] Could not start an accepting thread: {}", e.what());
    }
  }
  if (accepting.empty()) {
    spdlog::error("[Server] No accepting thread could be started");
    impl_->acceptor.closeListening();
    return;
  }
  const auto runContext = [impl = impl_.get()] { runLogged(impl->context); };
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < impl_->threadCount; ++i) {
    try {
      others.emplace_back(runContext);
    } catch (const std::system_error& e) {
      spdlog::warn("[Server] Could not start another connection thread: {}", e.what());
    }
  }
  runContext();
  for (auto& thread : others) thread.join();
  for (auto& thread : accepting) thread.join();
  impl_->acceptor.closeListening();
}

void ConnectionLoop::stop() { impl_->stop(); }

}  // namespace deze
