// Two nodes on chains that forked below the finality checkpoint: the lighter one refuses
// the heavier branch, as the rules say, and tells its operator once per branch what it saw
// and how to follow the other branch.
#include <gtest/gtest.h>

#include "node_fixture.hpp"
#include "p2p/node_impl.hpp"
#include "support/signing.hpp"
#include "support/node_internals.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// The first base + 1 blocks of chain and n more by another miner.
std::vector<Block> forkOf(const std::vector<Block>& chain, int base, int n, const std::string& miner) {
  std::vector<Block> b(chain.begin(), chain.begin() + base + 1);
  extendChain(b, n, 0, 2, miner);
  return b;
}

TEST(ForkAlert, HeavierChainForkedBelowTheCheckpointIsReportedOncePerBranch) {
  const auto ours = makeChain(11);                  // heights 0..10
  const auto theirs = forkOf(ours, 3, 10, "far");   // 0..3 shared, then 4..13: heavier
  ASSERT_GT(chainWork(theirs), chainWork(ours));

  NodeOptions ob;
  ob.chain = theirs;
  auto b = makeNode(ob);
  ASSERT_TRUE(b);
  NodeOptions oa;
  oa.chain = ours;
  oa.isPublic = false;
  oa.bootstrap = {b->addr()};
  oa.beforeStart = [](P2PNode& n) { NodeInternals::of(n).timings.alertSpacing = 0ms; };
  auto a = makeNode(oa);
  ASSERT_TRUE(a);

  // a asks b for its blocks, finds they do not join above its checkpoint (#4), refuses the
  // branch and bans b, and says so.
  ASSERT_TRUE(waitUntil([&] { return a->node->BanCount() > 0; }));
  auto bans = a->node->snapshotTables().bans;
  ASSERT_FALSE(bans.empty());
  EXPECT_NE(bans[0].Reason.find("finality"), std::string::npos) << bans[0].Reason;
  ASSERT_TRUE(waitUntil([&] { return a->alertLines().size() == 1; }));
  const std::string line = a->alertLines()[0];
  for (const std::string& part :
       {std::string("heavier chain"), "peer " + b->node->peerID(), std::string("at or below height 4"),
        std::string("checkpoint #4"), std::string("kiv-chain truncate --to 3")})
    EXPECT_NE(line.find(part), std::string::npos) << part << " in: " << line;
  EXPECT_EQ(a->chain->headHash(), ours.back().Hash);  // the rule holds: a keeps its chain
  EXPECT_EQ(a->node->heavierForksRefused(), 1);

  // Another peer on the same branch: refused again, not reported again.
  NodeOptions oc;
  oc.chain = theirs;
  auto c = makeNode(oc);
  ASSERT_TRUE(c);
  ASSERT_TRUE(a->node->DialPeer(c->addr()).ok());
  ASSERT_TRUE(waitUntil([&] { return a->node->BanCount() >= 2; }));
  EXPECT_EQ(a->node->heavierForksRefused(), 1);

  // A peer on a different heavy branch is reported.
  NodeOptions od;
  od.chain = forkOf(ours, 3, 9, "other");
  auto d = makeNode(od);
  ASSERT_TRUE(d);
  ASSERT_TRUE(a->node->DialPeer(d->addr()).ok());
  ASSERT_TRUE(waitUntil([&] { return a->alertLines().size() == 2; }));
  EXPECT_NE(a->alertLines()[1].find("peer " + d->node->peerID()), std::string::npos);

  // A lighter branch forked as low is refused without a word.
  NodeOptions oe;
  oe.chain = forkOf(ours, 3, 5, "light");
  auto e = makeNode(oe);
  ASSERT_TRUE(e);
  auto before = a->node->rejectedBlks();
  ASSERT_TRUE(a->node->DialPeer(e->addr()).ok());
  // e is lighter: a asks for nothing, e asks a for blocks and adopts a's chain.
  ASSERT_TRUE(waitUntil([&] { return e->chain->headHash() == ours.back().Hash; }));
  EXPECT_EQ(a->node->rejectedBlks(), before);
  EXPECT_EQ(a->alertLines().size(), 2u);
  EXPECT_EQ(e->alertLines().size(), 0u);
}

}  // namespace
}  // namespace kiv::test
