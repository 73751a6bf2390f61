// The shared xAI key and the generation of the link it belongs to.

#include "platform/SharedXaiKey.h"

#include <gtest/gtest.h>

#include <string>

namespace deze {
namespace {

using Install = SharedXaiKey::Install;

TEST(SharedXaiKeyTest, AKeyFetchedOnAnEndedLinkIsNeverInstalled) {
  SharedXaiKey key;
  const std::uint64_t first = key.generation();
  EXPECT_EQ(key.install("k1", first), Install::Changed);
  EXPECT_EQ(key.install("k1", first), Install::Unchanged);
  EXPECT_EQ(key.get(), "k1");

  // A fetch begun on the first link ends after the link did.
  key.endLink();
  EXPECT_EQ(key.get(), "");
  EXPECT_EQ(key.install("k1", first), Install::Stale);
  EXPECT_EQ(key.install("", first), Install::Stale);
  EXPECT_EQ(key.get(), "");

  // The next link installs its own; ending it again invalidates its fetches too.
  const std::uint64_t second = key.generation();
  EXPECT_NE(second, first);
  EXPECT_EQ(key.install("k2", second), Install::Changed);
  EXPECT_EQ(key.install("", second), Install::Changed);
  EXPECT_EQ(key.install("k2", second), Install::Changed);
  key.endLink();
  EXPECT_EQ(key.install("k3", second), Install::Stale);
  EXPECT_EQ(key.get(), "");
}

TEST(SharedXaiKeyTest, ClearDropsTheKeyButKeepsTheLink) {
  SharedXaiKey key;
  const std::uint64_t generation = key.generation();
  EXPECT_FALSE(key.clear());
  ASSERT_EQ(key.install("k1", generation), Install::Changed);
  EXPECT_TRUE(key.clear());
  EXPECT_EQ(key.get(), "");
  EXPECT_EQ(key.generation(), generation);
  EXPECT_EQ(key.install("k1", generation), Install::Changed);
}

}  // namespace
}  // namespace deze
