// Mining networks of real processes: the local network of kiv-hub, two hybrid miners and
// a seed; a wallet transfer sealed by an autonomous miner; a miner that falls back to
// autonomous mode when its hub is away and goes back to hybrid mode when it returns.
#include <algorithm>

#include "core/json_read.hpp"
#include "ledger/ledger.hpp"
#include "net_harness.hpp"
#include "support/signing.hpp"

namespace kiv::net {
namespace {

// A JSON text member of an event line ("" when absent or not a text).
std::string member(const std::string& line, const char* key) {
  auto doc = json::parse(line);
  std::string_view v;
  if (!doc || (*doc)[key].get(v)) return "";
  return std::string(v);
}

// Reads event lines until one matches; every line read is kept in seen.
std::optional<std::string> nextEvent(Process& p, const std::function<bool(const std::string&)>& match,
                                     std::vector<std::string>& seen, ms timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<ms>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto line = p.readLine(Stream::Out, left);
    if (!line) return std::nullopt;
    seen.push_back(*line);
    if (match(*line)) return line;
  }
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The entries of a peers.json file; nullopt when it is missing or not an array of texts.
std::optional<std::vector<std::string>> peerBook(const std::string& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  auto doc = json::parse(test::readFile(path));
  simdjson::dom::array arr;
  if (!doc || doc->get(arr)) return std::nullopt;
  std::vector<std::string> out;
  for (auto e : arr) {
    std::string_view v;
    if (e.get(v)) return std::nullopt;
    out.emplace_back(v);
  }
  return out;
}

TEST(NetLocal, HubTwoHybridMinersAndASeedConvergeAndStopCleanly) {
  // 20 bits: about ten blocks a second here. Much faster and every relayed block is a frame
  // that counts against the 60 frames a second a peer may send, and the nodes ban each other.
  Hub hub(20);
  ASSERT_FALSE(hub.url().empty()) << hub.output();
  Node seed("seed"), m1("miner1"), m2("miner2");
  Node* nodes[3] = {&seed, &m1, &m2};
  for (int i = 0; i < 3; ++i) {
    Node& n = *nodes[i];
    std::vector<std::string> args = {"--hub", hub.url(), "--public", "--listen", n.p2pAddr(), "--peers",
                                     nodes[(i + 1) % 3]->p2pAddr() + "," + nodes[(i + 2) % 3]->p2pAddr()};
    if (i == 0) {
      args.push_back("--seed-only");
    } else {
      // Blocks of their own, should the hub go away, are out of reach: the chain stays the hub's.
      args.insert(args.end(), {"--address", test::testKey(5).prefixed(), "--worker", n.name(), "--threads", "1",
                               "--mine-diff-bits", "64"});
    }
    n.start(args);
  }
  for (Node* n : nodes) ASSERT_TRUE(n->waitReady()) << n->output();

  // The hub takes the miners' solutions and the blocks spread: wait for a few, then stop
  // the hub's work so that the heads hold still. The hub refuses every solution as stale
  // from then on but still answers for its chain: a miner keeps only the hub's blocks that
  // follow its own chain, so the last block the hub took may have been relayed to peers
  // that were behind it and held nowhere else (an unavailable hub would leave it lost).
  ASSERT_TRUE(waitUntil([&] { return hub.height() >= 8; }, 40s)) << hub.output() << m1.output();
  ASSERT_TRUE(hub.setMode("409"));
  int64_t top = hub.height();
  NodeStatus st[3];
  bool same = waitUntil(
      [&] {
        for (int i = 0; i < 3; ++i) st[i] = nodes[i]->status();
        for (auto& s : st)
          if (s.height != top || s.headHash != st[0].headHash) return false;
        return true;
      },
      30s);
  EXPECT_TRUE(same) << "hub " << top << "; seed " << st[0].height << ", miner1 " << st[1].height << ", miner2 "
                    << st[2].height;
  for (Node* n : nodes) {
    EXPECT_TRUE(waitUntil([&] { return n->status().peerCount == 2; })) << n->name() << ": " << n->get("/status").body;
    EXPECT_EQ(n->status().banCount, 0) << n->name() << ": " << n->get("/status").body;
  }

  for (Node* n : nodes) n->proc().signal(SIGINT);
  for (int i = 0; i < 3; ++i) {
    Node& n = *nodes[i];
    EXPECT_EQ(n.proc().wait(20s), std::optional<int>(0)) << n.output();
    auto book = peerBook(n.dataDir() + "/peers.json");
    ASSERT_TRUE(book) << n.name() << ": no readable peers.json";
    for (int j = 1; j < 3; ++j) {
      std::string other = nodes[(i + j) % 3]->p2pAddr();
      EXPECT_NE(std::find(book->begin(), book->end(), other), book->end()) << n.name() << " lacks " << other;
    }
  }
}

TEST(NetWallet, AnAutonomousMinerSealsAWalletTransferSentToItsPeer) {
  TempDir keys;
  const std::string payoutKey = (keys / "payout.key").string(), senderKey = (keys / "sender.key").string();
  auto made = runWallet({"new", "--key", payoutKey});
  ASSERT_EQ(made.status, std::optional<int>(0)) << made.err;
  const std::string payout = made.out.substr(0, made.out.find('\n'));
  made = runWallet({"new", "--key", senderKey});
  ASSERT_EQ(made.status, std::optional<int>(0)) << made.err;

  // The wallet's node a, a relay c and an autonomous miner b, both dialling a.
  Node a("entry"), b("miner"), c("relay");
  for (Node* n : {&a, &b, &c}) n->writeChain({builtinGenesisBlock()});
  a.start({"--no-hub", "--seed-only", "--public", "--listen", a.p2pAddr()});
  ASSERT_TRUE(a.waitReady()) << a.output();
  c.start({"--no-hub", "--seed-only", "--peers", a.p2pAddr()});
  ASSERT_TRUE(c.waitReady()) << c.output();
  b.start({"--no-hub", "--public", "--listen", b.p2pAddr(), "--peers", a.p2pAddr(), "--address", payout,
           "--threads", "1", "--mine-diff-bits", "20"});
  ASSERT_TRUE(b.waitReady()) << b.output();
  ASSERT_TRUE(waitUntil([&] { return a.status().peerCount == 2; })) << a.get("/status").body;

  auto sent = runWallet({"send", "--key", senderKey, "--to", test::testKey(6).prefixed(), "--amount", "7.25",
                         "--fee", "0.001", "--bridge", a.bridgeUrl()});
  ASSERT_EQ(sent.status, std::optional<int>(0)) << sent.out << sent.err << a.output();
  const std::string id = sent.out.substr(0, sent.out.find('\n'));
  ASSERT_EQ(id.size(), 64u) << sent.out;

  // Both peers of the entry take it into their mempools (the miner may seal it at once, so
  // the count of transfers taken in tells, not the mempool), and the miner seals it.
  for (Node* n : {&b, &c})
    EXPECT_TRUE(waitUntil([&] { return n->status().verifiedTxs == 1; })) << n->name() << ": " << n->get("/status").body;
  std::optional<Block> sealed;
  EXPECT_TRUE(waitUntil([&] { return (sealed = b.blockCarrying(id)).has_value(); }, 40s))
      << b.get("/status").body << "\n" << b.output();
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->Miner, payout);
  ASSERT_EQ(sealed->P2PTxs.size(), sealed->TxIds.size());
  auto carried = std::find_if(sealed->P2PTxs.begin(), sealed->P2PTxs.end(), [&](const P2PTx& t) { return t.TxID == id; });
  ASSERT_NE(carried, sealed->P2PTxs.end());
  EXPECT_EQ(carried->Amount, "7.25");
  EXPECT_EQ(carried->ToAddress, test::testKey(6).prefixed());
  // The other two hold the same block, and the transfer has left every mempool.
  for (Node* n : {&a, &c}) {
    std::optional<Block> held;
    EXPECT_TRUE(waitUntil([&] { return (held = n->blockCarrying(id)).has_value(); }, 20s))
        << n->name() << ": " << n->get("/status").body;
    if (held) EXPECT_EQ(held->Hash, sealed->Hash) << n->name();
  }
  EXPECT_TRUE(waitUntil([&] {
    for (Node* n : {&a, &b, &c})
      if (n->get("/mempool").body.find(id) != std::string::npos) return false;
    return true;
  })) << c.get("/mempool").body;
  for (Node* n : {&a, &b, &c}) {
    NodeStatus s = n->status();
    EXPECT_EQ(s.banCount, 0) << n->name() << ": " << n->get("/status").body;
    EXPECT_EQ(s.rejectedTxs, 0) << n->name();
  }
}

TEST(NetFallback, AMinerWhoseHubIsAwayMinesAloneAndReturnsWhenItComesBack) {
  const int hubPort = freePort();  // nothing listens here yet
  Node n("miner");
  n.writeChain({builtinGenesisBlock()});
  n.start({"--json", "--hub", "http://" + loopback(hubPort), "--address", test::testKey(7).prefixed(), "--threads",
           "1", "--mine-diff-bits", "16"});
  std::vector<std::string> seen;
  auto fallback = nextEvent(
      n.proc(), [](const std::string& l) { return member(l, "type") == "status"; }, seen, 20s);
  ASSERT_TRUE(fallback) << n.output();
  EXPECT_EQ(member(*fallback, "message"), "Autonomous P2P mode active") << *fallback;
  EXPECT_EQ(member(*fallback, "p2pMode"), "autonomous") << *fallback;
  EXPECT_EQ(fallback->rfind("{\"chainHeight\":0,", 0), 0u) << *fallback;

  // Alone, it seals blocks of its own on its chain.
  auto sealedAutonomous = [](const std::string& l) {
    return member(l, "type") == "block" && member(l, "p2pMode") == "autonomous";
  };
  ASSERT_TRUE(nextEvent(n.proc(), sealedAutonomous, seen, 30s)) << n.output();
  ASSERT_TRUE(nextEvent(n.proc(), sealedAutonomous, seen, 30s)) << n.output();
  EXPECT_GE(n.status().height, 2);

  // The hub comes back with a chain of its own from the same genesis block: its page is
  // valid, though the local store refuses its blocks, and that is enough to go back to
  // hybrid mode.
  Hub hub(16, hubPort, test::makeChain(4));
  ASSERT_FALSE(hub.url().empty()) << hub.output();
  auto hybridStatus = nextEvent(
      n.proc(), [](const std::string& l) { return member(l, "type") == "status" && member(l, "p2pMode") == "hybrid"; },
      seen, 30s);
  ASSERT_TRUE(hybridStatus) << n.output();
  // It works for the hub again: the hub's chain grows with its solutions.
  EXPECT_TRUE(waitUntil([&] { return hub.height() >= 2; }, 30s)) << hub.output();
  auto hubBlock = nextEvent(
      n.proc(), [](const std::string& l) { return member(l, "type") == "block" && member(l, "p2pMode") == "hybrid"; },
      seen, 20s);
  EXPECT_TRUE(hubBlock) << n.output();

  EXPECT_EQ(n.stop(), std::optional<int>(0)) << n.output();
  n.proc().waitForEnd(Stream::Out, 2s);
  EXPECT_EQ(countOf(n.proc().text(Stream::Out), "Autonomous P2P mode active"), 1u);
}

}  // namespace
}  // namespace kiv::net
