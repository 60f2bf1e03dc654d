// The one way in for blocks: what one submission tells its followers, and a real node whose
// follow-ups (relay, mempool, the miner's feed) happen whatever route brought a block.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>

#include "bridge/bridge.hpp"
#include "chain/chain_state.hpp"
#include "core/record.hpp"
#include "mining/hub_client.hpp"
#include "p2p/p2p.hpp"
#include "support/http_script.hpp"
#include "support/p2p_peer.hpp"
#include "support/raw_client.hpp"
#include "support/signing.hpp"
#include "support/tempdir.hpp"
#include "support/wait.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<ChainStore> storeOf(const TempDir& dir, const std::vector<Block>& blocks) {
  if (!blocks.empty()) writeChainFile(dir / "chain.jsonl", blocks);
  auto s = openChainStore(dir.str(), "", 6, 0);
  if (!s) throw std::runtime_error(s.error().message());
  return std::move(s).value();
}

// What followers heard, one entry per event.
struct Heard {
  std::vector<std::vector<std::string>> connected, disconnected;
  std::vector<BlockSource> sources;
  std::vector<std::string> lines;  // the stored lines of the connected blocks
};

ChainState::Following record(ChainState& chain, Heard& h) {
  return chain.follow([&h](const ChainEvent& e) {
    std::vector<std::string> in;
    for (const auto& s : e.connected) {
      in.push_back(s.block->Hash);
      h.lines.push_back(*s.line);
    }
    h.connected.push_back(in);
    h.disconnected.push_back(e.disconnected);
    h.sources.push_back(e.origin.source);
  });
}

std::vector<std::string> hashesOf(const std::vector<Block>& blocks, size_t from, size_t to) {
  std::vector<std::string> out;
  for (size_t i = from; i < to; ++i) out.push_back(blocks[i].Hash);
  return out;
}

TEST(ChainState, EachChangeIsOneEventWithWhatWasStored) {
  auto base = makeChain(6);
  TempDir dir;
  auto store = storeOf(dir, {base.begin(), base.begin() + 4});
  ChainState chain(*store);
  Heard h;
  auto following = record(chain, h);

  // An append, then the same block again and a copy of it with other fields outside its
  // hash: the copy is no change, and the block stored stays the first one.
  ASSERT_TRUE(chain.submit(base[4], Origin(BlockSource::Peer, "p1")).ok());
  Block copy = base[4];
  copy.Timestamp = "2030-01-01T00:00:00Z";
  copy.FeesDravo += 1;
  ASSERT_EQ(computeBlockHash(copy), base[4].Hash);
  EXPECT_TRUE(chain.submit(base[4], Origin(BlockSource::Bridge)).ok());
  EXPECT_TRUE(chain.submit(copy, Origin(BlockSource::Bridge)).ok());
  EXPECT_EQ(store->getBlocks(4, 1).at(0).Timestamp, base[4].Timestamp);
  ASSERT_EQ(h.connected.size(), 1u);
  EXPECT_EQ(h.connected[0], hashesOf(base, 4, 5));
  EXPECT_TRUE(h.disconnected[0].empty());
  EXPECT_EQ(h.sources[0], BlockSource::Peer);

  // A heavier branch from height 3 replaces blocks 3 and 4: one event names both sides.
  std::vector<Block> fork(base.begin(), base.begin() + 3);
  extendChain(fork, 3, 0, 2, "other miner");
  auto res = chain.submitBranch(std::vector<Block>(fork.begin() + 2, fork.end()), Origin(BlockSource::Peer, "p2"));
  ASSERT_TRUE(res.err.ok()) << res.err.error().message();
  ASSERT_TRUE(res.changed);
  ASSERT_EQ(h.connected.size(), 2u);
  EXPECT_EQ(h.connected[1], hashesOf(fork, 3, 6));
  EXPECT_EQ(h.disconnected[1], hashesOf(base, 3, 5));
  // The lines told are the ones the store serves.
  auto stored = store->getBlocks(3, 3);
  ASSERT_EQ(stored.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(h.lines[1 + i], json::encode(stored[i]).value());

  // A refused block, a branch that changes nothing and a cut that cannot be made tell nobody.
  Block bad = makeBlock(&fork.back());
  bad.PrevHash = std::string(64, 'a');
  EXPECT_FALSE(chain.submit(bad, Origin(BlockSource::Hub)).ok());
  EXPECT_FALSE(chain.submitBranch(std::vector<Block>(fork.begin(), fork.end()), Origin(BlockSource::Peer)).changed);
  EXPECT_FALSE(chain.cutBack(5, Origin(BlockSource::Hub)).ok()) << "the head itself is no cut";
  ASSERT_EQ(h.connected.size(), 2u);

  // A cut back to block 1, below the finality checkpoint too: one event that connects
  // nothing and names the blocks cut off in height order; the chain's file holds the rest.
  ASSERT_TRUE(chain.cutBack(1, Origin(BlockSource::Hub)).ok());
  ASSERT_EQ(h.connected.size(), 3u);
  EXPECT_TRUE(h.connected[2].empty());
  std::vector<std::string> cutOff = hashesOf(base, 2, 3);
  for (const auto& x : hashesOf(fork, 3, 6)) cutOff.push_back(x);
  EXPECT_EQ(h.disconnected[2], cutOff);
  EXPECT_EQ(h.sources[2], BlockSource::Hub);
  EXPECT_EQ(store->headHash(), base[1].Hash);
  std::ifstream file(dir / "chain.jsonl");
  std::string line, last;
  int lines = 0;
  while (std::getline(file, line)) ++lines, last = line;
  EXPECT_EQ(lines, 2) << "the file was cut as well";
  EXPECT_EQ(json::decode<Block>(last).value().Hash, base[1].Hash);

  following.reset();
  Block next = makeBlock(&base[1]);
  ASSERT_TRUE(chain.submit(next, Origin(BlockSource::Mined)).ok());
  EXPECT_EQ(h.connected.size(), 3u);
  EXPECT_EQ(store->headHash(), next.Hash);
}

// ---------------------------------------------------------------- blocks above the head

// What the fetcher of gaps heard.
struct Fetched {
  std::mutex mu;
  std::vector<GapAsk> asks;
  std::vector<std::string> dropped;
  size_t askCount() {
    std::lock_guard lk(mu);
    return asks.size();
  }
  bool droppedHash(const std::string& h) {
    std::lock_guard lk(mu);
    return std::find(dropped.begin(), dropped.end(), h) != dropped.end();
  }
};

void fetchInto(ChainState& chain, Fetched& f) {
  chain.fetchGapsWith({[&f](const GapAsk& a) {
                         std::lock_guard lk(f.mu);
                         f.asks.push_back(a);
                       },
                       [&f](const std::string& h) {
                         std::lock_guard lk(f.mu);
                         f.dropped.push_back(h);
                       }});
}

TEST(ChainState, BlocksAboveTheHeadWaitForTheirGapAndFollowIt) {
  auto base = makeChain(9);
  TempDir dir;
  auto store = storeOf(dir, {base.begin(), base.begin() + 4});  // head 3
  ChainState chain(*store);
  Heard h;
  auto following = record(chain, h);
  Fetched f;
  fetchInto(chain, f);

  // Two blocks above a gap, from a peer and from the bridge: refused as the store refuses
  // them, kept, and their gap asked for (the peer's first ask names the peer).
  Status st = chain.submit(base[6], Origin(BlockSource::Peer, "p1"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), ErrorCode::HeightMismatch);
  EXPECT_FALSE(chain.submit(base[5], Origin(BlockSource::Bridge)).ok());
  EXPECT_TRUE(chain.keeps(base[6].Hash) && chain.keeps(base[5].Hash));
  ASSERT_EQ(f.askCount(), 2u);
  EXPECT_EQ(f.asks[0].from, 4);
  EXPECT_EQ(f.asks[0].to, 5);
  EXPECT_EQ(f.asks[0].peer, "p1");
  EXPECT_EQ(f.asks[0].attempt, 0);
  EXPECT_EQ(f.asks[1].to, 4);  // the new lowest gap
  EXPECT_TRUE(f.asks[1].peer.empty());
  // The gap arrives: the kept blocks follow it at once, each told with its own source.
  ASSERT_TRUE(chain.submit(base[4], Origin(BlockSource::Hub)).ok());
  EXPECT_EQ(store->headHash(), base[6].Hash);
  EXPECT_EQ(chain.keptCount(), 0u);
  ASSERT_EQ(h.connected.size(), 3u);
  EXPECT_EQ(h.connected[1], hashesOf(base, 5, 6));
  EXPECT_EQ(h.sources[1], BlockSource::Bridge);
  EXPECT_EQ(h.sources[2], BlockSource::Peer);

  // A block whose header does not prove itself, and a same-hash copy, are not kept twice.
  Block forged = base[8];
  forged.Hash = std::string(64, '0');
  EXPECT_FALSE(chain.submit(forged, Origin(BlockSource::Peer, "p1")).ok());
  EXPECT_FALSE(chain.keeps(forged.Hash));
  // A kept block whose body fails once its parent comes is dropped, and told.
  Block badBody = base[8];
  badBody.P2PTxs.push_back(P2PTx{});
  ASSERT_TRUE(blockProvesItself(badBody));
  EXPECT_FALSE(chain.submit(badBody, Origin(BlockSource::Peer, "p2")).ok());
  EXPECT_TRUE(chain.keeps(badBody.Hash));
  ASSERT_TRUE(chain.submit(base[7], Origin(BlockSource::Peer, "p3")).ok());
  EXPECT_EQ(store->headHash(), base[7].Hash);
  EXPECT_FALSE(chain.keeps(badBody.Hash));
  EXPECT_TRUE(f.droppedHash(badBody.Hash));
  // The real block is still taken.
  ASSERT_TRUE(chain.submit(base[8], Origin(BlockSource::Peer, "p4")).ok());
  EXPECT_EQ(store->headHash(), base[8].Hash);
}

TEST(ChainState, KeptBlocksAreBoundedPerSourceAndGiveUpAGapThatNeverComes) {
  auto base = makeChain(2);
  std::vector<Block> ahead = base;
  extendChain(ahead, 12);  // heights 2..13 above the head 1
  TempDir dir;
  auto store = storeOf(dir, base);
  KeptLimits limits;
  limits.blocksPerSource = 4;
  limits.blocks = 6;
  limits.askAgain = std::chrono::milliseconds(50);
  limits.keepFor = std::chrono::milliseconds(400);
  ChainState chain(*store, limits);
  Fetched f;
  fetchInto(chain, f);

  // One peer sends eight blocks above the gap: it keeps its latest four.
  for (int i = 3; i <= 10; ++i) (void)chain.submit(ahead[static_cast<size_t>(i)], Origin(BlockSource::Peer, "flood"));
  EXPECT_EQ(chain.keptCount(), 4u);
  for (int i = 7; i <= 10; ++i) EXPECT_TRUE(chain.keeps(ahead[static_cast<size_t>(i)].Hash)) << i;
  // Another source still gets in; the whole table holds six, taken from the largest source.
  for (int i = 11; i <= 13; ++i) (void)chain.submit(ahead[static_cast<size_t>(i)], Origin(BlockSource::Hub));
  EXPECT_EQ(chain.keptCount(), 6u);
  for (int i = 11; i <= 13; ++i) EXPECT_TRUE(chain.keeps(ahead[static_cast<size_t>(i)].Hash)) << i;
  // Too far above the head: not kept at all.
  std::vector<Block> far = ahead;
  extendChain(far, static_cast<int>(limits.ahead));
  EXPECT_FALSE(chain.submit(far.back(), Origin(BlockSource::Peer, "far")).ok());
  EXPECT_FALSE(chain.keeps(far.back().Hash));

  // While the gap stays open it is asked for again, of the next peer in turn; after the
  // bound every kept block is given up and told.
  const size_t asked = f.askCount();
  ASSERT_TRUE(waitUntil([&] {
    chain.tendGaps();
    return f.askCount() >= asked + 2;
  }, std::chrono::seconds(10)));
  {
    std::lock_guard lk(f.mu);
    EXPECT_EQ(f.asks.back().from, 2);
    EXPECT_GT(f.asks.back().attempt, 0);
  }
  ASSERT_TRUE(waitUntil([&] {
    chain.tendGaps();
    return chain.keptCount() == 0;
  }, std::chrono::seconds(10)));
  EXPECT_TRUE(f.droppedHash(ahead[13].Hash));
  EXPECT_EQ(store->height(), 1);
}

// ---------------------------------------------------------------- a node and its routes

constexpr double kFee = 0.01;

// A started node over a chain state, with the bridge API, a peer that watches what it
// relays, and a record of the heads its miner is told of.
struct RoutedNode {
  TempDir dir;
  std::unique_ptr<ChainStore> store;
  std::unique_ptr<ChainState> chain;
  std::unique_ptr<P2PNode> node;
  std::unique_ptr<BridgeAPI> api;
  std::unique_ptr<P2PTestConn> watcher;
  Context ctx = Context().withCancel();
  unsigned short port = 0;
  std::mutex mu;
  std::vector<std::string> minerHeads;

  explicit RoutedNode(const std::vector<Block>& blocks, KeptLimits limits = {}) {
    store = storeOf(dir, blocks);
    chain = std::make_unique<ChainState>(*store, limits);
    P2PConfig cfg;
    cfg.DataDir = dir.str();
    cfg.Public = true;
    cfg.ListenAddr = "127.0.0.1:0";
    cfg.GenesisHash = blocks.front().Hash;
    cfg.FinalityDepth = 6;
    cfg.OnNewBlock = [this](const Block& b) {
      std::lock_guard lk(mu);
      minerHeads.push_back(b.Hash);
    };
    node = newP2PNode(*chain, cfg).value();
    if (!node->Start(ctx).ok()) throw std::runtime_error("node did not start");
    port = freePort();
    api = startBridgeAPI(*node, "127.0.0.1:" + std::to_string(port), ctx);
    watcher = join();
  }
  ~RoutedNode() {
    watcher.reset();
    api.reset();
    node->Stop();
  }
  std::unique_ptr<P2PTestConn> join() {
    auto head = store->headCopy();
    auto c = P2PTestConn::join(node->ListenAddrString(),
                               testHello(testPeerID(), store->getBlockHashes(0, 1).at(0), head->Height, head->Hash,
                                         store->totalWork()));
    if (!c) throw std::runtime_error("peer did not join");
    if (!waitUntil([&] { return node->PeerCount() >= 1; })) throw std::runtime_error("peer not registered");
    return c;
  }
  bool toldMiner(const std::string& hash) {
    std::lock_guard lk(mu);
    return std::find(minerHeads.begin(), minerHeads.end(), hash) != minerHeads.end();
  }
  // The next block the watcher is sent.
  std::optional<Block> relayed() {
    auto f = watcher->waitFor("block", 10s);
    if (!f || !f->Block) return std::nullopt;
    return f->Block;
  }
};

Status postBlock(unsigned short port, const Block& b) {
  RawConn c(port);
  std::string body = json::encode(b).value();
  c.send("POST /block HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
  auto r = c.read();
  if (!r) return Error("no answer");
  if (r->status != 200) return Error(r->body);
  return {};
}

Status fromHub(RoutedNode& n, const Block& b) {
  HttpScript hub([&](const ScriptedRequest&) {
    ChainBlocksResp page;
    page.OK = true;
    page.HeadHeight = b.Height;
    page.Blocks = {b};
    return ScriptedReply{200, json::encode(page).value()};
  });
  HttpClient client;
  return syncFromServer(*n.chain, Context().withTimeout(20s), client, hub.url());
}

Status fromPeer(RoutedNode& n, const Block& b) {
  auto peer = n.join();
  P2PFrame f;
  f.Type = "block";
  f.Block = b;
  if (!peer->send(f)) return Error("not sent");
  if (!waitUntil([&] { return n.store->headHash() == b.Hash; }, 10s)) return Error("not stored");
  return {};
}

Status mined(RoutedNode& n, const Block& b) { return n.chain->submit(b, Origin(BlockSource::Mined)); }

TEST(ChainRoutes, EveryRouteRelaysClearsTheMempoolAndTellsTheMiner) {
  using Route = std::function<Status(RoutedNode&, const Block&)>;
  struct Case {
    const char* name;
    Route route;
    bool refuses;  // tells of a refusal (a peer's block is refused out of sight)
  } routes[] = {
      {"bridge", [](RoutedNode& n, const Block& b) { return postBlock(n.port, b); }, true},
      {"hub", fromHub, true},
      {"peer", fromPeer, false},
      {"miner", mined, true},
  };
  int k = 0;
  for (const auto& [name, route, refuses] : routes) {
    SCOPED_TRACE(name);
    auto chain = makeChain(3);
    RoutedNode n(chain);
    P2PTx tx = makeSignedTx(testKey(2), testKey(3).prefixed(), "5", kFee, 1700003000 + k, "route-" + std::to_string(k));
    ++k;
    ASSERT_TRUE(n.node->AddAndGossipTx("", tx).ok());
    P2PTx other = makeSignedTx(testKey(4), testKey(3).prefixed(), "1", kFee, 1700004000 + k, "stays");
    ASSERT_TRUE(n.node->AddAndGossipTx("", other).ok());
    // The watcher is sent both transfers first; blocks come after.
    ASSERT_TRUE(n.watcher->waitFor("tx"));
    ASSERT_TRUE(n.watcher->waitFor("tx"));

    // A block the store refuses goes nowhere; the next one shows what was sent before it.
    Block refused = makeBlock(&chain.back(), {tx});
    refused.PrevHash = std::string(64, 'b');
    mine(refused);
    if (refuses) EXPECT_FALSE(route(n, refused).ok());

    Block b = makeBlock(&chain.back(), {tx});
    Status st = route(n, b);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(n.store->headHash(), b.Hash);
    auto sent = n.relayed();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->Hash, b.Hash);
    EXPECT_EQ(json::encode(*sent).value(), json::encode(n.store->getBlocks(3, 1).at(0)).value());
    ASSERT_TRUE(waitUntil([&] { return n.node->MempoolCount() == 1; }));
    EXPECT_EQ(n.node->SnapshotMempool(0).at(0).TxID, other.TxID);
    EXPECT_TRUE(n.toldMiner(b.Hash));
    EXPECT_FALSE(n.toldMiner(refused.Hash));
  }
}

// A block above the head, from the bridge or relayed by a peer that never sends its gap, is
// kept; its gap is asked of a peer (the sender first, then the others) and, once that peer
// delivers it, the kept block is appended and nobody is banned.
TEST(ChainRoutes, ABlockAboveTheHeadIsAppendedOnceAPeerFillsItsGap) {
  struct Case {
    const char* name;
    bool relayed;  // by a peer that never answers, else posted to the bridge
  } cases[] = {{"bridge", false}, {"relayed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = makeChain(3);
    KeptLimits limits;
    limits.askAgain = 200ms;
    RoutedNode n(chain, limits);
    Block gap = makeBlock(&chain.back());
    Block above = makeBlock(&gap);
    std::unique_ptr<P2PTestConn> sender;
    if (c.relayed) {
      sender = n.join();
      P2PFrame f;
      f.Type = "block";
      f.Block = above;
      ASSERT_TRUE(sender->send(f));
    } else {
      Status st = postBlock(n.port, above);
      ASSERT_FALSE(st.ok());
      EXPECT_NE(st.error().message().find("height mismatch"), std::string::npos) << st.error().message();
    }
    auto ask = n.watcher->waitFor("get_blocks", 10s);
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->FromHeight, 3);
    EXPECT_EQ(n.store->height(), 2);
    P2PFrame page;
    page.Type = "blocks";
    page.Blocks = {gap};
    ASSERT_TRUE(n.watcher->send(page));
    EXPECT_TRUE(waitUntil([&] { return n.store->headHash() == above.Hash; }, 10s));
    EXPECT_EQ(n.chain->keptCount(), 0u);
    EXPECT_TRUE(n.toldMiner(above.Hash));
    EXPECT_EQ(n.node->BanCount(), 0);
    if (sender) {
      // The sender was asked first, by its own session.
      auto first = sender->waitFor("get_blocks", 5s);
      ASSERT_TRUE(first);
      EXPECT_EQ(first->FromHeight, 3);
    }
  }
}

// A frame to the node, then a ping whose answer shows the frame was handled.
Status sendAndSettle(RoutedNode& n, const P2PFrame& f) {
  auto peer = n.join();
  if (!peer->send(f)) return Error("not sent");
  P2PFrame ping;
  ping.Type = "ping";
  ping.Nonce = 77;
  if (!peer->send(ping)) return Error("not sent");
  for (;;) {
    auto pong = peer->waitFor("pong", 10s);
    if (!pong) return Error("no pong");
    if (pong->Nonce == 77) return {};
  }
}

// A stored block never changes: a copy with its hash and other fields outside the hash
// (time, fees, difficulty) is no change on any route: the stored line, the head and the
// chain's work stay, and the copy reaches neither peers nor the miner.
TEST(ChainRoutes, ASameHashCopyChangesNothingOnAnyRoute) {
  using Route = std::function<Status(RoutedNode&, const Block&)>;
  struct Case {
    const char* name;
    Route route;
  } routes[] = {
      {"bridge", [](RoutedNode& n, const Block& b) { return postBlock(n.port, b); }},
      {"hub", fromHub},
      {"peer block",
       [](RoutedNode& n, const Block& b) {
         P2PFrame f;
         f.Type = "block";
         f.Block = b;
         return sendAndSettle(n, f);
       }},
      {"peer page",
       [](RoutedNode& n, const Block& b) {
         P2PFrame f;
         f.Type = "blocks";
         f.Blocks = {b};
         return sendAndSettle(n, f);
       }},
      {"miner", mined},
  };
  for (const auto& [name, route] : routes) {
    SCOPED_TRACE(name);
    auto chain = makeChain(3);
    RoutedNode n(chain);
    Block b = makeBlock(&chain.back());
    ASSERT_TRUE(n.chain->submit(b, Origin(BlockSource::Mined)).ok());
    auto sent = n.relayed();
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->Hash, b.Hash);
    const std::string line = json::encode(n.store->getBlocks(3, 1).at(0)).value();
    const double work = n.store->totalWork();

    Block copy = b;
    copy.Timestamp = "2031-02-03T04:05:06Z";
    copy.FeesDravo += 5;
    copy.DifficultyBits = 1;
    ASSERT_EQ(computeBlockHash(copy), b.Hash);
    ASSERT_TRUE(blockProvesItself(copy));
    Status st = route(n, copy);
    EXPECT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(json::encode(n.store->getBlocks(3, 1).at(0)).value(), line);
    EXPECT_EQ(n.store->headHash(), b.Hash);
    EXPECT_EQ(n.store->totalWork(), work);
    // The next block is the next thing the watcher is sent, and the miner heard of b once.
    Block c = makeBlock(&b);
    ASSERT_TRUE(n.chain->submit(c, Origin(BlockSource::Mined)).ok());
    sent = n.relayed();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->Hash, c.Hash);
    std::lock_guard lk(n.mu);
    EXPECT_EQ(std::count(n.minerHeads.begin(), n.minerHeads.end(), b.Hash), 1);
  }
}

}  // namespace
}  // namespace kiv::test
