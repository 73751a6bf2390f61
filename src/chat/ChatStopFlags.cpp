/*
 * Keeps raw flag pointers in a set; each handle's deleter unregisters its flag and then deletes
 * it.
 */
#include "chat/ChatStopFlags.h"

namespace deze {

std::shared_ptr<const std::atomic<bool>> ChatStopFlags::add() {
  auto* flag = new std::atomic<bool>(false);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flags_.insert(flag);
  }
  // Held weakly, so a handle that outlives the registry only deletes its flag.
  std::weak_ptr<ChatStopFlags> registry = weak_from_this();
  return std::shared_ptr<const std::atomic<bool>>(flag, [registry](const std::atomic<bool>* released) {
    auto* owned = const_cast<std::atomic<bool>*>(released);
    if (auto alive = registry.lock()) alive->remove(owned);
    delete owned;
  });
}

void ChatStopFlags::remove(std::atomic<bool>* flag) {
  std::lock_guard<std::mutex> lock(mutex_);
  flags_.erase(flag);
}

void ChatStopFlags::stopAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  // remove takes the same mutex, so no flag is deleted while this loop runs.
  for (std::atomic<bool>* flag : flags_) flag->store(true);
}

}  // namespace deze
