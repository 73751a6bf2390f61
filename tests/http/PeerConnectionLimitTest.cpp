/*
 * Checks how peers are keyed for the connection limit and how the limit counts them. peerLimitKey
 * turns an address and an optional local user into one key. A PeerConnectionLimit counts takes per
 * key against a ceiling given on each call, and each release frees one place.
 */
#include "http/PeerConnectionLimit.h"

#include <gtest/gtest.h>

#include <optional>

namespace deze {
namespace {

// Loopback peers with a known user share one uid key whatever their address, and loopback peers
// with no user share one key. IPv4-mapped addresses are keyed as plain IPv4. Other IPv6 peers are
// keyed by their /64, so 2001:db8:1:2::1 and 2001:db8:1:2:aaaa:bbbb:cccc:dddd share a key while
// 2001:db8:1:3::1 gets its own.
TEST(PeerConnectionLimitTest, PeersAreCountedByUserOrByNetwork) {
  struct Case {
    const char* address;
    std::optional<uid_t> user;
    const char* key;
  };
  const Case cases[] = {
      {"127.0.0.5", 65534, "uid:65534"},  // any loopback address of one user: one key
      {"127.8.9.10", 65534, "uid:65534"},
      {"::1", 1000, "uid:1000"},
      {"127.0.0.7", std::nullopt, "loopback"},  // a loopback peer whose user is unknown
      {"::ffff:127.0.0.7", std::nullopt, "loopback"},
      {"192.0.2.7", std::nullopt, "192.0.2.7"},
      {"::ffff:192.0.2.7", std::nullopt, "192.0.2.7"},  // through a dual-stack listener
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", std::nullopt, "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", std::nullopt, "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", std::nullopt, "2001:db8:1:3::/64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(peerLimitKey(c.address, c.user), c.key);
  }
}

// Two takes fill uid:7's limit of 2, so a third fails, while uid:8 is counted apart. One release
// of uid:7 frees exactly one place for the next take.
TEST(PeerConnectionLimitTest, TakesUpToTheLimitAndFreesOnRelease) {
  PeerConnectionLimit limit;
  EXPECT_TRUE(limit.take("uid:7", 2));
  EXPECT_TRUE(limit.take("uid:7", 2));
  EXPECT_FALSE(limit.take("uid:7", 2));
  EXPECT_TRUE(limit.take("uid:8", 2));
  limit.release("uid:7");
  EXPECT_TRUE(limit.take("uid:7", 2));
}

}  // namespace
}  // namespace deze
