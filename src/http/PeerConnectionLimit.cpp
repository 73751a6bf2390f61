/*
 * Counts open connections per peer key under one mutex. take admits a connection while the peer's
 * count is below the limit, and release lowers the count and drops the key at zero. takePeerPlace
 * wraps a successful take in a PeerPlace that releases it on destruction.
 */
#include "http/PeerConnectionLimit.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "http/AccessControl.h"

namespace deze {

namespace {

// "a.b.c.d" for an IPv4-mapped address, "prefix::/64" for another IPv6 one, the text
// itself for anything else.
std::string addressKey(const std::string& address) {
  in6_addr ipv6{};
  // Text that does not parse as IPv6, dotted IPv4 included, is its own key.
  if (::inet_pton(AF_INET6, address.c_str(), &ipv6) != 1) return address;
  char text[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&ipv6)) {
    ::inet_ntop(AF_INET, ipv6.s6_addr + 12, text, sizeof text);
    return text;
  }
  // Zeroing the last eight bytes keeps only the /64 prefix, so every address in one /64 gets the
  // same key: 2001:db8::1 and 2001:db8::ffff both become "2001:db8::/64".
  std::memset(ipv6.s6_addr + 8, 0, 8);
  ::inet_ntop(AF_INET6, &ipv6, text, sizeof text);
  return std::string(text) + "/64";
}

}  // namespace

std::string peerLimitKey(const std::string& address, std::optional<uid_t> loopbackUser) {
  if (loopbackUser) return "uid:" + std::to_string(*loopbackUser);
  if (isLoopbackAddress(address)) return "loopback";
  return addressKey(address);
}

bool PeerConnectionLimit::take(const std::string& peer, std::size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t& open = openByPeer_[peer];
  if (open >= limit) return false;
  ++open;
  return true;
}

void PeerConnectionLimit::release(const std::string& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = openByPeer_.find(peer);
  if (it != openByPeer_.end() && --it->second == 0) openByPeer_.erase(it);
}

bool takePeerPlace(std::optional<PeerPlace>& place, PeerConnectionLimit& limit, const std::string& key,
                   std::size_t most) {
  if (!limit.take(key, most)) return false;
  place.emplace(limit, key);
  return true;
}

}  // namespace deze
