// A node far behind syncs from several scripted peers at once: every peer gets its own
// ranges, a peer that stops answering or sends invalid blocks mid-sync loses its ranges to
// the others (the one that lied is banned), one on another branch is left out, peers that
// announce a chain they never deliver cannot hold the sync up, and the chain that results
// is the peers' chain.
#include <gtest/gtest.h>

#include <csignal>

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

const std::vector<Block>& longChain() {
  static const std::vector<Block> chain = makeChain(1000);
  return chain;
}

enum class Role {
  Honest,
  StallsAfterOne,  // answers its first request, then nothing
  LiesOnSecond,    // its second answer ends with a block whose Merkle root was changed
  OtherBranch,     // holds another branch above height 100
  SlowAfterOne,    // answers its first request, then holds the others until released
};

constexpr uint64_t kSettleNonce = 0x5e771e;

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
  std::function<bool()> release;    // SlowAfterOne: when its held requests are answered
  std::atomic<bool> settled{false};  // SlowAfterOne: the node has read its late answers
  std::thread th;

  P2PFrame answer(const P2PFrame& ask, int answers) {
    int64_t from = std::clamp<int64_t>(ask.FromHeight, 0, static_cast<int64_t>(chain.size()));
    int64_t to = std::min<int64_t>(from + ask.Limit, static_cast<int64_t>(chain.size()));
    P2PFrame out;
    out.Type = "blocks";
    out.Blocks.assign(chain.begin() + from, chain.begin() + to);
    if (role == Role::LiesOnSecond && answers == 1 && !out.Blocks.empty()) {
      Block& b = out.Blocks.back();
      b.MerkleRoot = std::string(64, '2');
      mine(b);
    }
    return out;
  }

  void serve() {
    th = std::thread([this] {
      int answers = 0;
      std::vector<P2PFrame> held;
      while (!stop) {
        if (!held.empty() && release && release()) {
          // The late answers, then a ping: its pong comes once the node has read them.
          for (const auto& ask : held)
            if (!conn->send(answer(ask, answers++))) return;
          held.clear();
          P2PFrame ping;
          ping.Type = "ping";
          ping.Nonce = kSettleNonce;
          if (!conn->send(ping)) return;
        }
        auto f = conn->readFrame(100ms);
        if (!f) continue;
        if (f->Type == "block") relays.fetch_add(1);
        if (f->Type == "pong" && f->Nonce == kSettleNonce) settled = true;
        if (f->Type != "get_blocks") continue;
        {
          std::lock_guard lk(mu);
          asked.emplace_back(f->FromHeight, f->Limit);
        }
        asks.fetch_add(1);
        if (role == Role::StallsAfterOne && answers >= 1) continue;
        if (role == Role::SlowAfterOne && answers >= 1) {
          held.push_back(*f);
          continue;
        }
        if (!conn->send(answer(*f, answers++))) break;
      }
    });
  }
  ~ScriptedPeer() {
    stop = true;
    if (th.joinable()) th.join();
  }
};

// Peers in these roles, each holding the long chain.
std::vector<std::unique_ptr<ScriptedPeer>> scriptedPeers(std::initializer_list<Role> roles) {
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  for (Role r : roles) {
    peers.push_back(std::make_unique<ScriptedPeer>());
    peers.back()->role = r;
    peers.back()->chain = longChain();
  }
  return peers;
}

// Unless told otherwise, a peer counts as stalled long before it could count as slow.
std::unique_ptr<TestNode> laggingNode(SteadyClock::duration stall = 1s, SteadyClock::duration slowFloor = 30s) {
  NodeOptions o;
  o.chain.assign(longChain().begin(), longChain().begin() + 10);  // heights 0..9
  o.beforeStart = [stall, slowFloor](P2PNode& n) {
    NodeInternals::of(n).timings.rangeStall = stall;
    NodeInternals::of(n).timings.rangeSlowFloor = slowFloor;
  };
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
  auto peers = scriptedPeers({Role::Honest, Role::StallsAfterOne, Role::LiesOnSecond, Role::Honest});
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
  auto peers = scriptedPeers({Role::Honest, Role::OtherBranch, Role::Honest});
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

// A peer that answers, but far slower than the others, loses its ranges to them long
// before it would count as stalled, and is neither banned nor cut off.
TEST(RangeSync, APeerFarSlowerThanTheOthersLosesItsRangesToThem) {
  const auto& chain = longChain();
  auto n = laggingNode(60s, 300ms);  // only its slowness can free its ranges in time
  ASSERT_TRUE(n);
  auto peers = scriptedPeers({Role::Honest, Role::SlowAfterOne, Role::Honest, Role::Honest});
  ScriptedPeer& slow = *peers[1];
  slow.release = [&n] { return n->chain->height() == 999; };
  ASSERT_NO_FATAL_FAILURE(joinAndServe(*n, peers));
  ASSERT_TRUE(waitUntil([&] { return n->chain->height() == 999; }, 20s)) << "at " << n->chain->height();
  EXPECT_EQ(n->chain->headHash(), chain[999].Hash);
  EXPECT_TRUE(n->logged("sync: peer " + slow.id + " answers far slower than the others"));
  EXPECT_FALSE(n->logged("sync: peer " + slow.id + " stopped answering"));

  // Every range it held unanswered was asked of another peer.
  std::vector<std::pair<int64_t, int64_t>> heldBySlow;
  {
    std::lock_guard lk(slow.mu);
    ASSERT_GE(slow.asked.size(), 2u);
    heldBySlow.assign(slow.asked.begin() + 1, slow.asked.end());
  }
  for (auto [from, limit] : heldBySlow) {
    if (from > 999) continue;
    bool again = false;
    for (int i : {0, 2, 3}) {
      std::lock_guard lk(peers[i]->mu);
      for (auto [f, l] : peers[i]->asked) again = again || (f <= from && from < f + l);
    }
    EXPECT_TRUE(again) << "height " << from << " was asked of the slow peer alone";
  }

  // Its late answers are read without a fault: no ban, it stays connected.
  ASSERT_TRUE(waitUntil([&] { return slow.settled.load(); }, 10s));
  EXPECT_EQ(n->node->BanCount(), 0);
  EXPECT_TRUE(registered(*n, slow.id));
  EXPECT_EQ(n->chain->headHash(), chain[999].Hash);
}

// Peers that announce a chain far above the honest one and never deliver it, in the ways
// such a peer can: silent, answering empty pages, or sending pages far above the chain
// that nobody asked for.
enum class Liar { Silent, AnswersEmpty, SendsUnasked };

struct LyingPeer {
  Liar kind;
  std::unique_ptr<P2PTestConn> conn;
  std::string id = testPeerID();
  std::atomic<bool> stop{false};
  std::atomic<bool> closedByNode{false};
  std::thread th;

  void serve() {
    th = std::thread([this] {
      const auto& chain = longChain();
      P2PFrame unasked;
      unasked.Type = "blocks";
      unasked.Blocks.assign(chain.begin() + 600, chain.begin() + 700);
      while (!stop) {
        if (kind == Liar::SendsUnasked && !conn->send(unasked)) break;
        std::string err;
        auto f = conn->readFrame(100ms, &err);
        if (!f) {
          if (err != "timeout") break;  // closed
          continue;
        }
        if (f->Type == "ping") {
          P2PFrame pong;
          pong.Type = "pong";
          pong.Nonce = f->Nonce;
          pong.Height = 1000000;
          pong.HeadHash = std::string(64, 'f');
          pong.CumWork = chainWork(chain) * 1000;
          (void)conn->send(pong);
        }
        if (f->Type == "get_blocks" && kind == Liar::AnswersEmpty) {
          P2PFrame none;
          none.Type = "blocks";
          (void)conn->send(none);
        }
      }
      closedByNode = !stop;
    });
  }
  ~LyingPeer() {
    stop = true;
    if (th.joinable()) th.join();
  }
};

// Eight liars take every place of the sync before the honest peer arrives: the honest
// sync still ends on the honest chain, nobody is banned (a liar breaks no rule a ban is
// for), and the peer that keeps sending pages nobody asked for loses its slot.
TEST(RangeSync, PeersThatAnnounceAChainTheyNeverDeliverDoNotHoldTheSyncUp) {
  ::signal(SIGPIPE, SIG_IGN);  // the pusher's writes after the node closed it must fail, not end the test
  const auto& chain = longChain();
  auto n = laggingNode(1s, 1s);
  ASSERT_TRUE(n);
  std::vector<std::unique_ptr<LyingPeer>> liars;
  for (Liar k : {Liar::Silent, Liar::Silent, Liar::Silent, Liar::Silent, Liar::AnswersEmpty, Liar::AnswersEmpty,
                 Liar::Silent, Liar::SendsUnasked}) {
    liars.push_back(std::make_unique<LyingPeer>());
    LyingPeer& l = *liars.back();
    l.kind = k;
    l.conn = P2PTestConn::join(n->addr(), testHello(l.id, "", 1000000, std::string(64, 'f'), chainWork(chain) * 1000));
    ASSERT_TRUE(l.conn);
    ASSERT_TRUE(waitUntil([&] { return registered(*n, l.id); }));
  }
  for (auto& l : liars) l->serve();
  ASSERT_TRUE(waitUntil([&] { return n->node->syncProgress().running; }));

  auto honest = scriptedPeers({Role::Honest});
  ASSERT_NO_FATAL_FAILURE(joinAndServe(*n, honest));
  ASSERT_TRUE(waitUntil([&] { return n->chain->height() == 999; }, 30s)) << "at " << n->chain->height();
  EXPECT_EQ(n->chain->headHash(), chain[999].Hash);
  EXPECT_EQ(n->node->BanCount(), 0);
  EXPECT_TRUE(registered(*n, honest[0]->id));

  LyingPeer& pusher = *liars.back();
  ASSERT_TRUE(waitUntil([&] { return pusher.closedByNode.load(); }, 10s));
  EXPECT_FALSE(registered(*n, pusher.id));
  EXPECT_EQ(n->chain->headHash(), chain[999].Hash);
}

}  // namespace
}  // namespace kiv::test
