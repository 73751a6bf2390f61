/*
 * Every read and write of the key and its generation takes the one mutex, so install compares and
 * replaces in one step.
 */
#include "platform/SharedXaiKey.h"

#include <utility>

namespace deze {

std::string SharedXaiKey::get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return key_;
}

std::optional<std::string> SharedXaiKey::getFor(std::uint64_t generation) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (generation != generation_) return std::nullopt;
  return key_;
}

std::uint64_t SharedXaiKey::generation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

SharedXaiKey::Install SharedXaiKey::install(const std::string& key, std::uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Example: a fetch begun at generation 3, after an endLink raised it to 4, returns Stale and
  // leaves the key as it is.
  if (generation != generation_) return Install::Stale;
  if (key_ == key) return Install::Unchanged;
  key_ = key;
  return Install::Changed;
}

bool SharedXaiKey::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // clear keeps the generation, unlike endLink.
  const bool had = !key_.empty();
  key_.clear();
  return had;
}

void SharedXaiKey::endLink() {
  std::lock_guard<std::mutex> lock(mutex_);
  key_.clear();
  ++generation_;
}

}  // namespace deze
