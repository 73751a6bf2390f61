// The live token counters and the sums they are built on never wrap.

#include "chat/TokenCounters.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "records/Saturating.h"

namespace deze {
namespace {

constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
// kHuge is more than half of kMost, so adding it to itself overflows 64 bits and must saturate.
constexpr std::uint64_t kHuge = 10'000'000'000'000'000'000ull;

TEST(TokenCountersTest, SumsStopAtTheLargestValue) {
  struct Case {
    std::uint64_t a, b, sum;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{2, 3, 5}, Case{kHuge, kHuge, kMost}, Case{kMost, 1, kMost},
                        Case{kMost - 1, 1, kMost}, Case{1, kMost, kMost}, Case{kMost, kMost, kMost}}) {
    EXPECT_EQ(saturatingAdd(c.a, c.b), c.sum) << c.a << " + " << c.b;
  }
}

// From these expectations, add takes the billing side, then prompt tokens, then completion tokens.
// On the xai side, prompt kHuge + kHuge saturates to kMost and a further kHuge leaves it there,
// while completion is kHuge + 1. Adding platform's 6 gives kHuge + 7 overall, and total() sums
// prompt and completion with the same saturation.
TEST(TokenCountersTest, CountersAndTheirTotalSaturatePerBillingSide) {
  TokenCounters counters;
  counters.add("xai_direct", kHuge, kHuge);
  counters.add("xai_direct", kHuge, 1);
  counters.add("platform", 5, 6);
  const TokenCounters::Snapshot now = counters.snapshot();
  EXPECT_EQ(now.prompt, kMost);
  EXPECT_EQ(now.completion, kHuge + 7);
  EXPECT_EQ(now.promptXai, kMost);
  EXPECT_EQ(now.completionXai, kHuge + 1);
  EXPECT_EQ(now.promptPlatform, 5u);
  EXPECT_EQ(now.completionPlatform, 6u);
  EXPECT_EQ(now.total(), kMost);
  EXPECT_GE(now.total(), now.prompt);
}

TEST(TokenCountersTest, ConcurrentReportsNearTheTopNeitherWrapNorGetLost) {
  TokenCounters counters;
  counters.add("xai_direct", kMost - 1000, 0);
  std::vector<std::thread> reporters;
  for (int t = 0; t < 4; ++t)
    reporters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) counters.add("xai_direct", 1, 1);
    });
  for (auto& reporter : reporters) reporter.join();
  // 2000 increments from kMost - 1000 would pass the top, so prompt stops at kMost; completion
  // counts exactly 2000, so no concurrent add was lost.
  EXPECT_EQ(counters.snapshot().prompt, kMost);
  EXPECT_EQ(counters.snapshot().completion, 2000u);
}

}  // namespace
}  // namespace deze
