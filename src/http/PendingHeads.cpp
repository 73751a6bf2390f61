/*
 * Places live in places_, keyed by tickets that only grow, and byPeer_ indexes each peer's
 * tickets. take pushes out a place when the pool is full. release and eraseUnlocked keep both maps
 * in step, and holds tells whether a ticket is still held.
 */
#include "http/PendingHeads.h"

namespace deze {

PendingHeads::Ticket PendingHeads::take(const std::string& peer, std::size_t most, GiveWay giveWay) {
  if (most == 0) return 0;
  GiveWay displacedGiveWay;
  Ticket ticket = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (places_.size() >= most) {
      const auto displaced = places_.find(displacedUnlocked());
      if (displaced != places_.end()) {
        displacedGiveWay = std::move(displaced->second.giveWay);
        eraseUnlocked(displaced);
      }
    }
    ticket = next_++;
    places_.emplace(ticket, Place{peer, std::move(giveWay)});
    byPeer_[peer].insert(ticket);
  }
  // The callback runs after the lock is released, so it can call release or holds on this pool
  // without deadlocking on the non-recursive mutex.
  if (displacedGiveWay) displacedGiveWay();
  return ticket;
}

bool PendingHeads::release(Ticket ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto place = places_.find(ticket);
  if (place == places_.end()) return false;
  eraseUnlocked(place);
  return true;
}

bool PendingHeads::holds(Ticket ticket) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return places_.contains(ticket);
}

// A walk over the peers that hold places: no more of them than places, a few hundred.
PendingHeads::Ticket PendingHeads::displacedUnlocked() const {
  std::size_t most = 0;
  Ticket oldest = 0;
  for (const auto& [peer, tickets] : byPeer_) {
    const Ticket first = *tickets.begin();
    // If peer A holds tickets {3,7} and B holds {2,9}, both hold 2, so B's ticket 2 is chosen
    // because it is older.
    if (tickets.size() > most || (tickets.size() == most && first < oldest)) {
      most = tickets.size();
      oldest = first;
    }
  }
  return oldest;
}

void PendingHeads::eraseUnlocked(std::map<Ticket, Place>::iterator place) {
  const auto peer = byPeer_.find(place->second.peer);
  if (peer != byPeer_.end()) {
    peer->second.erase(place->first);
    if (peer->second.empty()) byPeer_.erase(peer);
  }
  places_.erase(place);
}

}  // namespace deze
