// Two nodes on chains that forked below the finality checkpoint: the lighter one refuses
// the heavier branch, as the rules say, bans nobody for it, and tells its operator once per
// branch where the chains parted and how to follow the other branch.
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
  const auto ours = makeChain(21);                  // heights 0..20: checkpoint #14
  const auto theirs = forkOf(ours, 5, 25, "far");   // 0..5 shared, then 6..30: heavier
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

  // a asks b for its blocks, finds they do not join above its checkpoint, refuses the
  // branch, looks for the last block both hold, and says so; b is not banned for being on
  // the other branch.
  ASSERT_TRUE(waitUntil([&] { return a->alertLines().size() == 1; }));
  const std::string line = a->alertLines()[0];
  for (const std::string& part :
       {std::string("heavier chain"), "peer " + b->node->peerID(), std::string("after block #5 (the last block both hold)"),
        std::string("checkpoint #14"), std::string("kiv-chain truncate --to 5")})
    EXPECT_NE(line.find(part), std::string::npos) << part << " in: " << line;
  EXPECT_EQ(a->chain->headHash(), ours.back().Hash);  // the rule holds: a keeps its chain
  EXPECT_EQ(a->node->heavierForksRefused(), 1);
  EXPECT_EQ(a->node->BanCount(), 0);
  EXPECT_EQ(a->node->PeerCount(), 1);

  // Another peer on the same branch: refused again, not reported again.
  NodeOptions oc;
  oc.chain = theirs;
  auto c = makeNode(oc);
  ASSERT_TRUE(c);
  auto refused = a->node->rejectedBlks();
  ASSERT_TRUE(a->node->DialPeer(c->addr()).ok());
  ASSERT_TRUE(waitUntil([&] { return a->node->rejectedBlks() > refused; }));
  EXPECT_EQ(a->node->heavierForksRefused(), 1);

  // A peer on a different heavy branch is reported, with its own fork point.
  NodeOptions od;
  od.chain = forkOf(ours, 3, 24, "other");
  auto d = makeNode(od);
  ASSERT_TRUE(d);
  ASSERT_TRUE(a->node->DialPeer(d->addr()).ok());
  ASSERT_TRUE(waitUntil([&] { return a->alertLines().size() == 2; }));
  EXPECT_NE(a->alertLines()[1].find("peer " + d->node->peerID()), std::string::npos);
  EXPECT_NE(a->alertLines()[1].find("kiv-chain truncate --to 3\""), std::string::npos) << a->alertLines()[1];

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
  // Nobody was banned, on either side of either split.
  for (auto* n : {a.get(), b.get(), c.get(), d.get(), e.get()}) EXPECT_EQ(n->node->BanCount(), 0);
}

// A sync from several peers: an honest peer ahead on this node's branch and a peer whose
// heavier chain parted below the checkpoint, whose pages the sync refuses. The node syncs
// the honest chain and tells its operator of the split the same way the sync from one peer
// does, with the last block both chains hold; nobody is banned.
TEST(ForkAlert, ASyncFromSeveralPeersReportsTheSplitToo) {
  const auto ours = makeChain(21);  // heights 0..20: checkpoint #14
  auto longer = ours;
  extendChain(longer, 300);                                     // the same branch, 300 more
  std::vector<Block> theirs(ours.begin(), ours.begin() + 6);  // 0..5 shared
  extendChain(theirs, 300, 0, 3, "far");                        // then blocks of twice the work
  ASSERT_GT(chainWork(theirs), chainWork(longer));
  std::vector<std::unique_ptr<TestNode>> peers;
  for (const auto* c : {&longer, &theirs}) {
    NodeOptions o;
    o.chain = *c;
    peers.push_back(makeNode(o));
    ASSERT_TRUE(peers.back());
  }
  NodeOptions oa;
  oa.chain = ours;
  oa.isPublic = false;
  oa.bootstrap = {peers[0]->addr(), peers[1]->addr()};
  oa.beforeStart = [](P2PNode& n) { NodeInternals::of(n).timings.alertSpacing = 0ms; };
  auto a = makeNode(oa);
  ASSERT_TRUE(a);
  ASSERT_TRUE(waitUntil([&] { return a->chain->headHash() == longer.back().Hash; }));
  ASSERT_TRUE(waitUntil([&] { return a->alertLines().size() == 1; }, 10s)) << [&] {
    std::string s;
    for (const auto& l : a->logLines()) s += l + "\n";
    return s;
  }();
  const std::string line = a->alertLines()[0];
  for (const std::string& part : {"peer " + peers[1]->node->peerID(), std::string("after block #5 (the last block both hold)"),
                                  std::string("kiv-chain truncate --to 5")})
    EXPECT_NE(line.find(part), std::string::npos) << part << " in: " << line;
  EXPECT_EQ(a->node->heavierForksRefused(), 1);
  EXPECT_EQ(a->node->BanCount(), 0);
  for (auto& n : peers) EXPECT_EQ(n->node->BanCount(), 0);
}

// The way back that the warning names, followed by the operator of a node of the lighter
// side: its chain cut back to the last common block, whose successor on the old branch is
// refused from then on. A neighbour still on the old branch offers that branch first and
// cannot hand it back; the heavier branch is taken as soon as a peer holds it, and nobody
// on either side bans anybody.
TEST(ForkAlert, LongSplitHealsByTheOperatorsProcedure) {
  const auto ours = makeChain(21);                  // the lighter side: 0..20
  const auto theirs = forkOf(ours, 5, 25, "far");   // 0..5 shared, then 6..30
  NodeOptions oc;
  oc.chain = ours;  // a neighbour whose operator has not followed the procedure yet
  auto c = makeNode(oc);
  ASSERT_TRUE(c);
  NodeOptions ob;
  ob.chain = theirs;
  auto b = makeNode(ob);
  ASSERT_TRUE(b);

  // "kiv-chain truncate --to 5" left blocks 0..5 and recorded block 6 of the old branch.
  NodeOptions oa;
  oa.chain = std::vector<Block>(ours.begin(), ours.begin() + 6);
  oa.files = {{kInvalidatedFile, "6 " + ours[6].Hash + "\n"}};
  oa.bootstrap = {c->addr()};
  auto a = makeNode(oa);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->chain->invalidated().size(), 1u);
  // c offers its branch: refused, without a ban.
  ASSERT_TRUE(waitUntil([&] { return a->node->rejectedBlks() > 0; }));
  EXPECT_EQ(a->chain->height(), 5);
  EXPECT_EQ(a->node->PeerCount(), 1);

  ASSERT_TRUE(a->node->DialPeer(b->addr()).ok());
  ASSERT_TRUE(waitUntil([&] { return a->chain->headHash() == theirs.back().Hash; }));
  // c, still on its own branch below its checkpoint, refuses what a now relays, and keeps a.
  ASSERT_TRUE(waitUntil([&] { return c->node->rejectedBlks() > 0; }));
  EXPECT_EQ(c->chain->headHash(), ours.back().Hash);
  for (auto* n : {a.get(), b.get(), c.get()}) EXPECT_EQ(n->node->BanCount(), 0);
  EXPECT_EQ(a->node->PeerCount(), 2);
}

}  // namespace
}  // namespace kiv::test
