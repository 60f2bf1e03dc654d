// A node far behind syncs from several scripted peers at once: every peer gets its own
// ranges, a peer that stops answering or sends invalid blocks mid-sync loses its ranges to
// the others (the one that lied is banned), one on another branch is left out, and the
// chain that results is the peers' chain.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "node_fixture.hpp"
#include "p2p/node_impl.hpp"
#include "support/node_internals.hpp"
#include "support/p2p_peer.hpp"
#include "support/signing.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

double chainWork(const std::vector<Block>& c) {
  double w = 0;
  for (const auto& b : c) w += blockWork(&b);
  return w;
}

const std::vector<Block>& longChain() {
  static const std::vector<Block> chain = makeChain(1000);
  return chain;
}

enum class Role {
  Honest,
  StallsAfterOne,  // answers its first request, then nothing
  LiesOnSecond,    // its second answer ends with a block whose Merkle root was changed
  OtherBranch,     // holds another branch above height 100
};

// A scripted peer with its own chain, answering the node's "get_blocks" on a thread of its
// own as its role says, until it is stopped.
struct ScriptedPeer {
  Role role;
  std::vector<Block> chain;
  std::unique_ptr<P2PTestConn> conn;
  std::string id = testPeerID();
  std::atomic<int> asks{0};
  std::atomic<int> relays{0};  // "block" frames the node sent it
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> asked;  // from, limit
  std::atomic<bool> stop{false};
  std::thread th;

  void serve() {
    th = std::thread([this] {
      int answers = 0;
      while (!stop) {
        auto f = conn->readFrame(100ms);
        if (!f) continue;
        if (f->Type == "block") relays.fetch_add(1);
        if (f->Type != "get_blocks") continue;
        {
          std::lock_guard lk(mu);
          asked.emplace_back(f->FromHeight, f->Limit);
        }
        asks.fetch_add(1);
        if (role == Role::StallsAfterOne && answers >= 1) continue;
        int64_t from = std::clamp<int64_t>(f->FromHeight, 0, static_cast<int64_t>(chain.size()));
        int64_t to = std::min<int64_t>(from + f->Limit, static_cast<int64_t>(chain.size()));
        P2PFrame out;
        out.Type = "blocks";
        out.Blocks.assign(chain.begin() + from, chain.begin() + to);
        if (role == Role::LiesOnSecond && answers == 1 && !out.Blocks.empty()) {
          Block& b = out.Blocks.back();
          b.MerkleRoot = std::string(64, '2');
          mine(b);
        }
        ++answers;
        if (!conn->send(out)) break;
      }
    });
  }
  ~ScriptedPeer() {
    stop = true;
    if (th.joinable()) th.join();
  }
};

std::unique_ptr<TestNode> laggingNode() {
  NodeOptions o;
  o.chain.assign(longChain().begin(), longChain().begin() + 10);  // heights 0..9
  o.beforeStart = [](P2PNode& n) { NodeInternals::of(n).timings.rangeStall = 1s; };
  return makeNode(o);
}

bool registered(TestNode& n, const std::string& id) {
  for (auto& p : n.node->snapshotTables().peers)
    if (p.PeerID == id) return true;
  return false;
}

// Every peer joins in turn (the first takes the lowest ranges), then all serve at once;
// each is asked for some range.
void joinAndServe(TestNode& n, std::vector<std::unique_ptr<ScriptedPeer>>& peers) {
  for (auto& p : peers) {
    const Block& head = p->chain.back();
    p->conn = P2PTestConn::join(n.addr(), testHello(p->id, "", head.Height, head.Hash, chainWork(p->chain)));
    ASSERT_TRUE(p->conn);
    ASSERT_TRUE(waitUntil([&] { return registered(n, p->id); }));
  }
  for (auto& p : peers) p->serve();
  for (size_t i = 0; i < peers.size(); ++i)
    ASSERT_TRUE(waitUntil([&] { return peers[i]->asks.load() > 0; })) << "peer " << i << " was asked nothing";
}

TEST(RangeSync, PeersThatStallOrLieMidSyncLoseTheirRangesAndTheSyncCompletes) {
  const auto& chain = longChain();
  auto n = laggingNode();
  ASSERT_TRUE(n);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  for (Role r : {Role::Honest, Role::StallsAfterOne, Role::LiesOnSecond, Role::Honest}) {
    peers.push_back(std::make_unique<ScriptedPeer>());
    peers.back()->role = r;
    peers.back()->chain = chain;
  }
  ASSERT_NO_FATAL_FAILURE(joinAndServe(*n, peers));
  ASSERT_TRUE(waitUntil([&] { return n->chain->height() == 999; }, 20s)) << "at " << n->chain->height();
  EXPECT_EQ(n->chain->headHash(), chain[999].Hash);
  ASSERT_TRUE(n->chain->isVerified());

  // Only the peer that lied is banned, for its block.
  ASSERT_TRUE(waitUntil([&] { return n->node->BanCount() == 1; }));
  auto bans = n->node->snapshotTables().bans;
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0].PeerID, peers[2]->id);
  EXPECT_EQ(bans[0].Reason.rfind("invalid branch: merkleRoot mismatch at height ", 0), 0u) << bans[0].Reason;
  EXPECT_TRUE(peers[2]->conn->waitClosed(5s));
  for (int i : {0, 1, 3}) EXPECT_TRUE(registered(*n, peers[i]->id)) << i;
  EXPECT_TRUE(n->logged("sync: peer " + peers[1]->id + " stopped answering"));

  // Every peer asked for pages within the rules, and the work was shared.
  for (auto& p : peers) {
    std::lock_guard lk(p->mu);
    for (auto [from, limit] : p->asked) {
      EXPECT_GE(from, 10);
      EXPECT_GE(limit, 1);
      EXPECT_LE(limit, 100);
    }
  }
  EXPECT_GE(peers[0]->asks.load(), 3);  // its whole pipeline at once; the others some range each
  // The heads adopted on the way are not relayed to the peers the blocks come from.
  for (int i : {0, 1, 3}) EXPECT_EQ(peers[i]->relays.load(), 0) << i;

  // The sync ended; its answers waited within the bound.
  ASSERT_TRUE(waitUntil([&] { return !n->node->syncProgress().running; }));
  auto sp = n->node->syncProgress();
  EXPECT_EQ(sp.bufferedBytes, 0u);
  EXPECT_GT(sp.peakBytes, 0u);
  EXPECT_LE(sp.peakBytes, kRangeBufferBytes);
  EXPECT_EQ(sp.next, 1000);
}

TEST(RangeSync, APeerOnAnotherBranchDoesNotStallTheOthers) {
  const auto& chain = longChain();
  auto n = laggingNode();
  ASSERT_TRUE(n);
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  for (Role r : {Role::Honest, Role::OtherBranch, Role::Honest}) {
    peers.push_back(std::make_unique<ScriptedPeer>());
    peers.back()->role = r;
    peers.back()->chain = chain;
  }
  auto& other = peers[1]->chain;
  other.resize(101);
  extendChain(other, 899, 0, 2, "elsewhere");
  ASSERT_NE(other.back().Hash, chain.back().Hash);
  // The first peer takes the lowest ranges: the other branch is asked only above its fork.
  ASSERT_NO_FATAL_FAILURE(joinAndServe(*n, peers));
  ASSERT_TRUE(waitUntil([&] { return n->chain->height() == 999; }, 20s)) << "at " << n->chain->height();
  EXPECT_EQ(n->chain->headHash(), chain[999].Hash);
  EXPECT_EQ(n->node->BanCount(), 0);
  EXPECT_GE(n->node->rejectedBlks(), 1);  // its page was refused
  for (auto& p : peers) EXPECT_TRUE(registered(*n, p->id));
}

}  // namespace
}  // namespace kiv::test
