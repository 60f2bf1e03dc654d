// The upload budget on a real node in a private network: a peer that keeps asking for
// blocks is held to its group's burst and rate, and a peer of another group is answered at
// once meanwhile.
#include <gtest/gtest.h>

#include "node_fixture.hpp"
#include "p2p/node_impl.hpp"
#include "support/netns.hpp"
#include "support/node_internals.hpp"
#include "support/p2p_peer.hpp"
#include "support/signing.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::unique_ptr<P2PTestConn> joinFrom(TestNode& n, const std::string& src) {
  PeerTLSOptions o;
  o.sourceIP = src;
  std::string err;
  auto c = P2PTestConn::join(n.addr(), testHello(testPeerID()), &err, o);
  EXPECT_NE(c, nullptr) << src << ": " << err;
  return c;
}

P2PFrame getBlocks(int64_t from, int64_t limit) {
  P2PFrame f;
  f.Type = "get_blocks";
  f.FromHeight = from;
  f.Limit = limit;
  return f;
}

TEST(UploadNet, APullingPeerIsHeldToItsGroupsBudget) {
  std::string why;
  bool ran = inPrivateNetwork({"198.18.0.0/15", "203.0.113.0/24"}, [&] {
    const auto chain = makeChain(60);
    double page = 0;  // the text of the whole chain, about one answer
    for (const auto& b : chain) page += static_cast<double>(json::encode(b)->size());
    const UploadLimits limits{.burstBytes = 3 * page, .groupBytesPerSecond = page, .sharedBytesPerSecond = 1e12};
    NodeOptions o;
    o.listen = "198.18.0.1:0";
    o.chain = chain;
    o.beforeStart = [&](P2PNode& n) { NodeInternals::of(n).uploads.setLimits(limits); };
    auto n = makeNode(o);
    ASSERT_TRUE(n);
    auto puller = joinFrom(*n, "198.19.0.9");
    ASSERT_TRUE(puller);
    const int kAsks = 20;
    const auto start = Clock::now();
    for (int i = 0; i < kAsks; ++i) ASSERT_TRUE(puller->send(getBlocks(0, 100)));
    // What it gets in 1.5 s: its burst, its rate over that time and the answer under way.
    double got = 0, largest = 0;
    int answers = 0;
    while (Clock::now() - start < 1500ms) {
      auto f = puller->readFrame(100ms);
      if (!f || f->Type != "blocks") continue;
      double bytes = static_cast<double>(encodeFrameWire(*f)->size());
      got += bytes;
      largest = std::max(largest, bytes);
      ++answers;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_GE(answers, 2);  // its burst went out at once
    EXPECT_LT(answers, kAsks);
    EXPECT_LE(got, limits.burstBytes + limits.groupBytesPerSecond * elapsed + 2 * largest);

    // Another group is not held by it.
    auto honest = joinFrom(*n, "203.0.113.7");
    ASSERT_TRUE(honest);
    const auto asked = Clock::now();
    ASSERT_TRUE(honest->send(getBlocks(0, 100)));
    auto a = honest->waitFor("blocks", 5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Blocks.size(), chain.size());
    EXPECT_LT(Clock::now() - asked, 3s);  // not queued behind the puller's wait
    EXPECT_EQ(n->node->BanCount(), 0);  // being held is no offence either way
  }, &why);
  if (!ran) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace kiv::test
