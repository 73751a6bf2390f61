/*
 * Counts workers through shared tickets: admit checks the stop flag and the chat bound under
 * countMutex_, and each Ticket's destructor calls leave. shutdown waits on allDone_ for the count
 * to reach zero, then takes serverMutex_ exclusively to null context_, after which withServer runs
 * nothing.
 */
#include "http/WorkerTracker.h"

#include <spdlog/spdlog.h>

#include <utility>

namespace deze {

std::shared_ptr<WorkerTracker::Ticket> WorkerTracker::admit(bool chat, std::size_t mostChats,
                                                            Refusal* refusal) {
  Refusal why = Refusal::None;
  {
    std::lock_guard<std::mutex> lock(countMutex_);
    if (stopping_) {
      why = Refusal::ShuttingDown;
    } else if (chat && runningChats_ >= mostChats) {
      why = Refusal::TooManyChats;
    } else {
      ++running_;
      if (chat) ++runningChats_;
    }
  }
  if (refusal) *refusal = why;
  if (why != Refusal::None) return nullptr;
  // The ticket is built outside the lock, and its shared owner keeps the tracker alive for as long
  // as any worker holds one.
  return std::make_shared<Ticket>(shared_from_this(), chat);
}

std::shared_ptr<WorkerTracker::Ticket> WorkerTracker::enter() { return admit(false, 0, nullptr); }

std::shared_ptr<WorkerTracker::Ticket> WorkerTracker::enterChat(std::size_t mostChats, Refusal* refusal) {
  return admit(true, mostChats, refusal);
}

void WorkerTracker::leave(bool chat) {
  {
    std::lock_guard<std::mutex> lock(countMutex_);
    --running_;
    if (chat) --runningChats_;
  }
  allDone_.notify_all();
}

bool WorkerTracker::withServer(const std::function<void(ServerContext&)>& use) {
  std::shared_lock<std::shared_mutex> lock(serverMutex_);
  if (!context_) return false;
  use(*context_);
  return true;
}

std::size_t WorkerTracker::running() const {
  std::lock_guard<std::mutex> lock(countMutex_);
  return running_;
}

bool WorkerTracker::shutdown(std::chrono::milliseconds limit) {
  std::size_t left = 0;
  // Set before the wait, so admit refuses anything new while the running count drains.
  stopping_ = true;
  {
    std::unique_lock<std::mutex> lock(countMutex_);
    allDone_.wait_for(lock, limit, [this] { return running_ == 0; });
    left = running_;
  }
  // The exclusive lock waits for any withServer call still using the context before it is cut off.
  std::unique_lock<std::shared_mutex> cut(serverMutex_);
  context_ = nullptr;
  if (left > 0)
    spdlog::warn("[Server] {} worker(s) still running at shutdown; they go on without the server", left);
  return left == 0;
}

}  // namespace deze
