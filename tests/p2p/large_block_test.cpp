// Blocks larger than a standard frame between node links, played against a real node by
// scripted peers: one of this kind announces the header, is asked for exactly the
// transfers the node lacks and completes the block; the node passes it on as a header to
// node links alone and serves their requests; a peer that speaks only the standard frames
// is never sent the block, and its own use of the new frame types is ignored; a peer that
// never answers loses the block's place to another.
#include <gtest/gtest.h>

#include "node_fixture.hpp"
#include "p2p/link_frames.hpp"
#include "support/node_internals.hpp"
#include "support/p2p_peer.hpp"
#include "support/signing.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// Block 1 on the built-in genesis block, of 300 signed transfers: its "block" frame is
// larger than a standard frame.
const Block& bigBlock() {
  static const Block b = [] {
    auto chain = makeSignedChain(1, 300, 40, "large", 0.001);
    return chain[1];
  }();
  return b;
}

LinkFrame headOf(const Block& b) {
  LinkFrame f;
  f.Type = "block_head";
  f.Block = b;
  f.Block->P2PTxs.clear();
  return f;
}

// The "block_txs" frames that answer for the given ids, about 1 MiB each.
std::vector<LinkFrame> txsFrames(const Block& b, const std::vector<std::string>& ids) {
  std::vector<LinkFrame> out;
  size_t bytes = 0;
  for (const auto& id : ids) {
    for (size_t i = 0; i < b.TxIds.size(); ++i) {
      if (b.TxIds[i] != id) continue;
      if (out.empty() || bytes > (1u << 20)) {
        out.emplace_back();
        out.back().Type = "block_txs";
        out.back().Hash = b.Hash;
        bytes = 0;
      }
      out.back().Txs.push_back(b.P2PTxs[i]);
      bytes += json::sizeHint(b.P2PTxs[i]);
      break;
    }
  }
  return out;
}

PeerTLSOptions linkOptions() {
  PeerTLSOptions o;
  o.nodeLink = true;
  return o;
}

std::unique_ptr<P2PTestConn> joinNode(TestNode& n, const PeerTLSOptions& o = {}) {
  const P2PFrame hello = testHello(testPeerID(), "", 0, builtinGenesisBlock().Hash);
  auto c = P2PTestConn::join(n.addr(), hello, nullptr, o);
  EXPECT_TRUE(c);
  if (c) {
    EXPECT_TRUE(waitUntil([&] {
      for (auto& p : n.node->snapshotTables().peers)
        if (p.PeerID == hello.PeerID) return true;
      return false;
    }));
  }
  return c;
}

std::unique_ptr<TestNode> genesisNode(std::function<void(P2PNode&)> before = {}) {
  NodeOptions o;
  o.chain = {builtinGenesisBlock()};
  o.beforeStart = std::move(before);
  return makeNode(o);
}

TEST(LargeBlock, NodeLinkCompletesItFromTheMempoolAndItsAnswersAndOnlyNodeLinksHearOfIt) {
  const Block& big = bigBlock();
  ASSERT_GT(blockFrameText(json::encode(big).value()).size(), kMaxFrameSize);
  auto n = genesisNode();
  ASSERT_TRUE(n);
  auto standard = joinNode(*n);
  auto announcer = joinNode(*n, linkOptions());
  auto watcher = joinNode(*n, linkOptions());
  ASSERT_TRUE(standard && announcer && watcher);

  // Two of the block's transfers reach the mempool the usual way.
  for (size_t i : {3u, 7u}) {
    P2PFrame tx;
    tx.Type = "tx";
    tx.Tx = big.P2PTxs[i];
    ASSERT_TRUE(standard->send(tx));
  }
  ASSERT_TRUE(waitUntil([&] { return n->node->MempoolCount() == 2; }));

  // From a standard peer the new frame types are nothing.
  ASSERT_TRUE(standard->sendLink(headOf(big)));
  EXPECT_TRUE(standard->quietFor("get_block_txs", 300ms));

  ASSERT_TRUE(announcer->sendLink(headOf(big)));
  auto ask = announcer->waitForLink("get_block_txs", 10s);
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->Hash, big.Hash);
  std::vector<std::string> lacking;
  for (size_t i = 0; i < big.TxIds.size(); ++i)
    if (i != 3 && i != 7) lacking.push_back(big.TxIds[i]);
  EXPECT_EQ(ask->Ids, lacking);
  auto answers = txsFrames(big, ask->Ids);
  ASSERT_GT(answers.size(), 1u);
  for (const auto& f : answers) ASSERT_TRUE(announcer->sendLink(f));
  ASSERT_TRUE(waitUntil([&] { return n->chain->headHash() == big.Hash; }, 20s));
  EXPECT_EQ(n->node->MempoolCount(), 0);

  // Passed on as its header, to the node link that did not send it.
  auto head = watcher->waitForLink("block_head", 10s);
  ASSERT_TRUE(head && head->Block);
  EXPECT_EQ(head->Block->Hash, big.Hash);
  EXPECT_EQ(head->Block->TxIds, big.TxIds);
  EXPECT_TRUE(head->Block->P2PTxs.empty());
  EXPECT_TRUE(standard->quietFor("block", 500ms));
  for (const auto& f : standard->skipped()) EXPECT_NE(f.Type, "block_head");

  // Its transfers are served in the order asked for; an id it does not hold is passed over.
  LinkFrame want;
  want.Type = "get_block_txs";
  want.Hash = big.Hash;
  want.Ids = {big.TxIds[9], big.TxIds[0], std::string(64, 'e'), big.TxIds[299]};
  ASSERT_TRUE(watcher->sendLink(want));
  auto got = watcher->waitForLink("block_txs", 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Hash, big.Hash);
  ASSERT_EQ(got->Txs.size(), 3u);
  EXPECT_EQ(ComputeID(got->Txs[0]), big.TxIds[9]);
  EXPECT_EQ(ComputeID(got->Txs[1]), big.TxIds[0]);
  EXPECT_EQ(ComputeID(got->Txs[2]), big.TxIds[299]);
  // A block it does not hold: an answer without transfers.
  want.Hash = std::string(64, 'd');
  ASSERT_TRUE(watcher->sendLink(want));
  got = watcher->waitForLink("block_txs", 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Hash, want.Hash);
  EXPECT_TRUE(got->Txs.empty());
  EXPECT_EQ(n->node->BanCount(), 0);
}

TEST(LargeBlock, APeerThatNeverAnswersLosesTheBlocksPlaceToAnother) {
  const Block& big = bigBlock();
  auto n = genesisNode([](P2PNode& node) { NodeInternals::of(node).timings.largeBlockWait = 400ms; });
  ASSERT_TRUE(n);
  auto quiet = joinNode(*n, linkOptions());
  auto helpful = joinNode(*n, linkOptions());
  ASSERT_TRUE(quiet && helpful);
  ASSERT_TRUE(quiet->sendLink(headOf(big)));
  ASSERT_TRUE(quiet->waitForLink("get_block_txs", 10s));
  // While the quiet peer holds the place, another announcement is not asked for; once its
  // time is up the other peer is.
  std::optional<LinkFrame> ask;
  const auto until = std::chrono::steady_clock::now() + 10s;
  int tries = 0;
  while (!ask && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(helpful->sendLink(headOf(big)));
    ++tries;
    ask = helpful->waitForLink("get_block_txs", 100ms);
  }
  ASSERT_TRUE(ask);
  EXPECT_GT(tries, 1);
  EXPECT_EQ(ask->Ids, big.TxIds);
  for (const auto& f : txsFrames(big, ask->Ids)) ASSERT_TRUE(helpful->sendLink(f));
  ASSERT_TRUE(waitUntil([&] { return n->chain->headHash() == big.Hash; }, 20s));
  EXPECT_EQ(NodeInternals::of(*n->node).assembly.pending(), 0u);
  EXPECT_EQ(NodeInternals::of(*n->node).assembly.bytes(), 0u);
  // The late peer's answer changes nothing and costs it nothing.
  for (const auto& f : txsFrames(big, big.TxIds)) ASSERT_TRUE(quiet->sendLink(f));
  P2PFrame ping;
  ping.Type = "ping";
  ping.Nonce = 5;
  ASSERT_TRUE(quiet->send(ping));
  ASSERT_TRUE(quiet->waitFor("pong", 10s));
  EXPECT_EQ(n->node->BanCount(), 0);
}

// Two real nodes: the one that joins syncs a chain holding such a block (its get_blocks
// answer carries the block alone) and the small blocks above it.
TEST(LargeBlock, ANodeSyncsAChainThroughItFromANodeOfItsKind) {
  std::vector<Block> chain = {builtinGenesisBlock(), bigBlock()};
  extendChain(chain, 3);
  NodeOptions src;
  src.chain = chain;
  auto a = makeNode(src);
  ASSERT_TRUE(a);
  NodeOptions o;
  o.isPublic = false;
  o.chain = {builtinGenesisBlock()};
  o.bootstrap = {a->addr()};
  auto b = makeNode(o);
  ASSERT_TRUE(b);
  ASSERT_TRUE(waitUntil([&] { return b->chain->headHash() == chain.back().Hash; }, 60s));
  EXPECT_EQ(b->chain->getBlocks(1, 1).at(0).P2PTxs.size(), 300u);
  EXPECT_EQ(b->node->rejectedBlks(), 0);
  EXPECT_EQ(a->node->BanCount() + b->node->BanCount(), 0);
}

// Frames past the standard size hold node-wide places until handled: with none free a node
// link announcing one is closed (no ban); a handled frame, or one whose sender left before
// its text arrived, gives its place back.
TEST(LargeBlock, FramesPastTheStandardSizeHoldBoundedPlaces) {
  auto n = genesisNode();
  ASSERT_TRUE(n);
  auto& im = NodeInternals::of(*n->node);
  const std::string head = R"({"type":"ping","nonce":9,"pad":")";
  const std::string bigPing = head + std::string((3u << 20) - head.size() - 2, 'x') + "\"}";
  std::string header(4, '\0');
  putFrameHeader(reinterpret_cast<uint8_t*>(header.data()), static_cast<uint32_t>(bigPing.size()));

  im.largeFrames = kLargeFramesInFlight;
  auto refused = joinNode(*n, linkOptions());
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->writeRaw(header));
  EXPECT_TRUE(refused->waitClosed());
  EXPECT_EQ(im.largeFrames.load(), kLargeFramesInFlight);
  im.largeFrames = 0;

  auto served = joinNode(*n, linkOptions());
  ASSERT_TRUE(served);
  ASSERT_TRUE(served->sendText(bigPing));
  auto pong = served->waitFor("pong", 20s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->Nonce, 9u);
  EXPECT_TRUE(waitUntil([&] { return im.largeFrames.load() == 0; }, 10s));

  auto gone = joinNode(*n, linkOptions());
  ASSERT_TRUE(gone);
  ASSERT_TRUE(gone->writeRaw(header + bigPing.substr(0, 1000)));
  EXPECT_TRUE(waitUntil([&] { return im.largeFrames.load() == 1; }, 10s));
  gone->close();
  EXPECT_TRUE(waitUntil([&] { return im.largeFrames.load() == 0; }, 10s));
  EXPECT_EQ(n->node->BanCount(), 0);
}

}  // namespace
}  // namespace kiv::test
