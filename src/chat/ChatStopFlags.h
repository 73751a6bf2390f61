#pragma once
// The stop flags of the text chats that are running: a stop request and a stopping
// server set them all.

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

namespace deze {

// A chat gets a fresh flag of its own; stopAll sets every flag registered at that moment.
class ChatStopFlags : public std::enable_shared_from_this<ChatStopFlags> {
 public:
  // A new flag, registered until the last copy of the returned handle is released
  // (the handle may outlive the registry).
  std::shared_ptr<const std::atomic<bool>> add();
  // Sets every registered flag.
  void stopAll();

 private:
  void remove(std::atomic<bool>* flag);

  mutable std::mutex mutex_;
  std::set<std::atomic<bool>*> flags_;
};

}  // namespace deze
