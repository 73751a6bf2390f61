#pragma once
// The connections that each peer other than the server's own user holds open, so that
// one such peer cannot hold every connection the server serves.

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace deze {

// The key a peer's connections are counted under: a loopback peer of another user by its
// user ("uid:<n>"; one whose user is unknown under "loopback"), a peer from another
// machine by its address, an IPv6 one by its /64 (one machine commonly holds a whole
// /64, as a loopback user holds all of 127.0.0.0/8).
std::string peerLimitKey(const std::string& address, std::optional<uid_t> loopbackUser);

class PeerConnectionLimit {
 public:
  // Counts one more connection of `peer`; false when it already holds `limit` of them.
  bool take(const std::string& peer, std::size_t limit);
  // Ends one connection of `peer` that take admitted.
  void release(const std::string& peer);

 private:
  std::mutex mutex_;
  std::map<std::string, std::size_t> openByPeer_;
};

// A counted connection of one peer, given back when the connection ends.
class PeerPlace {
 public:
  PeerPlace(PeerConnectionLimit& limit, std::string key) : limit_(&limit), key_(std::move(key)) {}
  PeerPlace(PeerPlace&& other) noexcept : limit_(std::exchange(other.limit_, nullptr)), key_(std::move(other.key_)) {}
  PeerPlace& operator=(PeerPlace&&) = delete;
  PeerPlace(const PeerPlace&) = delete;
  ~PeerPlace() {
    if (limit_) limit_->release(key_);
  }

 private:
  PeerConnectionLimit* limit_;
  std::string key_;
};

// Counts one more connection of `key` into `place`; false when its peer holds `most`.
bool takePeerPlace(std::optional<PeerPlace>& place, PeerConnectionLimit& limit, const std::string& key,
                   std::size_t most);

}  // namespace deze
