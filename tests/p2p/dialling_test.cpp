// Dialling that settles: per-address backoff, forgetting addresses that keep failing, a
// node content with its outbound share dials nothing, no dial of a peer connected under
// another address form, and unsolicited peer lists dropped past a small allowance.
#include <gtest/gtest.h>

#include <thread>

#include "core/text.hpp"
#include "net/host_port.hpp"
#include "node_fixture.hpp"
#include "p2p/node_impl.hpp"
#include "support/p2p_peer.hpp"
#include "support/node_internals.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void fastDials(P2PNode& n, DialBackoff b = {80ms, 320ms, 320ms, 320ms}) {
  NodeInternals::of(n).timings.dialInterval = 10ms;
  NodeInternals::of(n).timings.backoff = b;
}

bool inBook(TestNode& n, const std::string& a) {
  std::shared_lock lk(NodeInternals::of(*n.node).mu);
  return NodeInternals::of(*n.node).knownAddrs.contains(a);
}

TEST(Dialling, BackoffGrowsOnEachFailureAndFailingAddressesAreForgotten) {
  // Both listeners take the TCP connection and close it: the handshake fails.
  auto seed = P2PTestListener::listen();
  auto learned = P2PTestListener::listen();
  ASSERT_TRUE(seed && learned);
  NodeOptions o;
  o.isPublic = false;
  o.bootstrap = {seed->addr()};
  o.beforeStart = [&](P2PNode& n) {
    fastDials(n);
    std::unique_lock lk(NodeInternals::of(n).mu);
    ASSERT_TRUE(NodeInternals::of(n).knownAddrs.learn(learned->addr(), "127.0.0.1", std::chrono::system_clock::now()));
  };
  auto n = makeNode(o);
  ASSERT_TRUE(n);

  // The learned address is dialled three times and then forgotten.
  std::thread other([&] {
    for (int i = 0; i < kForgetFresh; ++i) EXPECT_TRUE(learned->acceptTcp(5s)) << i;
  });
  // The seed: each wait at least doubles, up to its cap.
  std::vector<Clock::time_point> at;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(seed->acceptTcp(5s)) << i;
    at.push_back(Clock::now());
  }
  other.join();
  const std::chrono::milliseconds least[] = {75ms, 155ms, 310ms, 310ms, 310ms};
  for (size_t i = 0; i + 1 < at.size(); ++i) {
    auto gap = at[i + 1] - at[i];
    EXPECT_GE(gap, least[i]) << i;
    EXPECT_LT(gap, 3s) << i;  // the cap holds
  }
  EXPECT_TRUE(waitUntil([&] { return !inBook(*n, learned->addr()); }));
  EXPECT_TRUE(inBook(*n, seed->addr()));  // seeds and --peers are never forgotten
  EXPECT_FALSE(learned->acceptTcp(300ms));
}

// A peer that answers the node's dial with a hello and stays.
struct HonestListener {
  std::unique_ptr<P2PTestListener> l = P2PTestListener::listen();
  std::unique_ptr<P2PTestConn> conn;
  std::string id = testPeerID();
  bool serve() {
    std::string err;
    conn = l->accept(10s, &err);
    if (!conn || !conn->readFrame(5s)) return false;
    return conn->send(testHello(id, "", -1, "", 0, l->addr()));
  }
};

TEST(Dialling, ContentNodeDialsNothingAndNeverTheSamePeerTwice) {
  std::vector<std::unique_ptr<HonestListener>> ls;
  NodeOptions o;
  o.isPublic = false;
  for (int i = 0; i < kOutboundSlots; ++i) {
    ls.push_back(std::make_unique<HonestListener>());
    o.bootstrap.push_back(ls.back()->l->addr());
  }
  o.beforeStart = [](P2PNode& n) { fastDials(n, {5s, 5s, 5s, 5s}); };
  auto n = makeNode(o);
  ASSERT_TRUE(n);
  for (auto& l : ls) ASSERT_TRUE(l->serve());
  ASSERT_TRUE(waitUntil([&] { return n->node->PeerCount() == kOutboundSlots; }));

  // Content: a new address and another form of a connected one wait, pass after pass.
  HonestListener extra;
  auto& im = NodeInternals::of(*n->node);
  const std::string alias = "[::ffff:127.0.0.1]:" + splitHostPort(ls[0]->l->addr())->port;
  {
    std::unique_lock lk(im.mu);
    im.knownAddrs.pin(extra.l->addr(), std::chrono::system_clock::now());
    im.knownAddrs.pin(alias, std::chrono::system_clock::now());
  }
  int64_t passes = im.counts.dialPasses.load();
  ASSERT_TRUE(waitUntil([&] { return im.counts.dialPasses.load() >= passes + 10; }));
  EXPECT_FALSE(extra.l->acceptTcp(0ms));

  // One outbound peer leaves: the node dials what it lacks.
  ls.back()->conn.reset();
  ASSERT_TRUE(extra.serve());
  ASSERT_TRUE(waitUntil([&] { return n->node->PeerCount() == kOutboundSlots; }));
  // Another leaves: what is left to dial is the alias of a connected peer and addresses
  // whose connections just ended (backing off), so nothing is dialled.
  ls[1]->conn.reset();
  ASSERT_TRUE(waitUntil([&] { return n->node->PeerCount() == kOutboundSlots - 1; }));
  passes = im.counts.dialPasses.load();
  ASSERT_TRUE(waitUntil([&] { return im.counts.dialPasses.load() >= passes + 10; }));
  EXPECT_FALSE(ls[0]->l->acceptTcp(0ms));
  EXPECT_FALSE(ls[1]->l->acceptTcp(0ms));
  EXPECT_FALSE(ls.back()->l->acceptTcp(0ms));
}

bool outboundTo(TestNode& n, const std::string& id) {
  for (auto& p : n.node->snapshotTables().peers)
    if (p.PeerID == id && !p.Inbound) return true;
  return false;
}

TEST(Dialling, RestartDialsTheAnchorsBeforeWhatPeersTaught) {
  // Two honest nodes, and 40 addresses a peer taught that take the TCP connection and never
  // answer it: each dial of one holds a dial slot until the handshake times out.
  auto h1 = makeNode(), h2 = makeNode();
  ASSERT_TRUE(h1 && h2);
  std::vector<std::unique_ptr<P2PTestListener>> pits;
  for (int i = 0; i < 40; ++i) {
    pits.push_back(P2PTestListener::listen());
    ASSERT_TRUE(pits.back());
  }
  auto timings = [](P2PNode& n) {
    NodeInternals::of(n).timings.dialInterval = 10ms;
    NodeInternals::of(n).timings.lasting = 0ms;  // every registered dial has lasted
  };
  NodeOptions o;
  o.isPublic = false;
  o.beforeStart = [&](P2PNode& n) {
    timings(n);
    NodeInternals::of(n).timings.handshake = 200ms;  // the first run gets through the pits quickly
    auto now = std::chrono::system_clock::now();
    std::unique_lock lk(NodeInternals::of(n).mu);
    auto& book = NodeInternals::of(n).knownAddrs;
    book.record(h1->addr(), now);
    book.record(h2->addr(), now);
    for (auto& p : pits) ASSERT_TRUE(book.learn(p->addr(), "127.0.0.1", now));
  };
  auto v = makeNode(o);
  ASSERT_TRUE(v);
  const std::string id1 = h1->node->peerID(), id2 = h2->node->peerID();
  ASSERT_TRUE(waitUntil([&] { return outboundTo(*v, id1) && outboundTo(*v, id2); }, 20s));
  v->node->Stop();

  // The restarted node, with the files the first one left and no --peers.
  NodeOptions again;
  again.isPublic = false;
  for (const char* f : {"peers.json", "tried.json", "anchors.json"}) again.files.emplace_back(f, readFile(v->dir / f));
  again.beforeStart = timings;
  auto v2 = makeNode(again);
  ASSERT_TRUE(v2);
  {
    std::shared_lock lk(NodeInternals::of(*v2->node).mu);
    EXPECT_EQ(NodeInternals::of(*v2->node).knownAddrs.size(), 42u);
  }
  // Both honest peers are back at once, long before a pit gives its dial slot back.
  EXPECT_TRUE(waitUntil([&] { return outboundTo(*v2, id1) && outboundTo(*v2, id2); }, 3s));
}

// A node whose process ends is first told by its context (every connection closes at
// once) and stopped after: the outbound peers it had are still its anchors, even when no
// dial pass saved them since they connected.
TEST(Dialling, AnchorsOutliveTheEndOfTheNodesContext) {
  auto h1 = makeNode(), h2 = makeNode();
  ASSERT_TRUE(h1 && h2);
  NodeOptions o;
  o.isPublic = false;
  o.beforeStart = [&](P2PNode& n) {
    NodeInternals::of(n).timings.dialInterval = std::chrono::hours(1);  // one dial pass, at the start
    auto now = std::chrono::system_clock::now();
    std::unique_lock lk(NodeInternals::of(n).mu);
    NodeInternals::of(n).knownAddrs.record(h1->addr(), now);
    NodeInternals::of(n).knownAddrs.record(h2->addr(), now);
  };
  auto v = makeNode(o);
  ASSERT_TRUE(v);
  ASSERT_TRUE(waitUntil([&] { return outboundTo(*v, h1->node->peerID()) && outboundTo(*v, h2->node->peerID()); }));
  v->ctx.cancel();
  ASSERT_TRUE(waitUntil([&] { return v->node->PeerCount() == 0; }));
  v->node->Stop();
  auto anchors = parsePeersFile(readFile(v->dir / "anchors.json"));
  ASSERT_TRUE(anchors);
  std::vector<std::string> want{h1->addr(), h2->addr()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*anchors, want);
}

TEST(Dialling, UnsolicitedPeerListsAreDroppedPastAnAllowance) {
  auto n = makeNode();
  ASSERT_TRUE(n);
  auto c = P2PTestConn::join(n->addr(), testHello(testPeerID()));
  ASSERT_TRUE(c);
  auto& im = NodeInternals::of(*n->node);
  ASSERT_TRUE(waitUntil([&] { return n->node->PeerCount() == 1; }));
  auto list = [](int i) {
    P2PFrame f;
    f.Type = "pex_resp";
    f.Peers = {"10.8.0." + std::to_string(i) + ":1"};
    return f;
  };
  // The answer to the node's request and two more are taken; the next ones are dropped,
  // without a ban.
  for (int i = 1; i <= 1 + kUnsolicitedPexResps + 2; ++i) ASSERT_TRUE(c->send(list(i)));
  ASSERT_TRUE(waitUntil([&] { return im.counts.droppedPexResps.load() == 2; }));
  for (int i = 1; i <= 1 + kUnsolicitedPexResps + 2; ++i)
    EXPECT_EQ(inBook(*n, "10.8.0." + std::to_string(i) + ":1"), i <= 1 + kUnsolicitedPexResps) << i;
  EXPECT_EQ(n->node->BanCount(), 0);
  EXPECT_EQ(n->node->PeerCount(), 1);
}

}  // namespace
}  // namespace kiv::test
