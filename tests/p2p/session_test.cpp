// The session rules, played against a real node by a scripted peer: the hello checks, the
// synchronisation decision, every frame type with its replies and bans, and the frame
// limits on the wire.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "node_fixture.hpp"
#include "p2p/node_impl.hpp"
#include "support/p2p_peer.hpp"
#include "support/signing.hpp"
#include "support/node_internals.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

P2PFrame frame(const std::string& type) {
  P2PFrame f;
  f.Type = type;
  return f;
}
P2PFrame blockFrame(const Block& b) {
  auto f = frame("block");
  f.Block = b;
  return f;
}
P2PFrame blocksFrame(std::vector<Block> bs) {
  auto f = frame("blocks");
  f.Blocks = std::move(bs);
  return f;
}
P2PFrame getBlocks(int64_t from, int64_t limit) {
  auto f = frame("get_blocks");
  f.FromHeight = from;
  f.Limit = limit;
  return f;
}

// The connection is still served: a ping gets its pong.
bool alive(P2PTestConn& c, uint64_t nonce = 4242) {
  auto ping = frame("ping");
  ping.Nonce = nonce;
  if (!c.send(ping)) return false;
  for (;;) {
    auto pong = c.waitFor("pong", 5s);
    if (!pong) return false;
    if (pong->Nonce == nonce) return true;
  }
}

// A cached chain of n blocks without transfers.
const std::vector<Block>& plainChain(int n) {
  static std::map<int, std::vector<Block>> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, makeChain(n)).first;
  return it->second;
}

std::unique_ptr<TestNode> nodeWithChain(const std::vector<Block>& chain, NodeOptions o = {}) {
  o.chain = chain;
  return makeNode(o);
}

std::unique_ptr<P2PTestConn> joinAs(TestNode& n, const P2PFrame& hello) {
  auto c = P2PTestConn::join(n.addr(), hello);
  EXPECT_NE(c, nullptr);
  if (c) {
    EXPECT_TRUE(waitUntil([&] {
      for (auto& p : n.node->snapshotTables().peers)
        if (p.PeerID == hello.PeerID) return true;
      return false;
    }));
  }
  return c;
}

// ---------------------------------------------------------------- hello

TEST(Session, HelloChecks) {
  const auto& chain = plainChain(3);
  const std::string g = chain[0].Hash;
  struct Case {
    const char* name;
    std::string nodeGenesis;
    std::function<void(P2PFrame&)> bend;
    bool accepted;
  };
  const Case cases[] = {
      {"as it should be", g, [](P2PFrame&) {}, true},
      {"other protocol version", g, [](P2PFrame& h) { h.Proto = "kiv-p2p/1.3"; }, false},
      {"trailing space in proto", g, [](P2PFrame& h) { h.Proto = "kiv-p2p/1.2 "; }, false},
      {"version is not examined", g, [](P2PFrame& h) { h.Version = "9.9.9"; }, true},
      {"genesis missing", g, [](P2PFrame& h) { h.Genesis.clear(); }, false},
      {"other genesis", g, [](P2PFrame& h) { h.Genesis = std::string(64, 'f'); }, false},
      {"any genesis when none is configured", "", [](P2PFrame& h) { h.Genesis = "whatever"; }, true},
      {"empty peer id", g, [](P2PFrame& h) { h.PeerID.clear(); }, false},
      {"not a hello", g, [](P2PFrame& h) { h.Type = "ping"; }, false},
  };
  for (const auto& c : cases) {
    NodeOptions o;
    o.genesis = c.nodeGenesis;
    auto n = nodeWithChain(chain, o);
    ASSERT_TRUE(n);
    auto hello = testHello(testPeerID(), g);
    c.bend(hello);
    auto conn = P2PTestConn::join(n->addr(), hello);
    ASSERT_NE(conn, nullptr) << c.name;  // the node's hello always comes first
    EXPECT_EQ(conn->nodeHello().Genesis, c.nodeGenesis) << c.name;
    EXPECT_EQ(conn->nodeHello().Height, 2) << c.name;
    EXPECT_EQ(conn->nodeHello().HeadHash, chain[2].Hash) << c.name;
    if (c.accepted) {
      EXPECT_TRUE(waitUntil([&] { return n->node->PeerCount() == 1; })) << c.name;
      EXPECT_TRUE(alive(*conn)) << c.name;
    } else {
      EXPECT_TRUE(conn->waitClosed()) << c.name;
      EXPECT_EQ(n->node->PeerCount(), 0) << c.name;
    }
    EXPECT_EQ(n->node->BanCount(), 0) << c.name;
  }
}

// ---------------------------------------------------------------- synchronisation on connect

TEST(Session, SyncDecisionOnConnect) {
  struct Case {
    const char* name;
    int localBlocks;  // 0: empty chain
    int64_t peerHeight;
    double peerWorkOverLocal;  // peer's work = local work + this
    std::optional<int64_t> from;
  };
  const Case cases[] = {
      {"empty chain asks from 0", 0, 5, 10, 0},
      {"higher peer: from head + 1", 5, 9, 10, 5},
      {"same height, more work: from the checkpoint", 10, 9, 1, 3},
      {"checkpoint not below 0", 4, 3, 1, 0},
      {"lower but heavier, under the checkpoint: from its head", 20, 5, 1, 5},
      {"same height, same work: nothing", 10, 9, 0, std::nullopt},
      {"lower and lighter: nothing", 10, 4, -5, std::nullopt},
      {"empty peer chain: never", 3, -1, 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<Block> chain;
    if (c.localBlocks) chain = plainChain(c.localBlocks);
    auto n = nodeWithChain(chain);
    ASSERT_TRUE(n) << c.name;
    double w = chainWork(chain) + c.peerWorkOverLocal;
    auto conn = P2PTestConn::join(n->addr(), testHello(testPeerID(), "", c.peerHeight, "", w));
    ASSERT_NE(conn, nullptr) << c.name;
    auto pex = conn->readFrame(5s);
    ASSERT_TRUE(pex) << c.name;
    EXPECT_EQ(pex->Type, "pex_req") << c.name;  // always first after registration
    if (c.from) {
      auto gb = conn->waitFor("get_blocks", 5s);
      ASSERT_TRUE(gb) << c.name;
      EXPECT_EQ(gb->FromHeight, *c.from) << c.name;
      EXPECT_EQ(gb->Limit, 100) << c.name;
    } else {
      EXPECT_TRUE(conn->quietFor("get_blocks", 300ms)) << c.name;
    }
  }
}

// ---------------------------------------------------------------- ping and pong

TEST(Session, PingAndPong) {
  const auto& chain = plainChain(5);
  auto n = nodeWithChain(chain);
  ASSERT_TRUE(n);
  auto c = joinAs(*n, testHello(testPeerID(), "", 2));
  ASSERT_TRUE(c);
  auto ping = frame("ping");
  ping.Nonce = 77;
  ping.Height = 1000;  // a ping's own values are not used
  ASSERT_TRUE(c->send(ping));
  auto pong = c->waitFor("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->Nonce, 77u);
  EXPECT_EQ(pong->Height, 4);
  EXPECT_EQ(pong->HeadHash, chain[4].Hash);
  EXPECT_DOUBLE_EQ(pong->CumWork, chainWork(chain));

  auto peerHeight = [&] { return n->node->snapshotTables().peers.at(0).Height; };
  // A pong above the recorded height raises the record and asks from local head + 1.
  auto p1 = frame("pong");
  p1.Height = 10;
  p1.HeadHash = "h10";
  ASSERT_TRUE(c->send(p1));
  auto gb = c->waitFor("get_blocks");
  ASSERT_TRUE(gb);
  EXPECT_EQ(gb->FromHeight, 5);
  EXPECT_EQ(gb->Limit, 100);
  EXPECT_EQ(peerHeight(), 10);
  EXPECT_EQ(n->node->snapshotTables().peers.at(0).HeadHash, "h10");
  // Above the local height but not above the record: the record stays, blocks are asked for.
  auto p2 = frame("pong");
  p2.Height = 7;
  p2.HeadHash = "h7";
  ASSERT_TRUE(c->send(p2));
  gb = c->waitFor("get_blocks");
  ASSERT_TRUE(gb);
  EXPECT_EQ(gb->FromHeight, 5);
  EXPECT_EQ(peerHeight(), 10);
  EXPECT_EQ(n->node->snapshotTables().peers.at(0).HeadHash, "h10");
  // Not above the local height: nothing asked.
  auto p3 = frame("pong");
  p3.Height = 4;
  ASSERT_TRUE(c->send(p3));
  EXPECT_TRUE(c->quietFor("get_blocks", 300ms));
}

// ---------------------------------------------------------------- get_blocks

// A peer that speaks only the standard protocol gets pages of at most 100 blocks; a node of
// this kind (node link) up to kLinkPageSize; a limit outside that range gives 100 to both.
TEST(Session, GetBlocksLimits) {
  const auto& chain = plainChain(2300);
  auto n = nodeWithChain(chain);
  ASSERT_TRUE(n);
  struct Case {
    int64_t from, limit;
    size_t count, linkCount;
    int64_t first;
  };
  const Case cases[] = {
      {0, 0, 100, 100, 0},        {0, -5, 100, 100, 0},      {0, 250, 100, 250, 0},    {0, 101, 100, 101, 0},
      {10, 7, 7, 7, 10},          {-3, 2, 2, 2, 0},          {2295, 100, 5, 5, 2295},  {2300, 10, 0, 0, 0},
      {5000, 1, 0, 0, 0},         {0, 100, 100, 100, 0},     {5, 2000, 100, 2000, 5},  {0, 2001, 100, 100, 0},
      {1000, 1500, 100, 1300, 1000},
  };
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "node link" : "standard");
    PeerTLSOptions o;
    o.nodeLink = link;
    auto c = P2PTestConn::join(n->addr(), testHello(testPeerID(), "", 2299, chain[2299].Hash, chainWork(chain)), nullptr, o);
    ASSERT_TRUE(c);
    for (const auto& k : cases) {
      ASSERT_TRUE(c->send(getBlocks(k.from, k.limit)));
      auto r = c->waitFor("blocks", 10s);
      ASSERT_TRUE(r) << k.from << "/" << k.limit;
      ASSERT_EQ(r->Blocks.size(), link ? k.linkCount : k.count) << k.from << "/" << k.limit;
      for (size_t i = 0; i < r->Blocks.size(); ++i) EXPECT_EQ(r->Blocks[i].Hash, chain[k.first + i].Hash);
    }
    EXPECT_TRUE(alive(*c));
  }
}

TEST(Session, GetBlocksAnswerIsCutToFitOneFrame) {
  // Blocks of 100 signed transfers (about 0.7 MB each): a page of them does not fit.
  static std::vector<Block> chain = makeChain(6, 100);
  auto n = nodeWithChain(chain);
  ASSERT_TRUE(n);
  auto c = joinAs(*n, testHello(testPeerID(), "", 5, chain[5].Hash, chainWork(chain)));
  ASSERT_TRUE(c);
  int64_t next = 1;
  int pages = 0;
  while (next < 6) {
    ASSERT_TRUE(c->send(getBlocks(next, 100)));
    auto r = c->waitFor("blocks", 10s);
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->Blocks.empty());
    EXPECT_LE(json::encode(*r)->size(), kMaxFrameSize);
    for (size_t i = 0; i < r->Blocks.size(); ++i) EXPECT_EQ(r->Blocks[i].Hash, chain[next + i].Hash);
    next += static_cast<int64_t>(r->Blocks.size());
    ++pages;
  }
  EXPECT_GT(pages, 1);
  EXPECT_EQ(next, 6);
}

TEST(Session, BlockTooLargeForAFrameGetsNoAnswer) {
  static std::vector<Block> chain = makeChain(2, 400);  // one block of about 2.8 MB
  auto n = nodeWithChain(chain);
  ASSERT_TRUE(n);
  auto c = joinAs(*n, testHello(testPeerID(), "", 1, chain[1].Hash, chainWork(chain)));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(getBlocks(1, 100)));
  EXPECT_TRUE(c->quietFor("blocks", 500ms));
  // From the genesis block the answer holds just the genesis block.
  ASSERT_TRUE(c->send(getBlocks(0, 100)));
  auto r = c->waitFor("blocks");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Blocks.size(), 1u);
  EXPECT_TRUE(alive(*c));
}

// A node of this kind (it agreed on the node-link protocol) takes frames past the standard
// limit and is answered with a block too large for a standard frame; a peer that speaks only
// the standard protocol keeps the standard limit on both sides.
TEST(Session, NodeLinkPeersTakeLargerFrames) {
  static std::vector<Block> chain = makeChain(2, 400);  // block 1: about 2.8 MB
  auto n = nodeWithChain(chain);
  ASSERT_TRUE(n);
  PeerTLSOptions link;
  link.nodeLink = true;
  auto hello = [&] { return testHello(testPeerID(), "", 1, chain[1].Hash, chainWork(chain)); };
  auto join = [&](const PeerTLSOptions& o) {
    auto c = P2PTestConn::join(n->addr(), hello(), nullptr, o);
    EXPECT_TRUE(c);
    return c;
  };
  std::string head = R"({"type":"ping","nonce":77,"pad":")";
  const std::string bigPing = head + std::string((3u << 20) - head.size() - 2, 'x') + "\"}";

  auto ours = join(link);
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->alpnSelected(), "kiv-node-link/1");
  ASSERT_TRUE(ours->send(getBlocks(1, 100)));
  auto r = ours->waitFor("blocks", 20s);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Blocks.size(), 1u);
  EXPECT_EQ(r->Blocks[0].Hash, chain[1].Hash);
  EXPECT_EQ(r->Blocks[0].P2PTxs.size(), 400u);
  ASSERT_TRUE(ours->sendText(bigPing));
  auto pong = ours->waitFor("pong", 20s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->Nonce, 77u);

  auto standard = join({});
  ASSERT_TRUE(standard);
  EXPECT_EQ(standard->alpnSelected(), "kiv-p2p/1.2");
  EXPECT_EQ(standard->nodeHello().Proto, "kiv-p2p/1.2");
  ASSERT_TRUE(standard->send(getBlocks(1, 100)));
  EXPECT_TRUE(standard->quietFor("blocks", 500ms));
  // The length of that ping is refused before its text is read; past the larger limit a
  // node link is closed too.
  auto header = [](uint32_t len) {
    std::string h(4, '\0');
    putFrameHeader(reinterpret_cast<uint8_t*>(h.data()), len);
    return h;
  };
  ASSERT_TRUE(standard->writeRaw(header(static_cast<uint32_t>(bigPing.size()))));
  EXPECT_TRUE(standard->waitClosed());
  ASSERT_TRUE(ours->writeRaw(header(kMaxLinkFrameSize + 1)));
  EXPECT_TRUE(ours->waitClosed());
  EXPECT_EQ(n->node->BanCount(), 0);
}

// The node dials with the node-link protocol offered first: a listener that knows only the
// standard one agrees on that and is sent the standard hello; one of this kind agrees on the
// node link.
TEST(Session, DialledPeerAgreesOnWhatItKnows) {
  for (bool ours : {false, true}) {
    SCOPED_TRACE(ours ? "node-link listener" : "standard listener");
    PeerTLSOptions o;
    o.nodeLink = ours;
    auto l = P2PTestListener::listen(o);
    ASSERT_TRUE(l);
    auto n = makeNode();
    ASSERT_TRUE(n);
    ASSERT_TRUE(n->node->DialPeer(l->addr()).ok());
    auto c = l->accept();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->alpnSelected(), ours ? "kiv-node-link/1" : "kiv-p2p/1.2");
    auto h = c->readFrame();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Type, "hello");
    EXPECT_EQ(h->Proto, "kiv-p2p/1.2");
  }
}

// A peer far ahead is synced from in ranges asked for ahead: a peer that speaks only the
// standard protocol sees today's requests (pages of 100, three out at a time), a node of
// this kind longer pages and more of them out, one after the other from the next height.
TEST(Session, LongSyncAsksANodeLinkForLongerPages) {
  const auto& chain = plainChain(3);
  struct Case {
    bool link;
    size_t asks;
    int64_t limit;
  } cases[] = {{false, static_cast<size_t>(kPagesAhead), kPageSize},
               {true, static_cast<size_t>(kLinkPagesAhead), kLinkPageSize}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.link ? "node link" : "standard");
    auto n = nodeWithChain(chain);
    ASSERT_TRUE(n);
    PeerTLSOptions o;
    o.nodeLink = k.link;
    auto c = P2PTestConn::join(n->addr(), testHello(testPeerID(), "", 50000, "ab", 1e12), nullptr, o);
    ASSERT_TRUE(c);
    int64_t next = 3;
    for (size_t i = 0; i < k.asks; ++i) {
      auto gb = c->waitFor("get_blocks");
      ASSERT_TRUE(gb) << i;
      EXPECT_EQ(gb->FromHeight, next) << i;
      EXPECT_EQ(gb->Limit, k.limit) << i;
      next += gb->Limit;
    }
    // No more until an answer comes.
    EXPECT_TRUE(c->quietFor("get_blocks", 500ms));
  }
}

// ---------------------------------------------------------------- block

// The chain of 101 blocks (head 100) and a branch of it from `base` by another miner.
std::vector<Block> branchFrom(const std::vector<Block>& chain, int base, int n, const std::string& miner = "alt") {
  std::vector<Block> b(chain.begin(), chain.begin() + base + 1);
  extendChain(b, n, 0, 2, miner);
  return std::vector<Block>(b.begin() + base + 1, b.end());
}

TEST(Session, BlockRules) {
  const auto& chain = plainChain(101);
  auto n = nodeWithChain(chain);
  ASSERT_TRUE(n);
  auto peer = [&] { return joinAs(*n, testHello(testPeerID(), "", 100, chain[100].Hash, chainWork(chain))); };
  auto watcher = peer();  // a second peer that sees the relays
  ASSERT_TRUE(watcher);

  // Two ahead: ask from head + 1; the same block again is ignored.
  {
    auto c = peer();
    auto ahead = branchFrom(chain, 100, 2);
    ASSERT_TRUE(c->send(blockFrame(ahead[1])));
    auto gb = c->waitFor("get_blocks");
    ASSERT_TRUE(gb);
    EXPECT_EQ(gb->FromHeight, 101);
    EXPECT_EQ(gb->Limit, 100);
    ASSERT_TRUE(c->send(blockFrame(ahead[1])));
    EXPECT_TRUE(c->quietFor("get_blocks", 300ms));
  }
  // The block the chain holds: ignored.
  {
    auto c = peer();
    ASSERT_TRUE(c->send(blockFrame(chain[50])));
    EXPECT_TRUE(c->quietFor("get_blocks", 200ms));
    EXPECT_TRUE(alive(*c));
  }
  // A consistent competing block above the checkpoint asks for 50 from its parent.
  {
    auto c = peer();
    auto alt = branchFrom(chain, 94, 1);  // height 95
    ASSERT_TRUE(c->send(blockFrame(alt[0])));
    auto gb = c->waitFor("get_blocks");
    ASSERT_TRUE(gb);
    EXPECT_EQ(gb->FromHeight, 94);
    EXPECT_EQ(gb->Limit, 50);
    EXPECT_TRUE(alive(*c));
  }
  // A block at head + 1 on another parent is a fork at the tip, handled like a competing
  // block: its branch is asked for from its parent's height.
  {
    auto c = peer();
    Block tip = branchFrom(chain, 99, 2, "tip-rival")[1];  // height 101 on a rival 100
    ASSERT_TRUE(c->send(blockFrame(tip)));
    auto gb = c->waitFor("get_blocks");
    ASSERT_TRUE(gb);
    EXPECT_EQ(gb->FromHeight, 100);
    EXPECT_EQ(gb->Limit, 50);
    EXPECT_TRUE(alive(*c));
    EXPECT_EQ(n->chain->height(), 100);
  }
  EXPECT_EQ(n->node->rejectedBlks(), 0);
  EXPECT_EQ(n->node->BanCount(), 0);

  struct BanCase {
    const char* name;
    Block block;
    std::string reason;
  };
  Block forged = branchFrom(chain, 94, 1, "forger")[0];
  forged.Hash = std::string(64, '0');
  Block forgedRoot = branchFrom(chain, 94, 1, "forger2")[0];
  forgedRoot.MerkleRoot = std::string(64, 'e');
  Block badNext = branchFrom(chain, 100, 1, "over-target")[0];
  badNext.TargetHex = std::string(63, '0') + "1";
  badNext.Hash = computeBlockHash(badNext);
  Block forgedTip = branchFrom(chain, 99, 2, "forged-tip")[1];
  forgedTip.Hash = std::string(64, '3');
  const BanCase bans[] = {
      {"wrong hash", forged, "forged block hash/merkle at height #95"},
      {"wrong Merkle root", forgedRoot, "forged block hash/merkle at height #95"},
      {"next block that breaks a rule", badNext,
       "invalid block #101: block hash " + badNext.Hash + " exceeds target " + badNext.TargetHex + " at height 101"},
      {"forged fork at the tip", forgedTip, "forged block hash/merkle at height #101"},
  };
  int64_t rejected = 0;
  for (const auto& b : bans) {
    auto c = peer();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(blockFrame(b.block))) << b.name;
    EXPECT_TRUE(c->waitClosed()) << b.name;
    ++rejected;
    EXPECT_TRUE(waitUntil([&] { return n->node->rejectedBlks() == rejected; })) << b.name;
    bool found = false;
    for (auto& r : n->node->snapshotTables().bans) found = found || r.Reason == b.reason;
    EXPECT_TRUE(found) << b.name << ": " << b.reason;
  }
  EXPECT_EQ(n->chain->height(), 100);

  // A competing block at the checkpoint (late, or from a peer on the other side of a long
  // split) is refused and dropped: nothing is asked for, nobody is banned.
  {
    auto c = peer();
    const auto bansBefore = n->node->BanCount();
    ASSERT_TRUE(c->send(blockFrame(branchFrom(chain, 93, 1, "late")[0])));
    ++rejected;
    EXPECT_TRUE(waitUntil([&] { return n->node->rejectedBlks() == rejected; }));
    EXPECT_TRUE(c->quietFor("get_blocks", 300ms));
    EXPECT_TRUE(alive(*c));
    EXPECT_EQ(n->node->BanCount(), bansBefore);
    EXPECT_EQ(n->chain->height(), 100);
  }

  // The next valid block is appended, called back and relayed to the others only.
  auto c = peer();
  Block next = branchFrom(chain, 100, 1, "next")[0];
  ASSERT_TRUE(c->send(blockFrame(next)));
  ASSERT_TRUE(waitUntil([&] { return n->chain->height() == 101; }));
  auto relayed = watcher->waitFor("block");
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->Block->Hash, next.Hash);
  EXPECT_TRUE(c->quietFor("block", 300ms));
  {
    std::lock_guard lk(n->logMu);
    ASSERT_EQ(n->newBlocks.size(), 1u);
    EXPECT_EQ(n->newBlocks[0].Hash, next.Hash);
  }
}

// ---------------------------------------------------------------- blocks

// Blocks whose explicit target is far easier than their difficulty bits: they pass the
// block check but would outweigh any honest chain without work.
TEST(Session, UnprovenWorkIsRefusedWithoutBan) {
  const auto& chain = plainChain(11);
  auto cheapBranch = [&](int base, int n, const std::string& miner) {
    std::vector<Block> out;
    const Block* prev = &chain[static_cast<size_t>(base)];
    for (int i = 0; i < n; ++i) {
      Block b;
      b.Height = prev->Height + 1;
      b.PrevHash = prev->Hash;
      b.Miner = miner;
      b.MerkleRoot = computeMerkleRoot({});
      b.DifficultyBits = 40;
      b.TargetHex = std::string(64, 'f');
      mine(b);
      out.push_back(b);
      prev = &out.back();
    }
    return out;
  };
  auto n = nodeWithChain(chain);
  ASSERT_TRUE(n);
  auto c = joinAs(*n, testHello(testPeerID(), "", 10, chain[10].Hash, chainWork(chain)));
  ASSERT_TRUE(c);

  auto cheap = cheapBranch(7, 3, "cheap");  // heights 8..10, "worth" 3 * 2^40
  std::vector<Block> offer{chain[7]};
  offer.insert(offer.end(), cheap.begin(), cheap.end());
  ASSERT_TRUE(c->send(blocksFrame(offer)));
  EXPECT_TRUE(waitUntil([&] { return n->node->rejectedBlks() == 1; }));
  // A competing block of such a branch leads to no request, a next block to no append.
  ASSERT_TRUE(c->send(blockFrame(cheap[2])));
  EXPECT_TRUE(c->quietFor("get_blocks", 300ms));
  EXPECT_TRUE(waitUntil([&] { return n->node->rejectedBlks() == 2; }));
  ASSERT_TRUE(c->send(blockFrame(cheapBranch(10, 1, "cheap-next")[0])));
  EXPECT_TRUE(waitUntil([&] { return n->node->rejectedBlks() == 3; }));
  EXPECT_TRUE(alive(*c));
  EXPECT_EQ(n->chain->headHash(), chain[10].Hash);
  EXPECT_EQ(n->node->BanCount(), 0);

  // An explicit target that matches the bits is honest: that branch is adopted.
  std::vector<Block> honest(chain.begin(), chain.begin() + 8);
  for (int i = 0; i < 4; ++i) {
    Block b = makeBlock(&honest.back(), {}, 3, "honest");
    b.TargetHex = difficultyBitsToTargetHex(3);
    mine(b);
    honest.push_back(b);
  }
  std::vector<Block> good(honest.begin() + 7, honest.end());
  ASSERT_TRUE(c->send(blocksFrame(good)));
  EXPECT_TRUE(waitUntil([&] { return n->chain->headHash() == honest.back().Hash; }));
  EXPECT_EQ(n->node->rejectedBlks(), 3);
  EXPECT_EQ(n->node->BanCount(), 0);
}

TEST(Session, BranchErrorsBanOnlyRuleViolations) {
  const auto& chain = plainChain(11);  // head 10, depth 6: finalized up to 4
  const Block& head = chain[10];
  auto next = [&] { return branchFrom(chain, 10, 3); };

  // A first block on another parent only shows a branch that does not join here; a block
  // that does not follow the one before it in the same branch breaks a rule.
  Block otherParent = next()[0];
  otherParent.PrevHash = chain[9].Hash;
  mine(otherParent);
  auto broken = next();
  broken[1].PrevHash = chain[10].Hash;
  mine(broken[1]);
  auto skip = next();
  skip[1].Height = 13;
  mine(skip[1]);
  Block badHash = next()[0];
  badHash.Hash = std::string(64, '1');
  Block badRoot = next()[0];
  badRoot.MerkleRoot = std::string(64, '2');
  mine(badRoot);
  Block overTarget = next()[0];
  overTarget.TargetHex = std::string(63, '0') + "1";
  overTarget.Hash = computeBlockHash(overTarget);
  Block overBits = next()[0];
  overBits.DifficultyBits = 40;
  overBits.Hash = computeBlockHash(overBits);
  while (overBits.Hash <= difficultyBitsToTargetHex(40)) {
    overBits.Nonce += "1";
    overBits.Hash = computeBlockHash(overBits);
  }
  std::vector<Block> withTx = chain;
  extendChain(withTx, 1, 1);
  Block badSig = withTx.back();
  badSig.P2PTxs[0].SignatureBase64[10] = badSig.P2PTxs[0].SignatureBase64[10] == 'A' ? 'B' : 'A';
  Block tooMany = next()[0];
  for (int i = 0; i < 501; ++i) tooMany.TxIds.push_back(std::string(64, 'a'));
  tooMany.MerkleRoot = computeMerkleRoot(tooMany.TxIds);
  mine(tooMany);
  auto gap = next();
  Block otherGenesis = makeGenesis("someone-else");
  Block badGenesis = makeGenesis();
  badGenesis.PrevHash = "x";
  badGenesis.Hash = computeBlockHash(badGenesis);

  struct Case {
    const char* name;
    std::vector<Block> branch;
    std::string word;  // in the refusal message
    bool ban;
    bool emptyChain;
    std::string genesis;
  };
  const std::vector<Case> cases = {
      {"prevHash", {broken[0], broken[1]}, "prevHash mismatch at height 12", true, false, ""},
      {"first block on another parent", {otherParent}, "", false, false, ""},
      {"height", {skip[0], skip[1]}, "height mismatch: expected 12, got 13", true, false, ""},
      {"block hash", {badHash}, "block hash mismatch at height 11", true, false, ""},
      {"merkle root", {badRoot}, "merkleRoot mismatch at height 11", true, false, ""},
      {"target", {overTarget}, "exceeds target", true, false, ""},
      {"signature", {badSig}, "block #11 tx[0] ML-DSA-65 verification failed: ", true, false, ""},
      {"finality", branchFrom(chain, 3, 9), "finality checkpoint violation: reorg at height #4", false, false, ""},
      {"genesis mismatch", {otherGenesis}, "genesis hash mismatch", true, true, chain[0].Hash},
      {"genesis prevHash", {badGenesis}, "invalid genesis prevHash", true, true, ""},
      {"difficultyBits target", {overBits}, "exceeds difficultyBits target", false, false, ""},
      {"gap", {gap[1], gap[2]}, "branch gap: divHeight=12 > head+1=11", false, false, ""},
      {"empty chain", {chain[3], chain[4]}, "cannot adopt branch starting at #3 on empty chain", false, true, ""},
      {"too many transfers", {tooMany}, "block tx count exceeds limit", false, false, ""},
  };
  for (const auto& c : cases) {
    NodeOptions o;
    o.genesis = c.genesis;
    auto n = nodeWithChain(c.emptyChain ? std::vector<Block>{} : chain, o);
    ASSERT_TRUE(n) << c.name;
    auto conn = joinAs(*n, testHello(testPeerID(), c.genesis, c.emptyChain ? -1 : 10, head.Hash, 1));
    ASSERT_TRUE(conn) << c.name;
    ASSERT_TRUE(conn->send(blocksFrame(c.branch))) << c.name;
    if (c.ban) {
      EXPECT_TRUE(conn->waitClosed()) << c.name;
      ASSERT_TRUE(waitUntil([&] { return n->node->BanCount() == 1; })) << c.name;
      auto reason = n->node->snapshotTables().bans.at(0).Reason;
      EXPECT_EQ(reason.rfind("invalid branch: ", 0), 0u) << c.name << ": " << reason;
      EXPECT_NE(reason.find(c.word), std::string::npos) << c.name << ": " << reason;
    } else {
      EXPECT_TRUE(alive(*conn)) << c.name;
      EXPECT_EQ(n->node->BanCount(), 0) << c.name;
    }
    EXPECT_TRUE(waitUntil([&] { return n->node->rejectedBlks() == 1; })) << c.name;
  }
}

TEST(Session, BranchesSyncInPagesOf100) {
  const auto& chain = plainChain(250);
  auto n = nodeWithChain({});
  ASSERT_TRUE(n);
  auto watcher = joinAs(*n, testHello(testPeerID(), "", -1));
  auto c = joinAs(*n, testHello(testPeerID(), "", 249, chain[249].Hash, chainWork(chain)));
  ASSERT_TRUE(c && watcher);
  std::vector<int64_t> asked;
  for (;;) {
    auto gb = c->waitFor("get_blocks", asked.size() < 3 ? 5s : 300ms);
    if (!gb) break;
    ASSERT_EQ(gb->Limit, 100);
    asked.push_back(gb->FromHeight);
    int64_t to = std::min<int64_t>(gb->FromHeight + 100, 250);
    ASSERT_TRUE(c->send(blocksFrame({chain.begin() + gb->FromHeight, chain.begin() + to})));
  }
  EXPECT_EQ(asked, (std::vector<int64_t>{0, 100, 200}));
  // The last pages may still be checked and adopted after the last request went out.
  EXPECT_TRUE(waitUntil([&] { return n->chain->height() == 249; }));
  EXPECT_EQ(n->chain->headHash(), chain[249].Hash);
  EXPECT_FALSE(c->waitFor("get_blocks", 300ms));  // nothing is asked for past the peer's head
  // The head after each adoption (pages that follow each other may be adopted at once) was
  // called back and relayed, the last one the peer's head.
  const std::set<std::string> pageHeads{chain[99].Hash, chain[199].Hash, chain[249].Hash};
  std::set<std::string> relayed;
  while (auto b = watcher->waitFor("block", 1s)) relayed.insert(b->Block->Hash);
  EXPECT_TRUE(relayed.count(chain[249].Hash));
  for (const auto& h : relayed) EXPECT_TRUE(pageHeads.count(h)) << h;
  std::lock_guard lk(n->logMu);
  ASSERT_FALSE(n->newBlocks.empty());
  EXPECT_EQ(n->newBlocks.back().Hash, chain[249].Hash);
  for (const auto& b : n->newBlocks) EXPECT_TRUE(pageHeads.count(b.Hash)) << b.Hash;
}

// Pages are asked for ahead, sized like the last answer that was cut to fit a frame; a
// page asked for on a guess that an answer then cut shorter is dropped and asked for again
// where the chain goes on.
TEST(Session, PagesAskedAheadFollowCutAnswers) {
  const auto& chain = plainChain(20);
  auto n = nodeWithChain({});
  ASSERT_TRUE(n);
  auto c = joinAs(*n, testHello(testPeerID(), "", 19, chain[19].Hash, chainWork(chain)));
  ASSERT_TRUE(c);
  std::vector<std::pair<int64_t, int64_t>> asked;
  while (auto gb = c->waitFor("get_blocks", asked.empty() ? 5s : 1s)) {
    asked.emplace_back(gb->FromHeight, gb->Limit);
    // As a peer whose frames hold three blocks, except the one from height 3 (two).
    int64_t n3 = gb->FromHeight == 3 ? 2 : 3;
    int64_t to = std::min<int64_t>(gb->FromHeight + std::min(gb->Limit, n3), 20);
    ASSERT_TRUE(c->send(blocksFrame({chain.begin() + gb->FromHeight, chain.begin() + to})));
  }
  EXPECT_EQ(n->chain->headHash(), chain[19].Hash);
  ASSERT_GE(asked.size(), 7u);
  using A = std::vector<std::pair<int64_t, int64_t>>;
  EXPECT_EQ(A(asked.begin(), asked.begin() + 7), (A{{0, 100}, {3, 3}, {6, 3}, {9, 3}, {5, 2}, {7, 2}, {9, 2}}));
  for (size_t i = 7; i < asked.size(); ++i) EXPECT_EQ(asked[i].second, 2) << i;
  EXPECT_EQ(n->node->rejectedBlks(), 0);  // the dropped guesses are not refusals
  EXPECT_EQ(n->node->BanCount(), 0);
  EXPECT_TRUE(alive(*c));
}

// A peer ahead on a fork that began below the blocks asked for: its answer does not link
// to this chain, which is no fault of the peer; the branch is asked for again from the
// finality checkpoint and adopted.
TEST(Session, ForkBelowTheAskedBlocksIsFetchedFromTheCheckpoint) {
  const auto& chain = plainChain(11);
  auto alt = branchFrom(chain, 6, 6);  // heights 7..12 on block 6
  std::vector<Block> theirs(chain.begin(), chain.begin() + 7);
  theirs.insert(theirs.end(), alt.begin(), alt.end());
  auto n = nodeWithChain(chain);
  ASSERT_TRUE(n);
  auto c = joinAs(*n, testHello(testPeerID(), "", 12, theirs[12].Hash, chainWork(theirs)));
  ASSERT_TRUE(c);
  auto gb = c->waitFor("get_blocks");
  ASSERT_TRUE(gb);
  EXPECT_EQ(gb->FromHeight, 11);
  ASSERT_TRUE(c->send(blocksFrame({theirs.begin() + 11, theirs.end()})));
  gb = c->waitFor("get_blocks");
  ASSERT_TRUE(gb);
  EXPECT_EQ(gb->FromHeight, 4);  // head 10 less the finality depth 6
  EXPECT_EQ(gb->Limit, 50);
  // An answer cut to fit a frame before the fork point holds only shared blocks: the rest
  // is asked for next.
  ASSERT_TRUE(c->send(blocksFrame({theirs.begin() + 4, theirs.begin() + 7})));
  gb = c->waitFor("get_blocks");
  ASSERT_TRUE(gb);
  EXPECT_EQ(gb->FromHeight, 7);
  EXPECT_EQ(gb->Limit, 50);
  ASSERT_TRUE(c->send(blocksFrame({theirs.begin() + 7, theirs.end()})));
  ASSERT_TRUE(waitUntil([&] { return n->chain->headHash() == theirs[12].Hash; }));
  EXPECT_EQ(n->node->BanCount(), 0);
  EXPECT_TRUE(alive(*c));

  // The same answer unasked (a peer whose chain moved on a branch this node does not hold)
  // breaks no rule either: its branch is asked for from the checkpoint too.
  auto m = nodeWithChain(chain);
  ASSERT_TRUE(m);
  auto d = joinAs(*m, testHello(testPeerID(), "", 10, chain[10].Hash, chainWork(chain)));
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->send(blocksFrame({theirs.begin() + 11, theirs.end()})));
  gb = d->waitFor("get_blocks");
  ASSERT_TRUE(gb);
  EXPECT_EQ(gb->FromHeight, 4);
  EXPECT_TRUE(alive(*d));
  EXPECT_EQ(m->node->BanCount(), 0);
}

TEST(Session, HeavierBranchAboveTheCheckpointIsAdopted) {
  const auto& chain = plainChain(11);
  auto n = nodeWithChain(chain);
  ASSERT_TRUE(n);
  auto alt = branchFrom(chain, 7, 5);  // heights 8..12, more work than 8..10
  auto c = joinAs(*n, testHello(testPeerID(), "", 10, chain[10].Hash, chainWork(chain)));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(blockFrame(alt[0])));  // competing block at 8
  auto gb = c->waitFor("get_blocks");
  ASSERT_TRUE(gb);
  ASSERT_EQ(gb->FromHeight, 7);
  ASSERT_EQ(gb->Limit, 50);
  std::vector<Block> answer{chain[7]};
  answer.insert(answer.end(), alt.begin(), alt.end());
  ASSERT_TRUE(c->send(blocksFrame(answer)));
  ASSERT_TRUE(waitUntil([&] { return n->chain->headHash() == alt.back().Hash; }));
  EXPECT_EQ(n->chain->height(), 12);
  EXPECT_EQ(n->node->rejectedBlks(), 0);
  // A branch of no more work changes nothing and bans nobody.
  std::vector<Block> now(chain.begin(), chain.begin() + 8);
  now.insert(now.end(), alt.begin(), alt.end());
  auto light = branchFrom(now, 11, 1, "light");  // a rival for the head, of equal work
  ASSERT_TRUE(c->send(blocksFrame(light)));
  EXPECT_TRUE(alive(*c));
  EXPECT_EQ(n->chain->headHash(), alt.back().Hash);
  EXPECT_EQ(n->node->rejectedBlks(), 0);
}

// One heavy block at the head here against a peer's branch of many light ones that
// outweighs it only over more than one page: the pages are taken together until the branch
// is the heavier, and the node ends on the peer's head without a ban. The same branch from a
// peer that announces no more work than this chain holds leaves the chain as it is.
TEST(Session, HeavierBranchOverSeveralPagesIsAdopted) {
  std::vector<Block> ours = plainChain(11);                 // heights 0..10
  ours.push_back(makeBlock(&ours.back(), {}, 9, "heavy"));  // 11: the work of 128 blocks here
  auto theirs = std::vector<Block>(ours.begin(), ours.begin() + 11);
  extendChain(theirs, 150, 0, 2, "light");  // 11..160 on block 10
  ASSERT_GT(chainWork(theirs), chainWork(ours));
  struct Case {
    const char* name;
    double announcedWork;
    bool adopted;
  };
  for (const Case& k : {Case{"heavier peer", chainWork(theirs), true}, Case{"peer of less work", 1.0, false}}) {
    SCOPED_TRACE(k.name);
    auto n = nodeWithChain(ours);
    ASSERT_TRUE(n);
    auto c = joinAs(*n, testHello(testPeerID(), "", 160, theirs.back().Hash, k.announcedWork));
    ASSERT_TRUE(c);
    // Pages as asked, until no request comes within a moment.
    while (auto gb = c->waitFor("get_blocks", 2s)) {
      const int64_t from = gb->FromHeight, to = std::min<int64_t>(160, from + gb->Limit - 1);
      ASSERT_LE(from, 160);
      ASSERT_TRUE(c->send(blocksFrame({theirs.begin() + from, theirs.begin() + to + 1})));
    }
    if (k.adopted) {
      EXPECT_TRUE(waitUntil([&] { return n->chain->headHash() == theirs.back().Hash; }));
    } else {
      EXPECT_EQ(n->chain->headHash(), ours.back().Hash);
    }
    EXPECT_EQ(n->node->BanCount(), 0);
    EXPECT_TRUE(alive(*c));
  }
}

// The blocks of another branch relayed one by one by two peers, in either order: the one that
// makes that branch the heavier is joined here to the one before it and adopted without an
// answer to the request (no peer answers), and the blocks above the fork point go on in
// height order, then the new head, to the peers that do not hold them.
TEST(Session, RelayedBranchIsJoinedWithoutARoundTrip) {
  const auto& chain = plainChain(11);
  const auto rival = branchFrom(chain, 9, 2, "rival");  // 10' and 11' on block 9
  struct Case {
    const char* name;
    size_t first, second;  // the block the first peer sends, then the one the second sends
  };
  const Case cases[] = {{"in height order", 0, 1}, {"child first", 1, 0}};
  for (const auto& tc : cases) {
    auto n = nodeWithChain(chain);
    ASSERT_TRUE(n);
    auto hello = [&] { return testHello(testPeerID(), "", 10, chain[10].Hash, chainWork(chain)); };
    auto watcher = joinAs(*n, hello());
    auto one = joinAs(*n, hello());
    auto two = joinAs(*n, hello());
    ASSERT_TRUE(watcher && one && two) << tc.name;
    // The first block cannot win alone and asks for its branch.
    ASSERT_TRUE(one->send(blockFrame(rival[tc.first]))) << tc.name;
    auto gb = one->waitFor("get_blocks");
    ASSERT_TRUE(gb) << tc.name;
    EXPECT_EQ(gb->FromHeight, rival[tc.first].Height - 1) << tc.name;
    EXPECT_EQ(n->chain->headHash(), chain[10].Hash) << tc.name;
    ASSERT_TRUE(two->send(blockFrame(rival[tc.second]))) << tc.name;
    ASSERT_TRUE(waitUntil([&] { return n->chain->headHash() == rival[1].Hash; }, 5s)) << tc.name;
    for (const auto& want : rival) {
      auto relayed = watcher->waitFor("block");
      ASSERT_TRUE(relayed) << tc.name;
      EXPECT_EQ(relayed->Block->Hash, want.Hash) << tc.name;
    }
    // A peer that sent a block holds it and the blocks below it, and is sent none of them:
    // the first sender gets 11' only when it sent 10', the second (the source) nothing.
    if (tc.first == 0) {
      auto relayed = one->waitFor("block");
      ASSERT_TRUE(relayed) << tc.name;
      EXPECT_EQ(relayed->Block->Hash, rival[1].Hash) << tc.name;
    }
    EXPECT_TRUE(one->quietFor("block", 200ms)) << tc.name;
    EXPECT_TRUE(two->quietFor("block", 200ms)) << tc.name;
    // The second block was joined here: its sender was asked for nothing.
    for (const auto& f : two->skipped()) EXPECT_NE(f.Type, "get_blocks") << tc.name;
    EXPECT_TRUE(alive(*one) && alive(*two)) << tc.name;
    EXPECT_EQ(n->node->rejectedBlks(), 0) << tc.name;
    EXPECT_EQ(n->node->BanCount(), 0) << tc.name;
    std::lock_guard lk(n->logMu);
    ASSERT_EQ(n->newBlocks.size(), 1u) << tc.name;
    EXPECT_EQ(n->newBlocks[0].Hash, rival[1].Hash) << tc.name;
  }
}

// A switch to a branch that forked further down is relayed by its head alone: a peer about as
// high on the old branch would ban the blocks at or below its checkpoint.
TEST(Session, SwitchedBranchBelowTheCheckpointIsRelayedByItsHead) {
  const auto& chain = plainChain(11);  // head 10, depth 6
  auto n = nodeWithChain(chain);
  ASSERT_TRUE(n);
  auto hello = [&] { return testHello(testPeerID(), "", 10, chain[10].Hash, chainWork(chain)); };
  auto watcher = joinAs(*n, hello());
  auto c = joinAs(*n, hello());
  ASSERT_TRUE(watcher && c);
  const auto alt = branchFrom(chain, 5, 7, "deep");  // 6'..12': forks above the node's checkpoint (4)
  ASSERT_TRUE(c->send(blocksFrame(alt)));
  ASSERT_TRUE(waitUntil([&] { return n->chain->headHash() == alt.back().Hash; }, 5s));
  auto relayed = watcher->waitFor("block");
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->Block->Hash, alt.back().Hash);
  EXPECT_TRUE(watcher->quietFor("block", 300ms));
  EXPECT_EQ(n->node->BanCount(), 0);
}

// Relayed blocks that do not reach the chain through the blocks kept here, or whose joined
// branch fails its checks, go the usual way: each asks for its branch, the chain stays and
// nobody is banned for what a relay brought.
TEST(Session, RelayedBlocksThatDoNotJoinAreAskedFor) {
  const auto& chain = plainChain(11);
  auto n = nodeWithChain(chain);
  ASSERT_TRUE(n);
  auto c = joinAs(*n, testHello(testPeerID(), "", 10, chain[10].Hash, chainWork(chain)));
  ASSERT_TRUE(c);
  const auto gap = branchFrom(chain, 8, 3, "gap");  // 9', 10', 11' on block 8; 9' is never sent
  // 10'' carries a transfer that fails its check; the header, which does not cover the
  // transfers themselves, still holds together.
  auto bad = branchFrom(chain, 9, 2, "bad-body");
  bad[0].P2PTxs.push_back(P2PTx{});
  ASSERT_TRUE(blockProvesItself(bad[0]));
  struct Step {
    const char* name;
    Block block;
    int64_t askFrom;
  };
  const Step steps[] = {
      {"a branch's block above a missing one", gap[1], 9},
      {"its child", gap[2], 10},
      {"a child before its parent", bad[1], 10},
      {"the parent, whose transfer fails", bad[0], 9},
  };
  for (const auto& st : steps) {
    ASSERT_TRUE(c->send(blockFrame(st.block))) << st.name;
    auto gb = c->waitFor("get_blocks");
    ASSERT_TRUE(gb) << st.name;
    EXPECT_EQ(gb->FromHeight, st.askFrom) << st.name;
    EXPECT_EQ(gb->Limit, 50) << st.name;
    EXPECT_EQ(n->chain->headHash(), chain[10].Hash) << st.name;
  }
  EXPECT_TRUE(alive(*c));
  EXPECT_EQ(n->node->BanCount(), 0);
  EXPECT_EQ(n->chain->headHash(), chain[10].Hash);
}

// A node that holds no chain yet (not even the genesis block) and is relayed a block asks
// for the chain from its start; the sender broke no rule.
TEST(Session, ABlockReachingAnEmptyChainAsksForTheChain) {
  const auto& chain = plainChain(4);
  auto n = nodeWithChain({});
  ASSERT_TRUE(n);
  auto c = joinAs(*n, testHello(testPeerID(), "", -1, "", 0));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(blockFrame(chain[3])));
  auto gb = c->waitFor("get_blocks");
  ASSERT_TRUE(gb);
  EXPECT_EQ(gb->FromHeight, 0);
  EXPECT_TRUE(alive(*c));
  EXPECT_EQ(n->node->BanCount(), 0);
  ASSERT_TRUE(c->send(blocksFrame({chain.begin(), chain.begin() + 3})));
  EXPECT_TRUE(waitUntil([&] { return n->chain->headHash() == chain[3].Hash; }));
}

// A block refused on one path leaves the seen set: the good copy of that hash, or the
// same block once its branch can be joined, is still taken from another peer.
TEST(Session, RefusedBlocksAreTakenWhenAGoodCopyComes) {
  const auto& chain = plainChain(11);
  struct Case {
    const char* name;
    std::vector<Block> bad;   // sent by the first peer, in order
    std::vector<Block> good;  // then by the second
    std::string head;         // where the chain ends
    bool bansFirst;           // the first peer broke a rule
  };
  // A next block whose transfer fails (its header, which does not cover the transfer, holds).
  std::vector<Block> withTx = chain;
  extendChain(withTx, 1, 1);
  Block badBody = withTx.back();
  badBody.P2PTxs[0].SignatureBase64[10] = badBody.P2PTxs[0].SignatureBase64[10] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(blockProvesItself(badBody));
  // A competing block with such a transfer, then its child: the branch it makes is refused;
  // later the real block and the same child make the heavier branch.
  auto rival = branchFrom(chain, 9, 2, "rival");  // 10', 11'
  P2PTx tx = makeSignedTx(testKey(5), testKey(6).prefixed(), "1", 0, 1700005000, "rival");
  rival[0] = makeBlock(&chain[9], {tx}, 2, "rival");
  rival[1] = makeBlock(&rival[0], {}, 2, "rival");
  Block rivalBad = rival[0];
  rivalBad.P2PTxs[0].SignatureBase64[10] = rivalBad.P2PTxs[0].SignatureBase64[10] == 'A' ? 'B' : 'A';
  const Case cases[] = {
      {"next block with a failing body", {badBody}, {withTx.back()}, withTx.back().Hash, true},
      {"competing block with a failing body, then its real copy", {rivalBad, rival[1]}, {rival[0], rival[1]}, rival[1].Hash,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = nodeWithChain(chain);
    ASSERT_TRUE(n);
    auto hello = [&] { return testHello(testPeerID(), "", 10, chain[10].Hash, chainWork(chain)); };
    auto first = joinAs(*n, hello());
    ASSERT_TRUE(first);
    for (const auto& b : c.bad) ASSERT_TRUE(first->send(blockFrame(b)));
    // Frames are handled in order: the end of a banned connection, or the answer to a
    // ping, comes after the blocks were dealt with.
    if (c.bansFirst) EXPECT_TRUE(first->waitClosed());
    else EXPECT_TRUE(alive(*first));
    EXPECT_EQ(n->chain->headHash(), chain[10].Hash);
    auto second = joinAs(*n, hello());
    ASSERT_TRUE(second);
    for (const auto& b : c.good) ASSERT_TRUE(second->send(blockFrame(b)));
    EXPECT_TRUE(waitUntil([&] { return n->chain->headHash() == c.head; }, 10s));
    EXPECT_TRUE(alive(*second));
  }
}

TEST(Session, AnswersFollowTheChainAcrossReorgs) {
  // A block's hash does not cover its timestamp: a variant of block 10 with another one
  // has the same hash. After the chain switched away and back to the variant, answers
  // must carry what the chain holds now.
  const auto& chain = plainChain(11);
  auto n = nodeWithChain(chain);
  ASSERT_TRUE(n);
  auto c = joinAs(*n, testHello(testPeerID(), "", 10, chain[10].Hash, chainWork(chain)));
  ASSERT_TRUE(c);
  auto fetch = [&](int64_t from, int64_t limit) {
    EXPECT_TRUE(c->send(getBlocks(from, limit)));
    auto r = c->waitFor("blocks");
    return r ? r->Blocks : std::vector<Block>{};
  };
  ASSERT_EQ(fetch(8, 3).at(2).Timestamp, chain[10].Timestamp);

  auto alt = branchFrom(chain, 7, 5);  // 8..12 replaces 8..10
  ASSERT_TRUE(c->send(blocksFrame(alt)));
  ASSERT_TRUE(waitUntil([&] { return n->chain->headHash() == alt.back().Hash; }));
  EXPECT_EQ(fetch(8, 1).at(0).Hash, alt[0].Hash);

  std::vector<Block> back(chain.begin(), chain.end());
  back[10].Timestamp = "2026-01-02T03:04:59Z";
  ASSERT_EQ(computeBlockHash(back[10]), chain[10].Hash);
  extendChain(back, 3);  // 8..13 beats 8..12
  std::vector<Block> branch(back.begin() + 8, back.end());
  ASSERT_TRUE(c->send(blocksFrame(branch)));
  ASSERT_TRUE(waitUntil([&] { return n->chain->headHash() == back.back().Hash; }));
  auto got = fetch(10, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Hash, chain[10].Hash);
  EXPECT_EQ(got[0].Timestamp, "2026-01-02T03:04:59Z");
  EXPECT_EQ(n->node->BanCount(), 0);
}

// ---------------------------------------------------------------- tx

TEST(Session, TransferFrames) {
  auto n = nodeWithChain(plainChain(2));
  ASSERT_TRUE(n);
  auto sender = joinAs(*n, testHello(testPeerID()));
  auto other = joinAs(*n, testHello(testPeerID()));
  ASSERT_TRUE(sender && other);
  P2PTx tx = makeSignedTx(testKey(1), testKey(2).prefixed(), "5", 0.01, 1700000001, "frame-tx-1");
  auto f = frame("tx");
  f.Tx = tx;
  ASSERT_TRUE(sender->send(f));
  auto relayed = other->waitFor("tx");
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->Tx->TxID, tx.TxID);
  EXPECT_TRUE(sender->quietFor("tx", 200ms));
  EXPECT_EQ(n->node->MempoolCount(), 1);
  EXPECT_EQ(n->node->verifiedTxs(), 1);
  ASSERT_TRUE(sender->send(f));  // seen: nothing happens
  EXPECT_TRUE(other->quietFor("tx", 200ms));
  EXPECT_TRUE(alive(*sender));

  P2PTx bad = makeSignedTx(testKey(1), testKey(2).prefixed(), "6", 0.01, 1700000002, "frame-tx-2");
  bad.Amount = "7";  // the signature no longer matches
  bad.TxID.clear();
  f.Tx = bad;
  ASSERT_TRUE(sender->send(f));
  EXPECT_TRUE(sender->waitClosed());
  ASSERT_TRUE(waitUntil([&] { return n->node->BanCount() == 1; }));
  auto reason = n->node->snapshotTables().bans.at(0).Reason;
  EXPECT_EQ(reason, "invalid tx: invalid ML-DSA-65 signature");
  EXPECT_EQ(n->node->rejectedTxs(), 1);
  EXPECT_EQ(n->node->MempoolCount(), 1);
}

TEST(Session, FullMempoolDropsTheTransferWithoutBan) {
  auto n = nodeWithChain(plainChain(2));
  ASSERT_TRUE(n);
  {
    // Fill the pool directly: the entries need not be real for this rule.
    auto& im = NodeInternals::of(*n->node);
    std::unique_lock lk(im.mu);
    // This node's own: a peer's transfer takes no place of theirs.
    for (size_t i = 0; i < kMempoolCapacity; ++i) {
      P2PTx t;
      t.TxID = "fill-" + std::to_string(i);
      ASSERT_TRUE(im.mempool.add(t, 1, {}, SteadyClock::now()).added);
    }
  }
  auto c = joinAs(*n, testHello(testPeerID()));
  ASSERT_TRUE(c);
  auto f = frame("tx");
  f.Tx = makeSignedTx(testKey(3), testKey(4).prefixed(), "1", 0.01, 1700000003, "full-pool-1");
  ASSERT_TRUE(c->send(f));
  ASSERT_TRUE(waitUntil([&] { return n->node->rejectedTxs() == 1; }));
  EXPECT_TRUE(alive(*c));
  EXPECT_EQ(n->node->BanCount(), 0);
  EXPECT_EQ(n->node->MempoolCount(), static_cast<int64_t>(kMempoolCapacity));
}

// ---------------------------------------------------------------- peer exchange

TEST(Session, PexRequestAnswer) {
  NodeOptions o;
  for (int i = 0; i < 40; ++i) o.bootstrap.push_back("10.2.0." + std::to_string(i) + ":3090");
  auto n = makeNode(o);
  ASSERT_TRUE(n);
  std::string own = "10.2.0.7:3090";
  auto c = joinAs(*n, testHello(testPeerID(), "", -1, "", 0, own));
  ASSERT_TRUE(c);
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(c->send(frame("pex_req")));
    auto r = c->waitFor("pex_resp");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Peers.size(), 32u);
    EXPECT_EQ(std::find(r->Peers.begin(), r->Peers.end(), own), r->Peers.end());
    EXPECT_EQ(std::set<std::string>(r->Peers.begin(), r->Peers.end()).size(), r->Peers.size());
  }
  // A node whose book holds only the requester's address answers with none.
  auto lone = makeNode();
  auto c2 = joinAs(*lone, testHello(testPeerID(), "", -1, "", 0, "10.3.0.1:1"));
  ASSERT_TRUE(c2);
  ASSERT_TRUE(c2->send(frame("pex_req")));
  auto r = c2->waitFor("pex_resp");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Peers.empty());
}

TEST(Session, PexResponseRules) {
  NodeOptions o;
  o.advertise = "198.51.100.9:3090";
  auto n = makeNode(o);
  ASSERT_TRUE(n);
  auto c = joinAs(*n, testHello(testPeerID()));
  ASSERT_TRUE(c);
  auto resp = frame("pex_resp");
  for (int i = 0; i < 60; ++i) resp.Peers.push_back("10.4.0." + std::to_string(i) + ":1");
  std::string len128 = std::string(122, 'h') + ".x:123";
  std::string len129 = std::string(123, 'h') + ".x:123";
  ASSERT_EQ(len128.size(), 128u);
  resp.Peers.push_back("  " + len128 + " ");
  resp.Peers.push_back(len129);
  resp.Peers.push_back(o.advertise);
  resp.Peers.push_back("   ");
  ASSERT_EQ(resp.Peers.size(), 64u);
  ASSERT_TRUE(c->send(resp));
  ASSERT_TRUE(alive(*c));
  auto saved = parsePeersFile(readFile(n->dir / "peers.json"));  // saved because something was new
  ASSERT_TRUE(saved);
  std::set<std::string> book(saved->begin(), saved->end());
  EXPECT_EQ(book.size(), 61u);
  EXPECT_TRUE(book.count(len128));
  EXPECT_FALSE(book.count(len129));
  EXPECT_FALSE(book.count(o.advertise));
  EXPECT_TRUE(book.count("10.4.0.59:1"));

  resp.Peers.push_back("10.4.1.1:1");  // 65
  ASSERT_TRUE(c->send(resp));
  EXPECT_TRUE(c->waitClosed());
  ASSERT_TRUE(waitUntil([&] { return n->node->BanCount() == 1; }));
  EXPECT_EQ(n->node->snapshotTables().bans.at(0).Reason, "oversized pex_resp");
}

// ---------------------------------------------------------------- limiter, unknown frames

TEST(Session, EveryFrameIsChargedToTheLimiter) {
  auto n = makeNode();
  ASSERT_TRUE(n);
  auto burst = [&](int before, bool withHello) {
    std::string wire;
    auto add = [&](const P2PFrame& f) {
      wire += frameWire(json::encode(f).value());
    };
    for (int i = 0; i < before; ++i) add(frame("no_such_type"));
    if (withHello) add(testHello(testPeerID()));  // a second hello is ignored but charged
    auto ping = frame("ping");
    ping.Nonce = 999;
    add(ping);
    return wire;
  };
  // 118 unknown frames, a second hello, then a ping as the 120th frame: still served.
  auto ok = joinAs(*n, testHello(testPeerID()));
  ASSERT_TRUE(ok);
  ASSERT_TRUE(ok->writeRaw(burst(118, true)));
  auto pong = ok->waitFor("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->Nonce, 999u);
  EXPECT_EQ(n->node->BanCount(), 0);
  EXPECT_EQ(n->node->snapshotTables().peers.size(), 1u);

  // A burst beyond the 120 is refused with a ban. The bucket refills while the node reads
  // the burst (60 a second, about 17 ms a frame: slow builds get there), so the burst goes
  // 180 frames past the limit; the exact 121st frame is the bucket's own test.
  auto over = joinAs(*n, testHello(testPeerID()));
  ASSERT_TRUE(over);
  ASSERT_TRUE(over->writeRaw(burst(300, false)));
  EXPECT_FALSE(over->waitFor("pong", 3s).has_value());
  ASSERT_TRUE(waitUntil([&] { return n->node->BanCount() == 1; }));
  EXPECT_EQ(n->node->snapshotTables().bans.at(0).Reason, "rate limit exceeded");
  EXPECT_TRUE(n->logged("rate limit exceeded"));
}

// ---------------------------------------------------------------- frames on the wire

TEST(Session, FrameLimitsOnTheWire) {
  auto n = makeNode();
  ASSERT_TRUE(n);
  // A frame of exactly the limit is read and handled.
  {
    auto c = joinAs(*n, testHello(testPeerID()));
    ASSERT_TRUE(c);
    std::string head = R"({"type":"ping","nonce":31,"pad":")";
    std::string text = head + std::string(kMaxFrameSize - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(text.size(), kMaxFrameSize);
    ASSERT_TRUE(c->sendText(text));
    auto pong = c->waitFor("pong", 10s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->Nonce, 31u);
  }
  struct Case {
    const char* name;
    std::string bytes;
  };
  auto header = [](uint32_t n) {
    std::string h(4, '\0');
    putFrameHeader(reinterpret_cast<uint8_t*>(h.data()), n);
    return h;
  };
  const Case cases[] = {
      {"length one over", header(kMaxFrameSize + 1)},
      {"length 0", header(0)},
      {"garbage JSON", frameWire("{\"type\":\"ping\",")},
      {"not an object", frameWire("[1,2,3]")},
      {"negative nonce", frameWire(R"({"type":"ping","nonce":-4})")},
  };
  for (const auto& c : cases) {
    auto conn = joinAs(*n, testHello(testPeerID()));
    ASSERT_TRUE(conn) << c.name;
    ASSERT_TRUE(conn->writeRaw(c.bytes)) << c.name;
    EXPECT_TRUE(conn->waitClosed()) << c.name;
  }
  EXPECT_TRUE(waitUntil([&] { return n->node->PeerCount() == 0; }));
  EXPECT_EQ(n->node->BanCount(), 0);
}

std::shared_ptr<p2pPeer> registeredPeer(TestNode& n) {
  auto& im = NodeInternals::of(*n.node);
  std::shared_lock lk(im.mu);
  return im.peers.empty() ? nullptr : im.peers.begin()->second;
}

TEST(Session, SendLimitsAndClosedPeer) {
  auto n = makeNode();
  ASSERT_TRUE(n);
  auto c = joinAs(*n, testHello(testPeerID()));
  ASSERT_TRUE(c);
  auto p = registeredPeer(*n);
  ASSERT_TRUE(p);
  // Exactly the limit is sent; one byte more is refused and nothing of it is written.
  auto f = frame("pex_resp");
  f.Peers = {""};
  size_t overhead = json::encode(f)->size();
  f.Peers = {std::string(kMaxFrameSize - overhead, 'p')};
  EXPECT_TRUE(p->send(f).ok());
  auto big = c->waitFor("pex_resp", 10s);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Peers.at(0).size(), kMaxFrameSize - overhead);
  f.Peers[0].push_back('p');
  auto st = p->send(f);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "frame exceeds max size");
  auto marker = frame("pong");
  marker.Nonce = 5;
  EXPECT_TRUE(p->send(marker).ok());
  auto next = c->readFrame(5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Type, "pong");  // nothing of the refused frame came before it
  p->close();
  auto closed = p->send(marker);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "peer closed");
  EXPECT_TRUE(c->waitClosed());
}

// Frames wait in order for the pace; a full queue drops relayed transfers, oldest first,
// and never an answer.
TEST(Session, FullSendQueueDropsTransfersFirst) {
  auto n = makeNode();
  ASSERT_TRUE(n);
  auto c = joinAs(*n, testHello(testPeerID()));
  ASSERT_TRUE(c);
  auto p = registeredPeer(*n);
  ASSERT_TRUE(p);
  auto txWire = [](uint64_t i) {
    auto f = frame("tx");
    f.Nonce = i;
    return std::make_shared<const std::string>(encodeFrameWire(f).value());
  };
  const uint64_t extra = 25;
  const uint64_t total = kMaxQueuedFrames + 200 + extra;
  uint64_t refused = 0;
  for (uint64_t i = 1; i <= total; ++i) refused += p->sendWire(txWire(i), true).ok() ? 0 : 1;
  // Past the burst, the queue holds what the pace has not let out; the rest is refused.
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(p->droppedTxFrames(), static_cast<int64_t>(refused));
  // An answer on a full queue pushes out the oldest waiting transfer, and only one. The
  // pace may let a frame out between the filling of the queue and the answer, which then
  // finds room and pushes out nothing: the queue is filled again for another answer.
  auto pong = frame("pong");
  pong.Nonce = 777;
  uint64_t next = total + 1;
  bool pushedOut = false;
  for (int attempt = 0; attempt < 50 && !pushedOut; ++attempt) {
    for (uint64_t k = 0; k <= kMaxQueuedFrames && p->sendWire(txWire(next), true).ok(); ++k) ++next;
    ++next;  // the one refused
    const int64_t before = p->droppedTxFrames();
    ASSERT_TRUE(p->send(pong).ok());
    const int64_t pushed = p->droppedTxFrames() - before;
    ASSERT_LE(pushed, 1) << attempt;
    pushedOut = pushed == 1;
  }
  EXPECT_TRUE(pushedOut);
  EXPECT_FALSE(p->isClosed());
  // What arrives comes in the order it was sent.
  uint64_t last = 0;
  for (int k = 0; k < 150; ++k) {
    auto f = c->waitFor("tx", 5s);
    ASSERT_TRUE(f) << k;
    EXPECT_GT(f->Nonce, last);
    last = f->Nonce;
  }
  EXPECT_EQ(n->node->BanCount(), 0);
}

TEST(Session, ConcurrentSendsGiveWholeFrames) {
  auto n = makeNode();
  ASSERT_TRUE(n);
  auto c = joinAs(*n, testHello(testPeerID()));
  ASSERT_TRUE(c);
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Block b;
        b.Height = t * 1000 + i;
        b.Hash = "hash-" + std::to_string(t) + "-" + std::to_string(i);
        b.Miner = std::string(1000 + 97 * i, 'm');  // frames of different sizes
        n->node->BroadcastBlock("", b);
      }
    });
  for (auto& t : ts) t.join();
  std::set<std::string> got;
  while (got.size() < kThreads * kEach) {
    auto f = c->waitFor("block", 10s);
    ASSERT_TRUE(f) << got.size();
    ASSERT_TRUE(f->Block);
    EXPECT_EQ(f->Block->Miner.size(), 1000 + 97 * (f->Block->Height % 1000));
    got.insert(f->Block->Hash);
  }
  EXPECT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace kiv::test
