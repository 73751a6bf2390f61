#include "http/PeerConnectionLimit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>

#include <cstring>

namespace deze {

std::string peerLimitKey(const std::string& address, std::optional<uid_t> loopbackUser) {
  if (loopbackUser) return "uid:" + std::to_string(*loopbackUser);
  // One IPv6 site is handed a whole /64: its addresses count as one peer.
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1 || IN6_IS_ADDR_V4MAPPED(&v6)) return address;
  std::memset(v6.s6_addr + 8, 0, 8);
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/64";
}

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
