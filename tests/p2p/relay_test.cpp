// Several nodes on loopback: relaying blocks and transfers along a line, and a late joiner
// that syncs a long chain.
#include <gtest/gtest.h>

#include "node_fixture.hpp"
#include "p2p/node_impl.hpp"
#include "support/p2p_peer.hpp"
#include "support/signing.hpp"
#include "support/node_internals.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// No second dial pass during the test, so that the line stays a line even though the
// nodes learn each other's addresses.
void noRedial(P2PNode& n) { NodeInternals::of(n).timings.dialInterval = std::chrono::hours(1); }

// n nodes holding `chain`, each dialling the next one only: a line. Empty when one fails to start.
std::vector<std::unique_ptr<TestNode>> makeLine(const std::vector<Block>& chain, int n) {
  std::vector<std::unique_ptr<TestNode>> line(n);
  for (int i = n - 1; i >= 0; --i) {
    NodeOptions o;
    o.chain = chain;
    o.genesis = chain[0].Hash;
    o.beforeStart = noRedial;
    if (i + 1 < n) o.bootstrap = {line[i + 1]->addr()};
    line[i] = makeNode(o);
    if (!line[i]) return {};
  }
  return line;
}

TEST(Relay, LineOfFiveRelaysBlocksAndTransfersAndALateJoinerSyncs) {
  static const std::vector<Block> chain = makeChain(150);
  constexpr int kNodes = 5;
  auto line = makeLine(chain, kNodes);
  ASSERT_EQ(line.size(), size_t(kNodes));
  ASSERT_TRUE(waitUntil([&] {
    for (int i = 0; i < kNodes; ++i)
      if (line[i]->node->PeerCount() != (i == 0 || i == kNodes - 1 ? 1 : 2)) return false;
    return true;
  }));

  // A block given to one end reaches the other end, hop by hop.
  std::vector<Block> longer = chain;
  extendChain(longer, 1, 2);
  const Block& next = longer.back();
  ASSERT_TRUE(line[0]->chain->appendVerified(next).ok());
  line[0]->node->BroadcastBlock("", next);
  ASSERT_TRUE(waitUntil([&] { return line[kNodes - 1]->chain->headHash() == next.Hash; }));
  for (auto& n : line) EXPECT_EQ(n->chain->height(), 150);

  // A transfer given to one end reaches the other end's mempool.
  P2PTx tx = makeSignedTx(testKey(2), testKey(3).prefixed(), "12", 0.01, 1700002000, "relay-line-1");
  ASSERT_TRUE(line[0]->node->AddAndGossipTx("", tx).ok());
  ASSERT_TRUE(waitUntil([&] { return line[kNodes - 1]->node->MempoolCount() == 1; }));
  EXPECT_EQ(line[kNodes - 1]->node->SnapshotMempool(0).at(0).TxID, tx.TxID);
  for (auto& n : line) {
    EXPECT_EQ(n->node->rejectedBlks(), 0);
    EXPECT_EQ(n->node->BanCount(), 0);
  }

  // A node that joins late at the far end syncs all 151 blocks, in pages of 100.
  NodeOptions late;
  late.isPublic = false;
  late.genesis = chain[0].Hash;
  late.bootstrap = {line[kNodes - 1]->addr()};
  auto joiner = makeNode(late);
  ASSERT_TRUE(joiner);
  // The head changes before the new-block callback of its page runs: wait for both.
  ASSERT_TRUE(waitUntil(
      [&] {
        std::lock_guard lk(joiner->logMu);
        return joiner->chain->headHash() == next.Hash && joiner->newBlocks.size() >= 2;
      },
      30s));
  EXPECT_EQ(joiner->chain->getBlocks(0, 200).size(), 151u);
  std::lock_guard lk(joiner->logMu);
  ASSERT_EQ(joiner->newBlocks.size(), 2u);  // one call per adopted page: heads 99 and 150
  EXPECT_EQ(joiner->newBlocks[0].Height, 99);
  EXPECT_EQ(joiner->newBlocks[1].Height, 150);
}

// Two branches meet at the tip: the nodes of a line hold block 10 of one, a miner at one end
// holds 10' of the other and then seals 11' on it. The heavier branch crosses the line in the
// block frames relayed, without a request answered on the way: that miner never answers one.
TEST(Relay, WinningBranchOfAForkCrossesALineWithoutRequests) {
  static const std::vector<Block> chain = makeChain(11);
  constexpr int kNodes = 3;
  auto line = makeLine(chain, kNodes);
  ASSERT_EQ(line.size(), size_t(kNodes));
  ASSERT_TRUE(waitUntil([&] { return line[0]->node->PeerCount() == 1 && line[2]->node->PeerCount() == 1; }));
  std::vector<Block> rival(chain.begin(), chain.begin() + 10);
  extendChain(rival, 2, 0, 2, "rival");  // 10' and 11' on block 9
  double work = 0;
  for (const auto& b : chain) work += blockWork(&b);
  auto miner = P2PTestConn::join(line[0]->addr(), testHello(testPeerID(), chain[0].Hash, 10, chain[10].Hash, work));
  ASSERT_TRUE(miner);
  ASSERT_TRUE(waitUntil([&] { return line[0]->node->PeerCount() == 2; }));
  auto block = [](const Block& b) {
    P2PFrame f;
    f.Type = "block";
    f.Block = b;
    return f;
  };
  ASSERT_TRUE(miner->send(block(rival[10])));
  ASSERT_TRUE(miner->waitFor("get_blocks"));  // asked for, never answered
  ASSERT_TRUE(miner->send(block(rival[11])));
  ASSERT_TRUE(waitUntil([&] { return line[kNodes - 1]->chain->headHash() == rival[11].Hash; }, 10s));
  for (auto& n : line) {
    EXPECT_EQ(n->chain->headHash(), rival[11].Hash);
    EXPECT_EQ(n->chain->getBlockHashes(10, 1).at(0), rival[10].Hash);
    EXPECT_EQ(n->node->BanCount(), 0);
  }
}

TEST(Relay, HeavyChainSyncsThroughFramesCutToFit) {
  // Blocks of 100 signed transfers: far more than one frame per page of 100.
  static const std::vector<Block> chain = makeChain(12, 100);
  NodeOptions src;
  src.chain = chain;
  auto a = makeNode(src);
  ASSERT_TRUE(a);
  NodeOptions o;
  o.isPublic = false;
  o.bootstrap = {a->addr()};
  auto b = makeNode(o);
  ASSERT_TRUE(b);
  ASSERT_TRUE(waitUntil([&] { return b->chain->headHash() == chain.back().Hash; }, 60s));
  EXPECT_EQ(b->node->rejectedBlks(), 0);
  EXPECT_EQ(a->node->BanCount() + b->node->BanCount(), 0);
}

}  // namespace
}  // namespace kiv::test

namespace kiv::test {
namespace {

// Each peer bans a sender past 120 frames at once and 60 a second; a node that relays a
// larger burst paces its frames so that its honest neighbour never gets there.
TEST(Relay, ABurstOfTransfersIsPacedBelowTheReceiversLimit) {
  auto b = makeNode();
  ASSERT_TRUE(b);
  NodeOptions oa;
  oa.bootstrap = {b->addr()};
  auto a = makeNode(oa);
  ASSERT_TRUE(a);
  ASSERT_TRUE(waitUntil([&] { return a->node->PeerCount() == 1 && b->node->PeerCount() == 1; }));

  constexpr int kTxs = 400;
  std::vector<P2PTx> txs;
  for (int i = 0; i < kTxs; ++i)
    txs.push_back(makeSignedTx(testKey(1 + i % 4), testKey(5).prefixed(), std::to_string(1 + i), 0.001,
                               1700000000 + i, "burst-" + std::to_string(i)));
  for (auto& tx : txs) ASSERT_TRUE(a->node->AddAndGossipTx("", tx).ok());
  // Stops early on a ban: the rest would never arrive.
  EXPECT_TRUE(waitUntil([&] { return b->node->MempoolCount() == kTxs || b->node->BanCount() > 0; }, 30s));
  EXPECT_EQ(b->node->MempoolCount(), kTxs);
  EXPECT_EQ(b->node->BanCount(), 0);
  EXPECT_FALSE(b->logged("rate limit exceeded"));
  EXPECT_EQ(a->node->PeerCount(), 1);
  auto& im = NodeInternals::of(*a->node);
  std::shared_lock lk(im.mu);
  ASSERT_EQ(im.peers.size(), 1u);
  EXPECT_EQ(im.peers.begin()->second->droppedTxFrames(), 0);
}

}  // namespace
}  // namespace kiv::test
