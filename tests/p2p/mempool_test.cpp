// The mempool and relay through the node's own operations.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "node_fixture.hpp"
#include "p2p/node_impl.hpp"
#include "support/p2p_peer.hpp"
#include "support/signing.hpp"
#include "support/node_internals.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

P2PTx transfer(int i, double fee = 0.01) {
  return makeSignedTx(testKey(1 + i % 5), testKey(6).prefixed(), std::to_string(1 + i), fee, 1700001000 + i,
                      "mempool-" + std::to_string(i));
}

bool seen(TestNode& n, const std::string& id) {
  auto& im = NodeInternals::of(*n.node);
  std::shared_lock lk(im.mu);
  return im.seenTxs.contains(id);
}

std::unique_ptr<P2PTestConn> joinAs(TestNode& n, const std::string& id) {
  auto c = P2PTestConn::join(n.addr(), testHello(id));
  EXPECT_NE(c, nullptr);
  EXPECT_TRUE(waitUntil([&] {
    for (auto& p : n.node->snapshotTables().peers)
      if (p.PeerID == id) return true;
    return false;
  }));
  return c;
}

// Entries of this node's own (the rules under test do not look into them).
void fillOwn(TestNode& n, size_t count) {
  auto& im = NodeInternals::of(*n.node);
  std::unique_lock lk(im.mu);
  for (size_t i = 0; i < count; ++i) {
    P2PTx t;
    t.TxID = "filler-" + std::to_string(i);
    ASSERT_TRUE(im.mempool.add(t, 1, {}, SteadyClock::now()).added);
  }
}

TEST(Mempool, CapacityAndSeenRules) {
  auto n = makeNode();
  ASSERT_TRUE(n);
  fillOwn(*n, 1999);
  P2PTx a = transfer(1), b = transfer(2), c = transfer(3);
  EXPECT_TRUE(n->node->AddAndGossipTx("", a).ok());  // 1999 → 2000
  EXPECT_EQ(n->node->MempoolCount(), 2000);
  // This node's own transfers always get in: the worst entry (a filler without fee) leaves.
  EXPECT_TRUE(n->node->AddAndGossipTx("", b).ok());
  EXPECT_EQ(n->node->MempoolCount(), 2000);
  // A peer's transfer finds no room in a pool of this node's own.
  auto full = n->node->AddAndGossipTx("kiv-000000000000000000000001", c);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "mempool full");
  EXPECT_FALSE(seen(*n, c.TxID));  // not recorded: it may come back once there is room
  // Already seen wins over a full pool.
  EXPECT_TRUE(n->node->AddAndGossipTx("", a).ok());
  n->node->RemoveMinedTxs({"filler-1"});
  EXPECT_TRUE(n->node->AddAndGossipTx("kiv-000000000000000000000001", c).ok());
  EXPECT_EQ(n->node->MempoolCount(), 2000);
  EXPECT_EQ(n->node->verifiedTxs(), 3);
  EXPECT_EQ(n->node->rejectedTxs(), 0);  // counted only for transfers from peers' frames
}

TEST(Mempool, OwnTransferGetsInAndLeadsTheBlockUnderAFlood) {
  auto n = makeNode();
  ASSERT_TRUE(n);
  {
    // A full pool of flood entries from 16 peers in 8 groups, paying far more per byte.
    auto& im = NodeInternals::of(*n->node);
    std::unique_lock lk(im.mu);
    for (size_t i = 0; i < kMempoolCapacity; ++i) {
      P2PTx t;
      t.TxID = "flood-" + std::to_string(i);
      t.FeeDravo = 1000;
      PoolSource src{"flood-peer-" + std::to_string(i % 16), "flood-group-" + std::to_string(i % 8)};
      ASSERT_TRUE(im.mempool.add(t, 1, src, SteadyClock::now()).added) << i;
    }
  }
  P2PTx own = transfer(30);
  ASSERT_TRUE(n->node->AddAndGossipTx("", own).ok());
  EXPECT_EQ(n->node->MempoolCount(), static_cast<int64_t>(kMempoolCapacity));
  EXPECT_TRUE(seen(*n, own.TxID));
  // The snapshot a block is made of starts with it.
  auto block = n->node->SnapshotMempool(100);
  ASSERT_EQ(block.size(), 100u);
  EXPECT_EQ(block[0].TxID, own.TxID);
  // The flood's evicted entry may come back: it is no longer seen.
  std::set<std::string> left;
  for (const auto& t : n->node->SnapshotMempool(0)) left.insert(t.TxID);
  int gone = 0;
  for (size_t i = 0; i < kMempoolCapacity; ++i) gone += !left.count("flood-" + std::to_string(i));
  EXPECT_EQ(gone, 1);
}

TEST(Mempool, SeenTransfersStayOut) {
  std::atomic<int> calls{0};
  NodeOptions o;
  o.onNewTx = [&](const P2PTx&) { ++calls; };
  auto n = makeNode(o);
  ASSERT_TRUE(n);
  auto peer = joinAs(*n, testPeerID());
  ASSERT_TRUE(peer);
  P2PTx a = transfer(10);
  EXPECT_TRUE(n->node->AddAndGossipTx("", a).ok());
  ASSERT_TRUE(peer->waitFor("tx"));
  // Offered again: success, nothing stored, counted, called back or relayed.
  EXPECT_TRUE(n->node->AddAndGossipTx("", a).ok());
  EXPECT_TRUE(peer->quietFor("tx", 200ms));
  EXPECT_EQ(n->node->verifiedTxs(), 1);
  EXPECT_EQ(calls.load(), 1);
  // Mined and removed, then offered again: success, and it does not come back.
  n->node->RemoveMinedTxs({a.TxID});
  EXPECT_EQ(n->node->MempoolCount(), 0);
  EXPECT_TRUE(n->node->AddAndGossipTx("", a).ok());
  EXPECT_EQ(n->node->MempoolCount(), 0);
  // A seen transfer that no longer verifies gets the verification error.
  P2PTx broken = a;
  broken.Amount = "999";
  auto st = n->node->AddAndGossipTx("", broken);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "invalid ML-DSA-65 signature");
  // A transfer that fails its checks is refused and changes nothing.
  EXPECT_FALSE(n->node->AddAndGossipTx("", transfer(11, -1)).ok());
  EXPECT_EQ(n->node->verifiedTxs(), 1);
}

TEST(Mempool, EmptyIdIsFilledInAndRelayed) {
  auto n = makeNode();
  ASSERT_TRUE(n);
  auto peer = joinAs(*n, testPeerID());
  ASSERT_TRUE(peer);
  P2PTx t = transfer(20);
  std::string id = t.TxID;
  t.TxID.clear();
  EXPECT_TRUE(n->node->AddAndGossipTx("", t).ok());
  EXPECT_TRUE(t.TxID.empty());  // the caller's record is not changed
  auto pool = n->node->SnapshotMempool(0);
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool[0].TxID, id);
  auto f = peer->waitFor("tx");
  ASSERT_TRUE(f && f->Tx);
  EXPECT_EQ(f->Tx->TxID, id);
  EXPECT_TRUE(seen(*n, id));
}

TEST(Mempool, RelayGoesToEveryPeerButTheSource) {
  auto lonely = makeNode();
  ASSERT_TRUE(lonely);
  EXPECT_TRUE(lonely->node->AddAndGossipTx("", transfer(30)).ok());  // no peers: still taken
  EXPECT_EQ(lonely->node->MempoolCount(), 1);

  auto n = makeNode();
  ASSERT_TRUE(n);
  std::string idA = testPeerID(), idB = testPeerID();
  auto a = joinAs(*n, idA);
  auto b = joinAs(*n, idB);
  ASSERT_TRUE(a && b);
  P2PTx fromA = transfer(31);
  EXPECT_TRUE(n->node->AddAndGossipTx(idA, fromA).ok());
  auto got = b->waitFor("tx");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Tx->TxID, fromA.TxID);
  EXPECT_TRUE(a->quietFor("tx", 200ms));
  P2PTx local = transfer(32);
  EXPECT_TRUE(n->node->AddAndGossipTx("", local).ok());
  EXPECT_EQ(a->waitFor("tx")->Tx->TxID, local.TxID);
  EXPECT_EQ(b->waitFor("tx")->Tx->TxID, local.TxID);
  P2PTx stranger = transfer(33);  // a source that is not connected excludes nobody
  EXPECT_TRUE(n->node->AddAndGossipTx("kiv-000000000000000000000000", stranger).ok());
  EXPECT_TRUE(a->waitFor("tx").has_value());
  EXPECT_TRUE(b->waitFor("tx").has_value());

  // Blocks: relayed the same way, and recorded as seen.
  Block blk;
  blk.Height = 7;
  blk.Hash = "relay-block";
  n->node->BroadcastBlock(idB, blk);
  EXPECT_EQ(a->waitFor("block")->Block->Hash, "relay-block");
  EXPECT_TRUE(b->quietFor("block", 200ms));
  auto& im = NodeInternals::of(*n->node);
  std::shared_lock lk(im.mu);
  EXPECT_TRUE(im.seenBlocks.contains("relay-block"));
}

TEST(Mempool, SnapshotAndRemoval) {
  auto n = makeNode();
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->node->SnapshotMempool(0).empty());
  {
    auto& im = NodeInternals::of(*n->node);
    std::unique_lock lk(im.mu);
    for (int i = 0; i < 150; ++i) {
      P2PTx t;
      t.TxID = "id-" + std::to_string(i);
      ASSERT_TRUE(im.mempool.add(t, 1, {}, SteadyClock::now()).added);
    }
  }
  struct Case {
    int64_t limit;
    size_t want;
  };
  for (auto c : {Case{0, 150}, Case{-1, 150}, Case{200, 150}, Case{150, 150}, Case{2, 2}}) {
    auto s = n->node->SnapshotMempool(c.limit);
    EXPECT_EQ(s.size(), c.want) << c.limit;
    std::set<std::string> ids;
    for (auto& t : s) ids.insert(t.TxID);
    EXPECT_EQ(ids.size(), s.size());
  }
  n->node->RemoveMinedTxs({});
  n->node->RemoveMinedTxs({"not-there", "neither"});
  EXPECT_EQ(n->node->MempoolCount(), 150);
  n->node->RemoveMinedTxs({"id-0", "id-1", "not-there"});
  EXPECT_EQ(n->node->MempoolCount(), 148);
}

}  // namespace
}  // namespace kiv::test
