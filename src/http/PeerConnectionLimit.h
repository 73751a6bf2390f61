#pragma once
// The connections that each peer from another machine holds open, so that one such peer
// cannot hold every connection the server serves.

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace deze {

class PeerConnectionLimit {
 public:
  // Counts one more connection of `peer`; false (and a warning) when it already holds
  // `limit` of them.
  bool take(const std::string& peer, std::size_t limit);
  // Ends one connection of `peer` that take admitted.
  void release(const std::string& peer);

 private:
  std::mutex mutex_;
  std::map<std::string, std::size_t> openByPeer_;
};

}  // namespace deze
