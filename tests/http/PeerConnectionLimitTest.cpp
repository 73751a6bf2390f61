#include "http/PeerConnectionLimit.h"

#include <gtest/gtest.h>

namespace deze {
namespace {

TEST(PeerConnectionLimitTest, KeyIsTheUserOfALoopbackPeerElseItsAddressOrIts64) {
  struct Case {
    const char* address;
    std::optional<uid_t> user;
    const char* key;
  };
  const Case cases[] = {
      {"127.0.0.7", 65534u, "uid:65534"},
      {"::1", 0u, "uid:0"},
      {"192.0.2.10", std::nullopt, "192.0.2.10"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", std::nullopt, "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", std::nullopt, "2001:db8:1:2::/64"},
      {"::ffff:192.0.2.10", std::nullopt, "::ffff:192.0.2.10"},
  };
  for (const Case& c : cases) EXPECT_EQ(peerLimitKey(c.address, c.user), c.key) << c.address;
}

TEST(PeerConnectionLimitTest, APeerHoldsAtMostTheLimitUntilOneIsReleased) {
  PeerConnectionLimit limit;
  EXPECT_TRUE(limit.take("uid:1", 2));
  EXPECT_TRUE(limit.take("uid:1", 2));
  EXPECT_FALSE(limit.take("uid:1", 2));
  EXPECT_TRUE(limit.take("uid:2", 2));
  limit.release("uid:1");
  EXPECT_TRUE(limit.take("uid:1", 2));
}

}  // namespace
}  // namespace deze
