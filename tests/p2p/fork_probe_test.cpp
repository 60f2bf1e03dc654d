// The search for the last block two chains share: it ends on that block, wherever the split
// lies below the height it starts from, in a number of questions that grows with the
// logarithm of the distance, and uses what a block's parent tells.
#include "p2p/fork_probe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kiv {
namespace {

// Runs the probe against a peer whose chain holds this chain's blocks up to `shared` and
// its own above; returns how many blocks were asked for.
int runProbe(ForkProbe& p, int64_t shared, int64_t top) {
  int asked = 0;
  while (auto at = p.next()) {
    EXPECT_GE(*at, 0);
    EXPECT_LE(*at, top);
    if (++asked > 200) break;
    const bool same = *at <= shared;
    p.answer(same, *at - 1 <= shared, same ? "ours" : "theirs-" + std::to_string(*at));
  }
  return asked;
}

TEST(ForkProbe, EndsOnTheLastCommonBlock) {
  struct Case {
    int64_t shared;     // the last common block (-1: none)
    int64_t differsAt;  // where the search starts
    bool parentShared;
    int maxAsked;
  };
  const Case cases[] = {
      {3, 4, true, 0},          // the refused block sits on a common block: nothing to ask
      {3, 4, false, 1},         // one question tells it
      {60, 70, false, 8},       // a split a little below the checkpoint
      {0, 1000, false, 22},     // only the genesis block is shared
      {-1, 1000, false, 22},    // not even that
      {999, 1000, false, 1},
      {12345, 1000000, false, 42},
  };
  for (const auto& k : cases) {
    ForkProbe p(k.differsAt, "theirs-" + std::to_string(k.differsAt), k.parentShared);
    const int asked = runProbe(p, k.shared, k.differsAt);
    ASSERT_TRUE(p.done()) << k.shared << "/" << k.differsAt;
    EXPECT_EQ(p.lastCommon(), k.shared) << k.differsAt;
    EXPECT_LE(asked, k.maxAsked) << k.shared << "/" << k.differsAt;
    EXPECT_EQ(p.steps(), asked);
    // The first block of the peer's branch is the one right above the common one.
    EXPECT_EQ(p.firstOfBranch(), "theirs-" + std::to_string(k.shared + 1)) << k.shared << "/" << k.differsAt;
  }
  // A chain that differs at the genesis block shares nothing, and nothing is asked.
  ForkProbe g(0, "theirs-0");
  EXPECT_TRUE(g.done());
  EXPECT_FALSE(g.next());
  EXPECT_EQ(g.lastCommon(), -1);
}

}  // namespace
}  // namespace kiv
