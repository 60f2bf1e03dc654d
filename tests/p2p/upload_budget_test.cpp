// The upload budget on its own: a group's burst and rate, the node-wide share of groups past
// half their burst, and the bound on groups tracked.
#include <gtest/gtest.h>

#include "p2p/upload_budget.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Clock = UploadBudget::Clock;

TEST(UploadBudget, BurstThenRateThenTheSharedRate) {
  UploadBudget b(UploadLimits{.burstBytes = 1000, .groupBytesPerSecond = 100, .sharedBytesPerSecond = 50, .groups = 8});
  const auto t = Clock::now();
  // Half the burst goes at once; past half, the shared rate binds too (its bucket holds 50).
  EXPECT_EQ(b.take("a", 500, t), Clock::duration::zero());
  EXPECT_EQ(b.take("a", 50, t), Clock::duration::zero());
  EXPECT_EQ(b.take("a", 40, t), Clock::duration::zero());  // past half: charged to both
  auto w = b.take("a", 40, t);                              // the shared bucket holds 10
  EXPECT_GT(w, 500ms);
  EXPECT_LT(w, 700ms);
  EXPECT_EQ(b.take("a", 40, t + w), Clock::duration::zero());
  // Another group within its burst is not held by the shared rate.
  EXPECT_EQ(b.take("b", 499, t), Clock::duration::zero());
  // A group's own rate: drained, it waits for what it asks at 100 a second.
  UploadBudget g(UploadLimits{.burstBytes = 1000, .groupBytesPerSecond = 100, .sharedBytesPerSecond = 1e9, .groups = 8});
  EXPECT_EQ(g.take("a", 1000, t), Clock::duration::zero());
  w = g.take("a", 200, t);
  EXPECT_GE(w, 2s);
  EXPECT_LT(w, 2s + 1ms);
  EXPECT_EQ(g.take("a", 200, t + 2s + 1ms), Clock::duration::zero());
  // More than a burst at once waits for a full bucket and leaves it in debt.
  EXPECT_EQ(g.take("c", 5000, t), Clock::duration::zero());
  EXPECT_LT(g.tokens("c", t), 0);
}

TEST(UploadBudget, GroupsBeyondTheBoundShareOneBudget) {
  UploadBudget b(UploadLimits{.burstBytes = 1000, .groupBytesPerSecond = 1, .sharedBytesPerSecond = 1e9, .groups = 4});
  const auto t = Clock::now();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(b.take("g" + std::to_string(i), 900, t), Clock::duration::zero());
  // Four drained groups fill the table: new ones share the overflow budget.
  EXPECT_EQ(b.take("x", 900, t), Clock::duration::zero());
  EXPECT_GT(b.take("y", 900, t), 1s);
  // Once a group's bucket is full again, its place is free.
  const auto later = t + 1000s;
  EXPECT_EQ(b.take("z", 900, later), Clock::duration::zero());
}

}  // namespace
}  // namespace kiv
