#include "http/PeerConnectionLimit.h"

#include <spdlog/spdlog.h>

namespace deze {

bool PeerConnectionLimit::take(const std::string& peer, std::size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t& open = openByPeer_[peer];
  if (open >= limit) {
    spdlog::warn("[Server] Refused a connection from {}: {} already open", peer, open);
    return false;
  }
  ++open;
  return true;
}

void PeerConnectionLimit::release(const std::string& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = openByPeer_.find(peer);
  if (it != openByPeer_.end() && --it->second == 0) openByPeer_.erase(it);
}

}  // namespace deze
