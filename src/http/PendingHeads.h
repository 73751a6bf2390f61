#pragma once
// The places for heads not yet complete of peers other than the server's own user: all
// such heads together hold at most a fixed number of places, so that their buffers and
// descriptors stay bounded. A peer's head is read before anything tells whether it holds
// the access token, so a full pool must not turn a new connection away: when every place
// is taken, the peer holding the most places gives up the one it has held longest, and
// the new head takes it. A peer that floods the pool thus only pushes out its own heads,
// and one with few heads pending (a client with the token among them) always gets in.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace deze {

class PendingHeads {
 public:
  using Ticket = std::uint64_t;  // 0: no place

  // Called, outside the pool's lock, on the head that gave up its place to a new one.
  using GiveWay = std::function<void()>;

  // A place for a head of `peer` among at most `most`; 0 only when `most` is 0. When all
  // are taken, the longest held place of the peer holding the most (of two peers holding
  // as many, the one whose place is older) is taken from it and its `giveWay` called.
  Ticket take(const std::string& peer, std::size_t most, GiveWay giveWay);
  // Gives a place back; false when it was given to another head already.
  bool release(Ticket ticket);
  // Whether `ticket` still holds its place.
  bool holds(Ticket ticket) const;

 private:
  struct Place {
    std::string peer;
    GiveWay giveWay;
  };
  // The place to give up, under the lock; 0 when none is held.
  Ticket displacedUnlocked() const;
  void eraseUnlocked(std::map<Ticket, Place>::iterator place);

  mutable std::mutex mutex_;
  // Tickets grow with each place taken: the lowest of a peer is its longest held.
  std::map<Ticket, Place> places_;
  std::map<std::string, std::set<Ticket>> byPeer_;
  Ticket next_ = 1;
};

// A place of the pool held by one connection, given back when it ends.
class PendingHeadPlace {
 public:
  PendingHeadPlace(PendingHeads& pool, PendingHeads::Ticket ticket) : pool_(&pool), ticket_(ticket) {}
  PendingHeadPlace(PendingHeadPlace&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)), ticket_(std::exchange(other.ticket_, 0)) {}
  PendingHeadPlace& operator=(PendingHeadPlace&&) = delete;
  PendingHeadPlace(const PendingHeadPlace&) = delete;
  ~PendingHeadPlace() {
    if (pool_) pool_->release(ticket_);
  }
  PendingHeads::Ticket ticket() const { return ticket_; }

 private:
  PendingHeads* pool_;
  PendingHeads::Ticket ticket_;
};

}  // namespace deze
