// The node's lifecycle on loopback: connecting, refusing, the peer book and bans.
#include <gtest/gtest.h>

#include "node_fixture.hpp"
#include "support/p2p_peer.hpp"

namespace kiv::test {
namespace {

TEST(Node, TwoNodesConnectOverTheHybridGroup) {
  auto a = makeNode();
  ASSERT_TRUE(a);
  NodeOptions ob;
  ob.isPublic = false;
  ob.bootstrap = {"  " + a->addr() + " "};
  auto b = makeNode(ob);
  ASSERT_TRUE(b);
  ASSERT_TRUE(waitUntil([&] { return a->node->PeerCount() == 1 && b->node->PeerCount() == 1; }));
  auto ta = a->node->snapshotTables();
  auto tb = b->node->snapshotTables();
  ASSERT_EQ(ta.peers.size(), 1u);
  ASSERT_EQ(tb.peers.size(), 1u);
  EXPECT_EQ(ta.peers[0].PeerID, b->node->peerID());
  EXPECT_EQ(tb.peers[0].PeerID, a->node->peerID());
  EXPECT_EQ(ta.peers[0].TLSCurve, "X25519MLKEM768");
  EXPECT_EQ(tb.peers[0].TLSCurve, "X25519MLKEM768");
  EXPECT_TRUE(ta.peers[0].Inbound);
  EXPECT_FALSE(tb.peers[0].Inbound);
  EXPECT_EQ(ta.peers[0].ListenAddr, "");  // b does not listen and announces nothing
  EXPECT_EQ(tb.peers[0].ListenAddr, a->addr());
  EXPECT_EQ(ta.peers[0].Height, -1);
  EXPECT_EQ(ta.peers[0].Connected.size(), 20u);
  EXPECT_EQ(ta.peers[0].Connected.back(), 'Z');
}

}  // namespace
}  // namespace kiv::test
