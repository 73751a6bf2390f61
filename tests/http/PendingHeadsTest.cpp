#include "http/PendingHeads.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace deze {
namespace {

// A pool whose heads record which of them gave way.
class PendingHeadsTest : public ::testing::Test {
 protected:
  PendingHeads::Ticket take(const std::string& peer, std::size_t most = 4) {
    const std::size_t index = peers_.size();
    peers_.push_back(peer);
    const PendingHeads::Ticket ticket = pool_.take(peer, most, [this, index] { gaveWay_.push_back(index); });
    tickets_.push_back(ticket);
    return ticket;
  }
  // How many of the places taken through take() are still held.
  std::size_t held() const {
    std::size_t count = 0;
    for (const PendingHeads::Ticket ticket : tickets_) count += ticket != 0 && pool_.holds(ticket);
    return count;
  }
  // The peers of the heads that gave way, in order.
  std::vector<std::string> gaveWay() const {
    std::vector<std::string> peers;
    for (const std::size_t index : gaveWay_) peers.push_back(peers_[index] + "#" + std::to_string(index));
    return peers;
  }

  PendingHeads pool_;
  std::vector<std::string> peers_;
  std::vector<PendingHeads::Ticket> tickets_;
  std::vector<std::size_t> gaveWay_;
};

// A full pool lets every new head in: the peer holding the most gives up its oldest, so
// a flooding peer pushes out its own heads and never another's.
TEST_F(PendingHeadsTest, AFullPoolTakesTheOldestPlaceOfThePeerHoldingTheMost) {
  take("a");  // #0
  take("b");  // #1
  take("a");  // #2
  take("a");  // #3: the pool is full, a holds 3
  EXPECT_NE(take("c"), 0u);  // #4: a gives up its oldest
  EXPECT_EQ(gaveWay(), std::vector<std::string>{"a#0"});
  EXPECT_EQ(held(), 4u);
  // a floods on: each new head of a pushes out an older one of a, while b and c stay.
  for (int i = 0; i < 5; ++i) take("a");
  EXPECT_EQ(gaveWay(), (std::vector<std::string>{"a#0", "a#2", "a#3", "a#5", "a#6", "a#7"}));
  EXPECT_TRUE(pool_.holds(tickets_[1]));
  EXPECT_TRUE(pool_.holds(tickets_[4]));
  EXPECT_EQ(held(), 4u);
}

// Peers holding as many places: the oldest place of them all gives way.
TEST_F(PendingHeadsTest, AmongPeersHoldingAsManyTheOldestPlaceGivesWay) {
  take("a");
  take("b");
  take("c");
  take("d");
  take("e");
  take("f");
  EXPECT_EQ(gaveWay(), (std::vector<std::string>{"a#0", "b#1"}));
  EXPECT_EQ(held(), 4u);
}

TEST_F(PendingHeadsTest, PlacesGivenBackOrTakenAwayAreCountedOnce) {
  const PendingHeads::Ticket first = take("a", 1);
  EXPECT_TRUE(pool_.holds(first));
  const PendingHeads::Ticket second = take("a", 1);
  EXPECT_FALSE(pool_.holds(first));
  EXPECT_FALSE(pool_.release(first)) << "its place went to the second head";
  EXPECT_EQ(held(), 1u);
  EXPECT_TRUE(pool_.release(second));
  EXPECT_EQ(held(), 0u);
  EXPECT_EQ(pool_.take("a", 0, [] {}), 0u) << "no place at all";
  {
    PendingHeadPlace place(pool_, take("b", 2));
    EXPECT_EQ(held(), 1u);
  }
  EXPECT_EQ(held(), 0u);
}

}  // namespace
}  // namespace deze
