// Peer slots against routable source addresses, in a private network: one address and one
// /24 take only a bounded share of the inbound slots, honest peers from other prefixes still get in, and a
// newcomer to full inbound slots takes the place of the flood's youngest peer.
#include <gtest/gtest.h>

#include "node_fixture.hpp"
#include "p2p/node_impl.hpp"
#include "support/netns.hpp"
#include "support/p2p_peer.hpp"
#include "support/node_internals.hpp"

namespace kiv::test {
namespace {

std::unique_ptr<P2PTestConn> joinFrom(TestNode& n, const std::string& src, const std::string& id) {
  PeerTLSOptions o;
  o.sourceIP = src;
  std::string err;
  auto c = P2PTestConn::join(n.addr(), testHello(id), &err, o);
  EXPECT_NE(c, nullptr) << src << ": " << err;
  return c;
}

bool registered(TestNode& n, const std::string& id) {
  for (auto& p : n.node->snapshotTables().peers)
    if (p.PeerID == id) return true;
  return false;
}

TEST(SlotsNet, OneAddressOnePrefixAndEviction) {
  std::string why;
  bool ran = inPrivateNetwork({"10.0.0.0/8"}, [&] {
    NodeOptions o;
    o.listen = "10.77.0.1:0";
    auto n = makeNode(o);
    ASSERT_TRUE(n);
    struct Joined {
      std::string id;
      std::unique_ptr<P2PTestConn> c;
    };
    std::vector<Joined> flood;
    auto add = [&](std::vector<Joined>& to, const std::string& src) {
      Joined j{testPeerID(), nullptr};
      j.c = joinFrom(*n, src, j.id);
      to.push_back(std::move(j));
      return to.back().c != nullptr;
    };
    // One address: two get a slot, the third is closed after its hello.
    ASSERT_TRUE(add(flood, "10.66.1.1"));
    ASSERT_TRUE(add(flood, "10.66.1.1"));
    ASSERT_TRUE(waitUntil([&] { return n->node->PeerCount() == 2; }));
    std::vector<Joined> refused;
    ASSERT_TRUE(add(refused, "10.66.1.1"));
    EXPECT_TRUE(refused.back().c->waitClosed());
    // One /24: its limit in all.
    for (int i = 2; i < kInboundPerGroup; ++i) ASSERT_TRUE(add(flood, "10.66.1." + std::to_string(i)));
    ASSERT_TRUE(waitUntil([&] { return n->node->PeerCount() == kInboundPerGroup; }));
    ASSERT_TRUE(add(refused, "10.66.1.200"));
    EXPECT_TRUE(refused.back().c->waitClosed());
    for (const auto& j : refused) EXPECT_FALSE(registered(*n, j.id));

    // Honest peers from other prefixes, one each, fill the inbound slots (the other 8 are
    // kept for the node's own dials).
    std::vector<Joined> honest;
    for (int i = 0; i < 40 - kInboundPerGroup; ++i) ASSERT_TRUE(add(honest, "10." + std::to_string(100 + i) + ".0.1"));
    ASSERT_TRUE(waitUntil([&] { return n->node->PeerCount() == 40; }));

    // A newcomer from yet another prefix is not refused: the youngest peer of the most
    // crowded prefix (the flood's /24) leaves for it.
    std::vector<Joined> late;
    ASSERT_TRUE(add(late, "10.200.0.1"));
    ASSERT_TRUE(waitUntil([&] { return registered(*n, late.back().id); }));
    EXPECT_TRUE(flood.back().c->waitClosed());
    EXPECT_FALSE(registered(*n, flood.back().id));
    EXPECT_EQ(n->node->PeerCount(), 40);
    for (const auto& j : honest) EXPECT_TRUE(registered(*n, j.id));
    EXPECT_EQ(NodeInternals::of(*n->node).counts.evictedPeers.load(), 1);

    // What a remote peer may teach: no loopback, unspecified or malformed address.
    P2PFrame resp;
    resp.Type = "pex_resp";
    resp.Peers = {"127.0.0.1:3090", "[::]:3090", "10.9.9.9:3090", "10.9.9.10:0", "localhost:3090"};
    ASSERT_TRUE(late.back().c->send(resp));
    auto& im = NodeInternals::of(*n->node);
    ASSERT_TRUE(waitUntil([&] {
      std::shared_lock lk(im.mu);
      return im.knownAddrs.contains("10.9.9.9:3090");
    }));
    std::shared_lock lk(im.mu);
    for (const char* a : {"127.0.0.1:3090", "[::]:3090", "10.9.9.10:0", "localhost:3090"})
      EXPECT_FALSE(im.knownAddrs.contains(a)) << a;
  }, &why);
  if (!ran) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace kiv::test
