#pragma once
// Threads that outlive the request that started them (chat workers, relayed runs):
// the server counts them, waits for them (bounded) when it stops, and after that wait
// cuts every straggler off from its state, so that no worker ever touches a server
// that is gone. Chats count here too, so that their number stays bounded whether or not
// their client is still reading.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace deze {

class ServerContext;

class WorkerTracker : public std::enable_shared_from_this<WorkerTracker> {
 public:
  // Held by a running worker for its whole run; the worker counts as running until the
  // last copy is released.
  class Ticket {
   public:
    Ticket(std::shared_ptr<WorkerTracker> owner, bool chat) : owner_(std::move(owner)), chat_(chat) {}
    ~Ticket() { owner_->leave(chat_); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    std::shared_ptr<WorkerTracker> owner_;
    bool chat_;
  };

  // Why enterChat gave no ticket.
  enum class Refusal { None, ShuttingDown, TooManyChats };

  explicit WorkerTracker(ServerContext& context) : context_(&context) {}
  WorkerTracker(const WorkerTracker&) = delete;
  WorkerTracker& operator=(const WorkerTracker&) = delete;

  // A ticket for a worker about to start; empty once the server is shutting down.
  std::shared_ptr<Ticket> enter();
  // A ticket for a chat worker, which also counts as one of the chats running; empty
  // (and `refusal` says why) once the server is shutting down or while `mostChats` chats
  // run already.
  std::shared_ptr<Ticket> enterChat(std::size_t mostChats, Refusal* refusal);

  // True from the moment shutdown begins: the waits of a worker that no stop request
  // ends (a media generation, the mirror of a finished chat) end on it. Valid for as long
  // as the tracker, which every worker shares.
  const std::atomic<bool>& stopping() const { return stopping_; }

  // Runs `use` with the server while it is there, holding it for the call only (keep
  // it short: counters, configuration copies). False, and nothing run, after shutdown.
  bool withServer(const std::function<void(ServerContext&)>& use);

  std::size_t running() const;

  // Refuses new workers, waits up to `limit` for the running ones to end, then cuts any
  // that are left off from the server. True when none was left.
  bool shutdown(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<Ticket> admit(bool chat, std::size_t mostChats, Refusal* refusal);
  void leave(bool chat);

  mutable std::mutex countMutex_;
  std::condition_variable allDone_;
  std::size_t running_ = 0;
  std::size_t runningChats_ = 0;
  std::atomic<bool> stopping_{false};

  std::shared_mutex serverMutex_;  // shared by users of the server, unique to cut it off
  ServerContext* context_;
};

}  // namespace deze
