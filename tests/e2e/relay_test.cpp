// Relay and sync between real kiv-node processes: blocks and transfers cross a line of
// five nodes, and a node that joins late takes a long, heavy chain from its peer.
#include <ctime>

#include "core/json_read.hpp"
#include "ledger/ledger.hpp"
#include "net_harness.hpp"
#include "support/signing.hpp"

namespace kiv::net {
namespace {

std::vector<std::string> relayArgs(Node& n) {
  return {"--no-hub", "--seed-only", "--public", "--listen", n.p2pAddr()};
}

TEST(NetRelay, ALineOfFiveCarriesBlocksAndATransferFromEndToEnd) {
  const Block& genesis = builtinGenesisBlock();
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < 5; ++i) nodes.push_back(std::make_unique<Node>("node" + std::to_string(i + 1)));
  // Node i dials node i+1 through a link that carries one connection; every node announces
  // an address where nothing listens, so what peer exchange spreads cannot shorten the line.
  std::vector<std::unique_ptr<Link>> links;
  for (int i = 0; i + 1 < 5; ++i) links.push_back(std::make_unique<Link>(nodes[i + 1]->p2pPort()));
  for (int i = 4; i >= 0; --i) {
    nodes[i]->writeChain({genesis});
    auto args = relayArgs(*nodes[i]);
    args.insert(args.end(), {"--advertise", loopback(freePort())});
    if (i < 4) args.insert(args.end(), {"--peers", links[i]->addr()});
    nodes[i]->start(args);
    ASSERT_TRUE(nodes[i]->waitReady()) << nodes[i]->output();
  }
  auto isLine = [&] {
    for (int i = 0; i < 5; ++i) {
      if (nodes[i]->status().peerCount != (i == 0 || i == 4 ? 1 : 2)) return false;
    }
    return true;
  };
  ASSERT_TRUE(waitUntil(isLine, 30s)) << nodes[0]->get("/status").body;

  auto allAt = [&](const Block& head) {
    for (auto& n : nodes) {
      NodeStatus s = n->status();
      if (s.height != head.Height || s.headHash != head.Hash) return false;
    }
    return true;
  };
  // A block handed to one end reaches the other end, hop by hop.
  Block b1 = test::makeBlock(&genesis, {}, 4, test::testKey(3).prefixed());
  HttpAnswer posted = nodes[0]->post("/block", encodeBlock(b1));
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_TRUE(waitUntil([&] { return allAt(b1); }, 20s)) << nodes[4]->get("/status").body;

  // A transfer handed to that other end comes back to the first node's mempool.
  P2PTx tx = test::makeSignedTx(test::testKey(1), test::testKey(2).prefixed(), "2.5", 0.001, std::time(nullptr),
                                "net-line");
  posted = nodes[4]->post("/tx", encodeTx(tx));
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_NE(posted.body.find("\"txId\":\"" + tx.TxID + "\""), std::string::npos) << posted.body;
  EXPECT_TRUE(waitUntil([&] { return nodes[0]->get("/mempool").body.find(tx.TxID) != std::string::npos; }, 20s));

  // A block that carries it clears it from every mempool on the line.
  Block b2 = test::makeBlock(&b1, {tx}, 4, test::testKey(3).prefixed());
  posted = nodes[0]->post("/block", encodeBlock(b2));
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_TRUE(waitUntil(
      [&] {
        if (!allAt(b2)) return false;
        for (auto& n : nodes)
          if (n->status().mempoolCount != 0) return false;
        return true;
      },
      20s))
      << nodes[4]->get("/status").body;

  // Still a line, and nobody was refused anything on the way.
  EXPECT_TRUE(isLine());
  for (auto& n : nodes) {
    NodeStatus s = n->status();
    EXPECT_EQ(s.banCount, 0) << n->name() << ": " << n->get("/status").body;
    EXPECT_EQ(s.rejectedBlocks, 0) << n->name();
    EXPECT_EQ(s.rejectedTxs, 0) << n->name();
  }
}

TEST(NetSync, ALateNodeTakesALongHeavyChainFromItsPeer) {
  // 251 blocks (three pages of up to 100), some with transfers; blocks 120 to 129 carry 400
  // transfers, about 2.8 MB, more than one frame holds, so that page arrives in parts.
  std::vector<Block> chain = test::makeChain(100, 0);
  test::extendChain(chain, 20, 1);
  test::extendChain(chain, 10, 40);
  test::extendChain(chain, 121, 0);
  ASSERT_EQ(chain.back().Height, 250);
  size_t secondPage = 0;
  for (int h = 100; h < 200; ++h) secondPage += test::chainLine(chain[size_t(h)]).size();
  ASSERT_GT(secondPage, size_t(2097152));

  Node full("full"), late("late");
  full.writeChain(chain);
  full.start(relayArgs(full));
  ASSERT_TRUE(full.waitReady()) << full.output();
  ASSERT_EQ(full.status().height, 250);

  // No chain file at all: the late node starts empty and takes the genesis block too.
  late.start({"--no-hub", "--seed-only", "--peers", full.p2pAddr()});
  ASSERT_TRUE(late.waitReady()) << late.output();
  bool synced = waitUntil(
      [&] {
        NodeStatus s = late.status();
        return s.height == 250 && s.headHash == chain.back().Hash;
      },
      40s);
  ASSERT_TRUE(synced) << late.get("/status").body << "\n" << late.output();

  for (const char* page : {"/blocks?from=0&limit=200", "/blocks?from=200&limit=200"}) {
    HttpAnswer a = full.get(page), b = late.get(page);
    ASSERT_EQ(a.status, 200) << page;
    EXPECT_TRUE(a.body == b.body) << page << ": " << a.body.size() << " and " << b.body.size() << " bytes";
  }
  NodeStatus ls = late.status();
  EXPECT_EQ(ls.rejectedBlocks, 0);
  EXPECT_EQ(ls.banCount, 0);
  EXPECT_EQ(full.status().banCount, 0);

  EXPECT_EQ(late.stop(), std::optional<int>(0)) << late.output();
  EXPECT_EQ(full.stop(), std::optional<int>(0)) << full.output();
  // The late node's file holds the very same lines.
  EXPECT_TRUE(test::readFile(late.dataDir() + "/chain.jsonl") == test::readFile(full.dataDir() + "/chain.jsonl"));
}

}  // namespace
}  // namespace kiv::net
