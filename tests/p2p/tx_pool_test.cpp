// The pool's admission, eviction and order on its own, with one byte per transfer so that a
// fee is its fee per byte.
#include <gtest/gtest.h>

#include <set>

#include "p2p/tx_pool.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Clock = TxPool::Clock;

P2PTx tx(const std::string& id, double fee) {
  P2PTx t;
  t.TxID = id;
  t.FeeDravo = fee;
  return t;
}

PoolSource peer(const std::string& id, const std::string& group) { return {id, group}; }

std::vector<std::string> ids(const std::vector<P2PTx>& txs) {
  std::vector<std::string> out;
  for (const auto& t : txs) out.push_back(t.TxID);
  return out;
}

// A full pool of 16 (a peer's share 2, a group's 4): four groups of two peers with two
// transfers each, group A cheapest (a1 at 1, a2 at 1.5), then B at 2, C at 3, D at 4.
TxPool fullPool(Clock::time_point t) {
  TxPool p(16);
  const std::pair<const char*, double> groups[] = {{"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}};
  for (const auto& [g, fee] : groups)
    for (int k = 1; k <= 2; ++k)
      for (int i = 0; i < 2; ++i) {
        std::string who = std::string(1, static_cast<char>(g[0] + 32)) + std::to_string(k);
        double f = (g[0] == 'A' && k == 2) ? 1.5 : fee;
        EXPECT_TRUE(p.add(tx(who + "-" + std::to_string(i), f), 1, peer(who, g), t).added) << who << i;
      }
  EXPECT_EQ(p.size(), 16u);
  return p;
}

TEST(TxPool, FullPoolMakesRoomForLessRepresentedSources) {
  const auto t = Clock::now();
  TxPool p = fullPool(t);
  // This node's own transfer always gets in: the worst of the largest group (all equal: the
  // cheapest, A) from its largest peer (equal: the cheaper, a1), the youngest of equals.
  auto r = p.add(tx("own", 0), 1, {}, t);
  ASSERT_TRUE(r.added);
  EXPECT_EQ(r.evicted, std::vector<std::string>{"a1-1"});
  // A peer of a new group takes the place of the largest group's worst (B, C, D hold 4,
  // B is cheapest; in it b1 and b2 are alike and b2 came last).
  r = p.add(tx("e1-0", 0.5), 1, peer("e1", "E"), t);
  ASSERT_TRUE(r.added);
  EXPECT_EQ(r.evicted, std::vector<std::string>{"b2-1"});
  // The largest group (C and D hold 4; C is cheaper) gets in only by outbidding its own worst
  // and the floor, which each refusal raises.
  EXPECT_FALSE(p.add(tx("c3-0", 3), 1, peer("c3", "C"), t).added);
  EXPECT_GT(p.floor(t), 3);
  EXPECT_FALSE(p.add(tx("c3-1", 3.0000000001), 1, peer("c3", "C"), t).added);  // above its worst, not the floor
  r = p.add(tx("c3-2", 5), 1, peer("c3", "C"), t);
  ASSERT_TRUE(r.added);
  EXPECT_EQ(r.evicted, std::vector<std::string>{"c2-1"});
  EXPECT_EQ(p.size(), 16u);
  // The floor decays: half of it after its half-life.
  const double f = p.floor(t);
  EXPECT_NEAR(p.floor(t + kPoolFloorHalfLife), f / 2, f * 1e-9);
  // A pool of this node's own transfers only gives up its own worst for another.
  TxPool own(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(own.add(tx("o" + std::to_string(i), 1 + i), 1, {}, t).added);
  r = own.add(tx("o9", 0.1), 1, {}, t);
  ASSERT_TRUE(r.added);
  EXPECT_EQ(r.evicted, std::vector<std::string>{"o0"});
  EXPECT_FALSE(own.add(tx("p", 9), 1, peer("p", "P"), t).added);  // no peer takes its place
}

TEST(TxPool, SharesAndRatePerPeerOnceHalfFull) {
  const auto t = Clock::now();
  TxPool p(80);  // a peer's share 10, a group's 20
  // With room for all, one peer relays a burst past its share.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(p.add(tx("r" + std::to_string(i), 1), 1, peer("r", "R"), t).added) << i;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(p.add(tx("own" + std::to_string(i), 1), 1, {}, t).added);
  // Half full from here on.
  EXPECT_FALSE(p.add(tx("r30", 1), 1, peer("r2", "R"), t).added);  // its group is over its share
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(p.add(tx("a" + std::to_string(i), 1), 1, peer("a", "G"), t).added);
  EXPECT_FALSE(p.add(tx("a10", 1), 1, peer("a", "G"), t).added);  // its share, with room in the pool
  auto r = p.add(tx("a11", 2), 1, peer("a", "G"), t);              // outbidding its own worst
  ASSERT_TRUE(r.added);
  EXPECT_EQ(r.evicted, std::vector<std::string>{"a9"});
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(p.add(tx("b" + std::to_string(i), 1), 1, peer("b", "G"), t).added);
  EXPECT_FALSE(p.add(tx("c0", 1), 1, peer("c", "G"), t).added);  // the group's share
  EXPECT_TRUE(p.add(tx("d0", 1), 1, peer("d", "H"), t).added);
  EXPECT_EQ(p.fromPeer("a"), 10u);
  EXPECT_EQ(p.fromGroup("G"), 20u);
  p.remove("a0");
  p.remove("nothing");
  EXPECT_EQ(p.fromGroup("G"), 19u);

  // A peer adds a burst, then only its rate; below half full it is not held to it.
  TxPool big(8000);
  int took = 0;
  for (int i = 0; i < 3000; ++i) took += big.add(tx("x" + std::to_string(i), 1), 1, peer("x", std::to_string(i)), t).added;
  EXPECT_EQ(took, 3000);  // far past its burst and its share of 1,000
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(big.add(tx("own" + std::to_string(i), 1), 1, {}, t).added);
  const auto later = t + 100s;
  took = 0;
  for (int i = 0; i < 1000; ++i) took += big.add(tx("y" + std::to_string(i), 1), 1, peer("v", "y" + std::to_string(i)), later).added;
  EXPECT_EQ(took, static_cast<int>(kPoolPeerBurst));
  took = 0;
  for (int i = 0; i < 1000; ++i) took += big.add(tx("z" + std::to_string(i), 1), 1, peer("v", "z" + std::to_string(i)), later + 1s).added;
  EXPECT_EQ(took, static_cast<int>(kPoolPeerPerSecond));
  EXPECT_TRUE(big.add(tx("w", 1), 1, peer("w", "W"), later).added);  // another peer has its own
}

TEST(TxPool, BlocksTakeOwnTransfersThenGroupsInTurnByFeePerByte) {
  const auto t = Clock::now();
  TxPool p(100);
  // A flood of group F outbidding everyone, two honest groups, and this node's own.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(p.add(tx("f" + std::to_string(i), 9 - i * 0.1), 1, peer("f" + std::to_string(i % 3), "F"), t).added);
  ASSERT_TRUE(p.add(tx("h1", 1), 1, peer("h", "H"), t).added);
  ASSERT_TRUE(p.add(tx("h2", 2), 1, peer("h", "H"), t).added);
  ASSERT_TRUE(p.add(tx("k1", 1), 1, peer("k", "K"), t).added);
  ASSERT_TRUE(p.add(tx("own1", 0.001), 1, {}, t).added);
  ASSERT_TRUE(p.add(tx("own2", 0.002), 1, {}, t).added);
  // Fee per byte is its fee over its size.
  ASSERT_TRUE(p.add(tx("k2", 4), 8, peer("k", "K"), t).added);  // 0.5 per byte: after k1
  EXPECT_EQ(ids(p.ordered(0)), (std::vector<std::string>{"own2", "own1", "f0", "h2", "k1", "f1", "h1", "k2", "f2",
                                                         "f3", "f4", "f5"}));
  EXPECT_EQ(ids(p.ordered(4)), (std::vector<std::string>{"own2", "own1", "f0", "h2"}));
  EXPECT_EQ(p.ordered(-1).size(), 12u);
  EXPECT_TRUE(TxPool(5).ordered(0).empty());
}

}  // namespace
}  // namespace kiv
