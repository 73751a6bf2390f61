#pragma once
// What the platform link keeps for a serving run beside the HTTP server: the xAI key
// the account's platform settings share with this node, the link's waits and the lock
// the platform thread holds while it hands on one poll's relayed requests. Whoever
// builds the server owns it, for as long as the server lives, and hands it to the
// platform thread and to the routes that read or end the link.

#include <mutex>
#include <string>

#include "platform/PlatformLinkSettings.h"
#include "platform/SharedXaiKey.h"

namespace deze {

class PlatformState {
 public:
  PlatformState() = default;
  PlatformState(const PlatformState&) = delete;
  PlatformState& operator=(const PlatformState&) = delete;

  // The shared xAI key now (may be empty).
  std::string xaiKey() const { return key_.get(); }
  // The shared key with the generation of the link it came from.
  SharedXaiKey& key() { return key_; }
  const SharedXaiKey& key() const { return key_; }
  // Tests: a shared key as the current link's fetch would install it.
  void setXaiKey(const std::string& key) { key_.install(key, key_.generation()); }

  // The waits of the platform link; change them only before the server starts.
  PlatformLinkSettings& link() { return link_; }
  const PlatformLinkSettings& link() const { return link_; }

  // Held while the platform thread hands on the relayed requests of one poll.
  std::mutex& relayMutex() { return relayMutex_; }

 private:
  SharedXaiKey key_;  // memory only
  PlatformLinkSettings link_;
  std::mutex relayMutex_;
};

}  // namespace deze
