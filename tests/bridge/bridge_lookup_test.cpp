// The lookups of the bridge API against a real node and chain: a transfer by its id, a
// block by its hash or height, with what they answer when there is nothing to find.
#include <gtest/gtest.h>

#include <simdjson.h>

#include "bridge/bridge.hpp"
#include "core/record.hpp"
#include "ledger/ledger.hpp"
#include "p2p/p2p.hpp"
#include "support/ports.hpp"
#include "support/raw_client.hpp"
#include "support/signing.hpp"
#include "support/tempdir.hpp"

namespace kiv::test {
namespace {

// The store and the node are both given this minimum, and the waiting transfer in the first test
// pays 0.001, ten times as much.
constexpr double kMinFee = 0.0001;

// Each part is built on the one before it: the store reads the directory, the node refers to the
// store, the API refers to the node. Members are destroyed in reverse order, so the directory and
// the store outlive the node.
struct LookupNode {
  TempDir dir;
  std::vector<Block> blocks = makeChain(6, 1);  // heights 0..5, blocks 1..5 carry a transfer
  std::unique_ptr<ChainStore> chain;
  std::unique_ptr<P2PNode> node;
  std::unique_ptr<BridgeAPI> api;
  Context ctx = Context().withCancel();
  int port = 0;

  LookupNode() {
    writeChainFile(dir / "chain.jsonl", blocks);
    chain = std::move(openChainStore(dir.str(), "", 6, kMinFee).value());
    P2PConfig cfg;
    cfg.DataDir = dir.str();
    cfg.MinFeeDravo = kMinFee;
    node = std::move(newP2PNode(*chain, cfg).value());
    // Thrown rather than asserted, because gtest's ASSERT macros return from the function and
    // cannot be used in a constructor.
    if (auto err = node->Start(ctx); !err.ok()) throw std::runtime_error(err.error().message());
    api = startBridgeAPI(*node, "127.0.0.1:0", ctx);
    port = std::stoi(api->localAddr().substr(api->localAddr().rfind(':') + 1));
  }
  // The API goes before the node stops, since it was started on a reference to that node.
  ~LookupNode() {
    ctx.cancel();
    api.reset();
    node->Stop();
  }
  // Throws only when no response came at all; an error status is returned for the caller to check.
  RawResponse get(const std::string& target) {
    auto r = rawRequest(static_cast<unsigned short>(port), "GET", target, "");
    if (!r) throw std::runtime_error("no answer to " + target);
    return *r;
  }
};

// The cast to unsigned char matters: toupper is undefined for negative char values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(BridgeLookup, ATransferOnTheChainInTheMempoolOrNowhere) {
  LookupNode n;
  simdjson::dom::parser parser;
  // On the chain: its block, its height, the confirmations and the transfer as stored.
  const Block& b = n.blocks[3];
  const P2PTx& onChain = b.P2PTxs.front();
  const std::string id = ComputeID(onChain);
  // The id is asked for in both letter cases, yet the answer must carry the spelling ComputeID
  // gives.
  for (const std::string& asked : {id, upper(id)}) {
    auto r = n.get("/tx/" + asked);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    // The parsed document lives in the parser and is invalidated by its next parse, so values are
    // read before the next request is parsed.
    auto o = parser.parse(r.body).value();
    EXPECT_EQ(std::string(o["txId"].get_string().value()), id);
    EXPECT_EQ(std::string(o["state"].get_string().value()), "confirmed");
    EXPECT_EQ(o["height"].get_int64().value(), 3);
    EXPECT_EQ(std::string(o["blockHash"].get_string().value()), b.Hash);
    EXPECT_EQ(o["confirmations"].get_int64().value(), 3);  // heights 3, 4 and 5
    P2PTx tx = json::decodeFirst<P2PTx>(std::string(simdjson::to_string(o["tx"].value()))).value();
    EXPECT_EQ(ComputeID(tx), id);
    EXPECT_EQ(tx.SignatureBase64, onChain.SignatureBase64);
  }

  // Waiting in the mempool.
  P2PTx waiting = makeSignedTx(testKey(40), testKey(41).prefixed(), "5", 0.001, 1800000001, "lookup-1");
  ASSERT_TRUE(n.node->AddAndGossipTx("", waiting).ok());
  const std::string wid = ComputeID(waiting);
  auto m = n.get("/tx/" + wid);
  ASSERT_EQ(m.status, 200) << m.body;
  auto mo = parser.parse(m.body).value();
  EXPECT_EQ(std::string(mo["state"].get_string().value()), "mempool");
  EXPECT_TRUE(mo["height"].error());  // no block yet
  EXPECT_EQ(std::string(mo["tx"]["nonce"].get_string().value()), "lookup-1");

  // Nowhere, or not an id.
  struct Case {
    std::string id;
    int status;
  } cases[] = {{std::string(64, 'e'), 404}, {std::string(63, 'e'), 400}, {std::string(63, 'e') + "x", 400},
               {std::string(65, 'e'), 400}, {"..%2Fblocks", 400}};
  // Only a well-formed id of 64 hex digits earns a 404. A wrong length, a non-hex letter or an
  // encoded slash is a 400, so "..%2Fblocks" must not reach the blocks route.
  for (const auto& c : cases) {
    auto r = n.get("/tx/" + c.id);
    EXPECT_EQ(r.status, c.status) << c.id << ": " << r.body;
    auto o = parser.parse(r.body).value();
    EXPECT_FALSE(o["ok"].get_bool().value());
    EXPECT_FALSE(std::string(o["error"].get_string().value()).empty());
  }
  // The plain route keeps its own answer.
  EXPECT_EQ(n.get("/tx").status, 405);
  EXPECT_EQ(n.get("/tx/").status, 404);
}

TEST(BridgeLookup, ABlockByItsHashOrItsHeight) {
  LookupNode n;
  simdjson::dom::parser parser;
  for (const Block& b : n.blocks) {
    for (const std::string& key : {b.Hash, upper(b.Hash), std::to_string(b.Height)}) {
      SCOPED_TRACE(key);
      auto r = n.get("/block/" + key);
      ASSERT_EQ(r.status, 200) << r.body;
      auto o = parser.parse(r.body).value();
      EXPECT_EQ(o["height"].get_int64().value(), b.Height);
      // The block itself counts: with the head at height 5, block 0 has 6 confirmations and block
      // 5 has 1.
      EXPECT_EQ(o["confirmations"].get_int64().value(), 6 - b.Height);
      // The block as "/blocks" serves it, byte for byte.
      const std::string want = json::encode(n.chain->getBlocks(b.Height, 1).front()).value();
      // Searched for in the raw text, because parsing would hide a change in field order or number
      // format.
      EXPECT_NE(r.body.find("\"block\":" + want + ","), std::string::npos) << r.body;
    }
  }
  struct Case {
    std::string key;
    int status;
  } cases[] = {{"6", 404}, {"99999999999999999999999", 404}, {std::string(64, '0'), 404},
               {"-1", 400}, {"+1", 400}, {"1.0", 400}, {std::string(63, 'a'), 400}, {"abc", 400}};
  // Height 6 is one past the head, and the row of nines overflows 64 bits but is still just a
  // height not found. Sixty-four zeros must be read as a hash: as a height they would find block
  // 0.
  for (const auto& c : cases) {
    auto r = n.get("/block/" + c.key);
    EXPECT_EQ(r.status, c.status) << c.key << ": " << r.body;
    EXPECT_FALSE(parser.parse(r.body).value()["ok"].get_bool().value());
  }
  // POST "/block" is still the way in for a block.
  EXPECT_EQ(n.get("/block").status, 405);
}

}  // namespace
}  // namespace kiv::test

#include "bridge/history.hpp"

namespace kiv::test {
namespace {

TEST(FigureHistory, KeepsTheLastSamplesOldestFirstInColumns) {
  bridge::FigureHistory h(3);
  EXPECT_EQ(h.json(10), "{\"everySeconds\":10,\"hashrate\":[],\"height\":[],\"mempool\":[],\"ok\":true,\"peers\":[],\"t\":[]}\n");
  // Five samples go into room for three, so 1 and 2 fall out. Sample 3 has time 4500 ms, shown as
  // 4.500, and peers 3 % 2 = 1; the hashrate of -1 in sample 4 comes out as null.
  for (int i = 1; i <= 5; ++i) h.add({i * 1500, i, i % 2, 10 * i, i == 4 ? -1 : 1000.0 * i});
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(h.json(0.5), "{\"everySeconds\":0.5,\"hashrate\":[3000,null,5000],\"height\":[3,4,5],\"mempool\":[30,40,50],"
                         "\"ok\":true,\"peers\":[1,0,1],\"t\":[4.500,6.000,7.500]}\n");
}

}  // namespace
}  // namespace kiv::test
