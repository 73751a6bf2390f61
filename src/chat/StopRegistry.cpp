/*
 * Hands out stop flags tracked in a set. Each flag's deleter removes it from the registry and
 * frees it, so stopAll sets only flags someone still holds.
 */
#include "chat/StopRegistry.h"

namespace deze {

std::shared_ptr<const std::atomic<bool>> StopRegistry::add() {
  auto* flag = new std::atomic<bool>(false);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flags_.insert(flag);
  }
  // A weak reference lets flags outlive the registry without keeping it alive; weak_from_this is
  // empty unless the registry is owned by a shared_ptr.
  std::weak_ptr<StopRegistry> registry = weak_from_this();
  return std::shared_ptr<const std::atomic<bool>>(flag, [registry](const std::atomic<bool>* released) {
    auto* owned = const_cast<std::atomic<bool>*>(released);
    if (auto alive = registry.lock()) alive->remove(owned);
    delete owned;
  });
}

void StopRegistry::remove(std::atomic<bool>* flag) {
  std::lock_guard<std::mutex> lock(mutex_);
  flags_.erase(flag);
}

void StopRegistry::stopAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::atomic<bool>* flag : flags_) flag->store(true);
}

std::size_t StopRegistry::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flags_.size();
}

}  // namespace deze
