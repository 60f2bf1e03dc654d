// The bridge API against a real node with a real chain: every route and its edge cases.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "core/json_read.hpp"
#include "core/record.hpp"
#include "ledger/ledger.hpp"
#include "bridge/bridge.hpp"
#include "p2p/p2p.hpp"
#include "support/raw_client.hpp"
#include "support/signing.hpp"
#include "support/tempdir.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// The lowest fee in dravo, given to both the store and the node; the refusal of the cheap transfer
// below prints it as 0.000100000.
constexpr double kMinFee = 0.0001;

// A chain of 250 blocks (heights 0 to 249), the last 20 carrying one transfer each; built
// once for the whole suite.
const std::vector<Block>& sharedChain() {
  static const std::vector<Block> chain = [] {
    // Heights 0 to 229 come from here and 230 to 249 from the next line, so blocks 240 and 248,
    // which tests below pick, each carry a transfer.
    auto c = makeChain(230);
    extendChain(c, 20, 1);
    return c;
  }();
  return chain;
}

// A running node with its own data directory, chain store and bridge API on a loopback port. The
// constructor returns once the API accepts connections and throws on failure, since gtest's ASSERT
// macros cannot be used in a constructor. The directory is declared first, so it is destroyed
// last, after the store that uses it.
struct Node {
  TempDir dir;
  std::unique_ptr<ChainStore> chain;
  std::unique_ptr<P2PNode> node;
  std::unique_ptr<BridgeAPI> api;
  Context ctx = Context().withCancel();
  unsigned short port = 0;

  explicit Node(const std::vector<Block>& blocks, P2PConfig cfg = {}) {
    // The file has to be in place before the store opens the directory. Without blocks none is
    // written, and the node starts on an empty chain.
    if (!blocks.empty()) writeChainFile(dir / "chain.jsonl", blocks);
    auto cs = openChainStore(dir.str(), "", 6, kMinFee);
    if (!cs) throw std::runtime_error(cs.error().message());
    chain = std::move(cs.value());
    port = freePort();
    cfg.DataDir = dir.str();
    cfg.MinFeeDravo = kMinFee;
    // A depth the test chose is kept, such as the 9 in the status test; zero becomes the 6 that
    // the store was opened with.
    if (cfg.FinalityDepth == 0) cfg.FinalityDepth = 6;
    auto n = newP2PNode(*chain, cfg);
    if (!n) throw std::runtime_error(n.error().message());
    node = std::move(n.value());
    if (auto err = node->Start(ctx); !err.ok()) throw std::runtime_error(err.error().message());
    api = startBridgeAPI(*node, "127.0.0.1:" + std::to_string(port), ctx);
    // The API may begin to accept a little after the call above returns. RawConn throws while
    // nothing answers, so this tries up to 200 times, 10 ms apart, before giving up after about
    // two seconds.
    for (int i = 0; i < 200; ++i) {
      try {
        RawConn probe(port);
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(10ms);
      }
    }
    throw std::runtime_error("bridge API did not come up");
  }
  ~Node() {
    // The order matters: the context is cancelled first, the API goes before the node it was
    // started on, and the node before the chain store, which is destroyed with the members
    // afterwards.
    ctx.cancel();
    api.reset();
    node->Stop();
    node.reset();
  }

  // Each request gets a connection of its own, so one test step cannot disturb the next. The
  // reader is told when the method is HEAD, because no body follows then whatever the headers say.
  RawResponse get(const std::string& target, const std::string& method = "GET", const std::string& body = "") {
    RawConn c(port);
    if (!c.send(requestText(method, target, body))) throw std::runtime_error("send failed");
    auto r = c.read(std::chrono::seconds(10), method == "HEAD");
    if (!r) throw std::runtime_error("no answer to " + method + " " + target);
    return *r;
  }
  RawResponse post(const std::string& target, const std::string& body) { return get(target, "POST", body); }
};

// Parses an answer body (one JSON object and a line feed); keys in their wire order.
struct Parsed {
  // The parser owns the memory that root and the elements taken from it point into, so they are
  // valid only as long as this object lives.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  std::vector<std::string> keys;
  explicit Parsed(const std::string& body) {
    if (body.empty() || body.back() != '\n') throw std::runtime_error("answer does not end in a line feed: " + body);
    // The line feed checked above is left out of the parse. The parsed strings are kept in the
    // parser, so body may be a temporary. A parse error makes value() throw, which fails the test.
    root = parser.parse(body.data(), body.size() - 1).value();
    simdjson::dom::object obj = root.get_object().value();
    for (auto kv : obj) keys.emplace_back(kv.key);
  }
  // A missing key throws here instead of giving a default, so a test cannot pass on an absent
  // field.
  simdjson::dom::element operator[](const char* k) const { return root[k].value(); }
};

std::string encodeTx(const P2PTx& tx) { return json::encode(tx).value(); }

// Signed by test key `key` and addressed to test key `key + 1`. Three arguments depend on n: for n
// = 1 they are "1", 1800000001 and "bridge-1". Transfers of one key thus differ as long as n does.
P2PTx transfer(uint32_t key, int n, double fee = 0.001) {
  return makeSignedTx(testKey(key), testKey(key + 1).prefixed(), std::to_string(n), fee, 1800000000 + n,
                      "bridge-" + std::to_string(n));
}

TEST(BridgeStatus, HasExactlyItsKeysInByteOrder) {
  const auto& blocks = sharedChain();
  P2PConfig cfg;
  // Set although the node does not listen: the answer must repeat this address while listenAddr
  // stays empty.
  cfg.AdvertiseAddr = "203.0.113.9:3090";
  cfg.FinalityDepth = 9;
  Node n(blocks, cfg);
  for (const char* method : {"GET", "POST", "HEAD"}) {
    auto r = n.get("/status", method);
    ASSERT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.header("content-type"), "application/json") << method;
    // HEAD has the status and headers of the other methods but no body, so there is nothing to
    // parse.
    if (std::string(method) == "HEAD") {
      EXPECT_TRUE(r.body.empty());
      continue;
    }
    Parsed p(r.body);
    // Comparing vectors checks the order too, so a missing, added or moved key fails. Byte order
    // puts capitals before small letters: "banCount" comes before "bans" because 'C' sorts before
    // 's'.
    const std::vector<std::string> want = {
        "advertiseAddr", "banCount",      "bans",   "chainVerified", "cumWork",     "finalityDepth", "headHash",
        "height",        "listenAddr",    "mempoolCount", "ok",      "p2pProto",    "peerCount",     "peerId",
        "peers",         "pqSigAlg",      "rejectedBlocks", "rejectedTxs", "tlsCurve", "verifiedTxs", "version"};
    EXPECT_EQ(p.keys, want);
    EXPECT_EQ(p["ok"].get_bool().value(), true);
    EXPECT_EQ(std::string(p["peerId"].get_string().value()), n.node->peerID());
    EXPECT_EQ(std::string(p["version"].get_string().value()), "1.3.0");
    EXPECT_EQ(std::string(p["p2pProto"].get_string().value()), "kiv-p2p/1.2");
    EXPECT_EQ(std::string(p["tlsCurve"].get_string().value()), "X25519MLKEM768");
    EXPECT_EQ(std::string(p["pqSigAlg"].get_string().value()), "ML-DSA-65");
    EXPECT_EQ(std::string(p["listenAddr"].get_string().value()), "");  // the node does not listen
    EXPECT_EQ(std::string(p["advertiseAddr"].get_string().value()), "203.0.113.9:3090");
    EXPECT_EQ(p["height"].get_int64().value(), 249);
    EXPECT_EQ(std::string(p["headHash"].get_string().value()), blocks.back().Hash);
    // Compared exactly, so the number must be written with enough digits to read back as the same
    // double.
    EXPECT_EQ(p["cumWork"].get_double().value(), n.chain->totalWork());
    EXPECT_EQ(p["chainVerified"].get_bool().value(), true);
    EXPECT_EQ(p["finalityDepth"].get_int64().value(), 9);
    EXPECT_EQ(p["peerCount"].get_int64().value(), 0);
    EXPECT_EQ(p["banCount"].get_int64().value(), 0);
    EXPECT_EQ(p["mempoolCount"].get_int64().value(), 0);
    EXPECT_EQ(p["verifiedTxs"].get_int64().value(), 0);
    EXPECT_EQ(p["rejectedTxs"].get_int64().value(), 0);
    EXPECT_EQ(p["rejectedBlocks"].get_int64().value(), 0);
    // Empty tables are empty arrays, not null.
    EXPECT_NE(r.body.find("\"peers\":[]"), std::string::npos);
    EXPECT_NE(r.body.find("\"bans\":[]"), std::string::npos);
  }
}

TEST(BridgeStatus, EmptyChain) {
  Node n({});
  Parsed st(n.get("/status").body);
  // The genesis block has height 0, so an empty chain needs -1 to be told apart from a chain of
  // one block.
  EXPECT_EQ(st["height"].get_int64().value(), -1);
  EXPECT_EQ(std::string(st["headHash"].get_string().value()), "");
  EXPECT_EQ(st["cumWork"].get_double().value(), 0);
  EXPECT_EQ(st["chainVerified"].get_bool().value(), false);
  auto b = n.get("/blocks");
  EXPECT_EQ(b.status, 200);
  // "blocks" is null when there is nothing to list, unlike the empty arrays for peers and bans in
  // the status.
  EXPECT_EQ(b.body, "{\"blocks\":null,\"height\":-1,\"ok\":true}\n");
}

TEST(BridgeBlocks, QueryTable) {
  const auto& blocks = sharedChain();  // 250 blocks
  Node n(blocks);
  struct Case {
    // Appended to the path as it stands, so escapes, plus signs and semicolons reach the server
    // just as written.
    std::string query;
    int64_t first;  // -1: "blocks" is null
    // Not looked at when first is -1.
    size_t count;
  } cases[] = {
      {"", 0, 100},
      {"?limit=0", 0, 100},
      {"?limit=-5", 0, 100},
      {"?limit=200", 0, 200},
      {"?limit=201", 0, 100},
      {"?limit=500", 0, 100},
      {"?limit=1", 0, 1},
      {"?from=-3", 0, 100},
      {"?from=abc", 0, 100},
      {"?from=240", 240, 10},
      {"?from=249&limit=5", 249, 1},
      {"?from=250", -1, 0},  // the block count
      {"?from=9223372036854775807", -1, 0},
      {"?from=99999999999999999999", 0, 100},  // out of range: not a number
      {"?from=%2B7&limit=3", 7, 3},            // an explicit plus sign
      {"?from=+7&limit=3", 0, 3},              // '+' in a query is a space
      {"?from=-0&limit=-0", 0, 100},
      {"?from=7&from=9&limit=2", 7, 2},  // the first value counts
      {"?from=%37&limit=2", 7, 2},
      {"?from=7;x&limit=2", 0, 2},   // a pair with ';' is skipped
      {"?from=%zz&limit=2", 0, 2},   // as is one with a bad escape
      {"?from=7.0&limit=1e2", 0, 100},
      {"?from=0x10&limit=2", 0, 2},
      {"?from=%207&limit=2", 0, 2},  // a space before the digits
      {"?limit=2&from=12", 12, 2},
      {"?FROM=12&limit=2", 0, 2},  // names are case-sensitive
  };
  // The rules behind the table: from falls back to 0 and limit to 100 when the value is not a
  // whole decimal number that fits in 64 bits. A limit outside 1 to 200 also becomes 100 and is
  // not cut to the nearest bound, so 201 yields 100 blocks, not 200. The head ends a page early:
  // from=240 gives the ten blocks 240 to 249.
  for (const auto& c : cases) {
    auto r = n.get("/blocks" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.header("content-type"), "application/json");
    Parsed p(r.body);
    EXPECT_EQ(p.keys, (std::vector<std::string>{"blocks", "height", "ok"})) << c.query;
    // This is the height of the chain's head, not of the page, so it stays 249 even when from lies
    // past the end.
    EXPECT_EQ(p["height"].get_int64().value(), 249) << c.query;
    if (c.first < 0) {
      EXPECT_TRUE(p["blocks"].is_null()) << c.query;
      continue;
    }
    auto arr = p["blocks"].get_array().value();
    ASSERT_EQ(arr.size(), c.count) << c.query;
    // Counting up from the first expected height catches a wrong start, a gap and a wrong order
    // alike.
    int64_t h = c.first;
    for (auto b : arr) EXPECT_EQ(b["height"].get_int64().value(), h++) << c.query;
  }
  // The blocks are the stored records in their own JSON form, transfers included.
  auto r = n.get("/blocks?from=248");
  // Compared as text, so key order and number format must match the encoder's as well. Without a
  // limit the page runs to the head, here two blocks.
  EXPECT_EQ(r.body, "{\"blocks\":[" + json::encode(blocks[248]).value() + "," + json::encode(blocks[249]).value() +
                        "],\"height\":249,\"ok\":true}\n");
}

// Pages the way a client has to: the next from is the height after the last block received, not
// from plus limit, because the byte cap can end an answer before the limit does.
TEST(BridgeBlocks, ALargePageStopsAtTheByteCapAndPagingByWhatCameCoversTheChain) {
  // About 1.4 MB of blocks: 49 blocks of four signed transfers after the genesis block.
  const auto blocks = makeChain(50, 4);
  Node n(blocks);
  constexpr size_t kCap = 1 << 20;
  size_t largest = 0;
  // The largest encoded block sets how far an answer may exceed the cap.
  for (const auto& b : blocks) largest = std::max(largest, json::encode(b).value().size());
  int64_t from = 0;
  int answers = 0;
  while (from < static_cast<int64_t>(blocks.size())) {
    auto r = n.get("/blocks?limit=200&from=" + std::to_string(from));
    ASSERT_EQ(r.status, 200);
    ++answers;
    // The block that crosses the cap may still be sent whole, so the bound is 1048576 bytes plus
    // one block of the largest size.
    EXPECT_LE(r.body.size(), kCap + largest) << "from " << from;
    Parsed p(r.body);
    auto arr = p["blocks"].get_array().value();
    // An answer without blocks would leave from where it is and the loop would never end, so this
    // has to stop the test.
    ASSERT_GT(arr.size(), 0u) << "from " << from;
    // The increment both checks the heights and moves from on to the start of the next request.
    for (auto b : arr) EXPECT_EQ(b["height"].get_int64().value(), from++);
  }
  EXPECT_GE(answers, 2);  // the whole chain does not fit under the cap
  EXPECT_EQ(from, 50);
}

TEST(BridgeMempool, EmptyArrayAndAtMost200) {
  Node n(sharedChain());
  auto r = n.get("/mempool");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, "{\"ok\":true,\"txs\":[]}\n");

  std::set<std::string> ids;
  // Keys 30 to 33 take turns as signers and i makes each transfer distinct, so ids ends up with
  // 300 entries, 100 more than an answer may list.
  for (int i = 0; i < 300; ++i) {
    P2PTx tx = transfer(30 + i % 4, i);
    ids.insert(tx.TxID);
    // Handed to the node directly, which spares 300 HTTP posts; the route under test is the one
    // that reads.
    ASSERT_TRUE(n.node->AddAndGossipTx("", tx).ok());
  }
  Parsed p(n.get("/mempool").body);
  auto txs = p["txs"].get_array().value();
  EXPECT_EQ(txs.size(), 200u);
  std::set<std::string> seen;
  for (auto t : txs) {
    std::string id(t["txId"].get_string().value());
    EXPECT_TRUE(ids.count(id)) << id;
    seen.insert(id);
  }
  // The array size alone would not notice one transfer listed twice; 200 distinct ids do.
  EXPECT_EQ(seen.size(), 200u);
  // The cap applies to the listing only: the status still counts the whole pool.
  EXPECT_EQ(Parsed(n.get("/status").body)["mempoolCount"].get_int64().value(), 300);
}

TEST(BridgeTx, AcceptsATransferAndAnswersWithItsId) {
  Node n(sharedChain());
  P2PTx tx = transfer(40, 1);
  auto r = n.post("/tx", encodeTx(tx));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, "{\"ok\":true,\"txId\":\"" + tx.TxID + "\"}\n");
  // The same transfer again: the same answer, nothing counted twice.
  auto again = n.post("/tx", encodeTx(tx));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, r.body);
  Parsed st(n.get("/status").body);
  EXPECT_EQ(st["mempoolCount"].get_int64().value(), 1);
  EXPECT_EQ(st["verifiedTxs"].get_int64().value(), 1);
  // The transfer in its own JSON form.
  EXPECT_EQ(n.get("/mempool").body, "{\"ok\":true,\"txs\":[" + encodeTx(tx) + "]}\n");

  // An empty id is computed; only the first JSON value of the body is read.
  P2PTx unnamed = transfer(40, 2);
  // Kept before the field is cleared, so the id the server computes can be compared with the one
  // the transfer was made with.
  std::string id = unnamed.TxID;
  unnamed.TxID.clear();
  // The tail is not valid JSON, so a route that decoded the whole body would refuse this request.
  r = n.post("/tx", encodeTx(unnamed) + " {not json at all");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true,\"txId\":\"" + id + "\"}\n");
  // Zero sets no limit, so both transfers come back.
  EXPECT_EQ(n.node->SnapshotMempool(0).size(), 2u);
}

TEST(BridgeTx, RefusalsCarryTheMessageAndChangeNothing) {
  Node n(sharedChain());
  P2PTx good = transfer(41, 1);
  P2PTx wrongId = good;
  // Only the id is wrong and the signature stays valid, so the refusal must come from comparing
  // the ids.
  wrongId.TxID = std::string(64, 'a');
  // A tenth of the minimum fee, with a good signature and id.
  P2PTx cheap = transfer(41, 2, 0.00001);
  P2PTx forged = transfer(41, 3);
  // Changed after signing, so the signature no longer covers the content. Clearing the id has it
  // computed afresh; with the old one left in, the request could be refused for its id before the
  // signature mattered.
  forged.Amount = "999";
  forged.TxID.clear();
  struct Case {
    std::string body;
    std::string error;  // empty: the decoder's own message for that body
  } cases[] = {
      {encodeTx(wrongId), "txId mismatch: expected " + good.TxID + ", got " + wrongId.TxID},
      {encodeTx(cheap), "fee 0.000010000 below minimum 0.000100000 dravo (0.1 mg gold floor)"},
      {encodeTx(forged), "invalid ML-DSA-65 signature"},
      {"", ""},
      {"{\"txId\": ", ""},
      {"[1,2]", ""},
      {"{\"timestamp\": \"soon\"}", ""},
  };
  for (const auto& c : cases) {
    auto r = n.post("/tx", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    // No Content-Type of the route's own: the server's default.
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    std::string want = c.error;
    if (want.empty()) {
      // The same decoder run on the same body supplies the expected text, so its wording is not
      // pinned here. The assertion below makes sure the body really does not decode.
      auto dec = json::decodeFirst<P2PTx>(c.body);
      ASSERT_FALSE(dec) << c.body;
      want = dec.error().message();
    }
    // The encoder sorts the keys, so "error" comes before "ok" in the answer although it is set
    // second.
    json::SortedObject o;
    o.set("ok", false).set("error", want);
    EXPECT_EQ(r.body, o.encode() + "\n") << c.body;
  }
  Parsed st(n.get("/status").body);
  // Looked at once after all the cases: a refused transfer that still got in or was counted would
  // show here.
  EXPECT_EQ(st["mempoolCount"].get_int64().value(), 0);
  EXPECT_EQ(st["verifiedTxs"].get_int64().value(), 0);
  EXPECT_EQ(st["rejectedTxs"].get_int64().value(), 0);  // counts refusals from peers only
}

TEST(BridgeTx, OnlyTheFirst16384BytesAreRead) {
  Node n(sharedChain());
  // A payload that is not a signed message leaves the transfer valid; it pads the record.
  auto padded = [](int n, size_t total) {
    P2PTx tx = transfer(42, n);
    tx.Payload = "p";
    // The base already holds a payload of one byte, hence the + 1 below. For a total of 16384 the
    // payload becomes 16384 - base + 1 bytes long, and the letter p needs no escaping, so the
    // record comes out at exactly 16384.
    size_t base = encodeTx(tx).size();
    tx.Payload = std::string(total - base + 1, 'p');
    return tx;
  };
  // One record right at the limit, one a single byte past it and one far past it.
  P2PTx fits = padded(1, 16384), over = padded(2, 16385), big = padded(3, 20000);
  ASSERT_EQ(encodeTx(fits).size(), 16384u);
  ASSERT_EQ(encodeTx(big).size(), 20000u);
  auto r = n.post("/tx", encodeTx(fits));
  EXPECT_EQ(r.status, 200) << r.body;
  for (const P2PTx* tx : {&over, &big}) {
    std::string body = encodeTx(*tx);
    r = n.post("/tx", body);
    EXPECT_EQ(r.status, 400);
    // What the server is left with after its cut. For the record of 16385 bytes only the closing
    // brace is gone, which is enough to make it invalid.
    auto dec = json::decodeFirst<P2PTx>(std::string_view(body).substr(0, 16384));
    ASSERT_FALSE(dec);
    // Spelled out by hand, so this also fixes the layout of the answer without relying on the
    // sorting encoder; appendString adds the quotes and escapes.
    EXPECT_EQ(r.body, "{\"error\":" + [&] {
      std::string s;
      json::appendString(s, dec.error().message());
      return s;
    }() + ",\"ok\":false}\n");
  }
  // Only the record that fits got in.
  EXPECT_EQ(n.node->MempoolCount(), 1);
}

TEST(BridgeRoutes, MethodsAndUnknownPaths) {
  Node n(sharedChain());
  for (const char* path : {"/tx", "/block"}) {
    // These two routes take POST alone. The refusal is 405 and not 404, so a caller can tell a
    // wrong method from a wrong path.
    for (const char* method : {"GET", "PUT", "DELETE"}) {
      auto r = n.get(path, method);
      EXPECT_EQ(r.status, 405) << method << " " << path;
      EXPECT_EQ(r.body, "POST required\n");
      // rfind from position 0 tests for a prefix, so a charset after the type does not matter.
      EXPECT_EQ(r.header("content-type").rfind("text/plain", 0), 0u);
    }
  }
  // Paths match exactly: a trailing slash, another letter case or a further segment makes each of
  // these unknown.
  for (const char* path : {"/index.html", "/status/", "/Status", "/tx/", "/blocks/1", "/peers", "/metrics/"}) {
    auto r = n.get(path);
    EXPECT_EQ(r.status, 404) << path;
  }
  // "/" is the live page and "/metrics" the figures, for any method like the other reads.
  auto page = n.get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body.rfind("<!DOCTYPE html>", 0), 0u);
  auto metrics = n.get("/metrics", "PUT");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // Any method reads the status, the blocks and the mempool.
  EXPECT_EQ(n.get("/blocks?limit=1", "DELETE").status, 200);
  EXPECT_EQ(n.get("/mempool", "PUT").status, 200);
}

TEST(BridgeBlock, AppendsRemovesItsTransfersAndAnswers) {
  auto blocks = sharedChain();
  Node n(blocks);
  P2PTx a = transfer(43, 1), b = transfer(43, 2), c = transfer(43, 3);
  for (const auto* tx : {&a, &b, &c}) ASSERT_TRUE(n.node->AddAndGossipTx("", *tx).ok());
  // The block takes a and b but not c, so the pool must end up with c alone; clearing it
  // completely would be wrong.
  Block next = makeBlock(&blocks.back(), {a, b});
  auto r = n.post("/block", json::encode(next).value());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, "{\"hash\":\"" + next.Hash + "\",\"height\":250,\"ok\":true}\n");
  EXPECT_EQ(n.chain->height(), 250);
  auto left = n.node->SnapshotMempool(0);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].TxID, c.TxID);

  // A block the chain already holds: answered like a new one, its transfers leave.
  P2PTx carried = blocks[240].P2PTxs.at(0);
  ASSERT_TRUE(n.node->AddAndGossipTx("", carried).ok());
  // The pool takes a transfer that a stored block already carries, so it now holds c and this one.
  ASSERT_EQ(n.node->MempoolCount(), 2);
  r = n.post("/block", json::encode(blocks[240]).value());
  ASSERT_EQ(r.status, 200) << r.body;
  // The height is that of the block handed in, not of the head at 250.
  EXPECT_EQ(r.body, "{\"hash\":\"" + blocks[240].Hash + "\",\"height\":240,\"ok\":true}\n");
  EXPECT_EQ(n.node->MempoolCount(), 1);
  EXPECT_EQ(n.chain->height(), 250);
}

TEST(BridgeBlock, RefusalsCarryTheMessageAndChangeNothing) {
  auto blocks = sharedChain();
  Node n(blocks);
  P2PTx waiting = transfer(44, 1);
  ASSERT_TRUE(n.node->AddAndGossipTx("", waiting).ok());
  // Keeps heights 0 to 245, so the block added next is a rival at 246. That is above the finalized
  // height 249 - 6 = 243, so the refusal is about the fork and not about finality.
  std::vector<Block> fork(blocks.begin(), blocks.begin() + 246);
  extendChain(fork, 1, 0, 2, "kiv-fork-miner");  // a different block at 246
  // The same at height 200, which is below 243, so here the finality rule answers.
  Block deep = [&] {
    std::vector<Block> f(blocks.begin(), blocks.begin() + 200);
    extendChain(f, 1, 0, 2, "kiv-fork-miner");
    return f.back();
  }();
  Block gap = makeBlock(&blocks.back());
  gap.Height = 251;
  gap.PrevHash = std::string(64, '1');
  // Mined after the height and parent were changed, so that its hash fits the new content and the
  // height is what gets refused.
  mine(gap);
  // Carries the waiting transfer on purpose: if a refused block still took its transfers out of
  // the pool, the count at the end would be 0 and not 1.
  Block badHash = makeBlock(&blocks.back(), {waiting});
  badHash.Hash = std::string(64, '0');
  Block badTx = makeBlock(&blocks.back());
  {
    P2PTx t = waiting;
    // Changed after signing but before the block is built around it, so the block's own hash holds
    // and only the signature inside fails.
    t.Amount = "77";
    badTx = makeBlock(&blocks.back(), {t});
  }
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {json::encode(fork.back()).value(), "fork block #246 does not extend head #249"},
      {json::encode(deep).value(), "finality violation: block #200 rejected (finalized height is #243, depth=6)"},
      {json::encode(gap).value(), "height mismatch: expected 250, got 251"},
      {json::encode(badHash).value(), "block hash mismatch at height 250: expected " + computeBlockHash(badHash) +
                                          ", got " + badHash.Hash},
      {json::encode(badTx).value(),
       "block #250 tx[0] ML-DSA-65 verification failed: invalid ML-DSA-65 signature"},
      {"", ""},
      {"{\"height\": -", ""},
  };
  for (const auto& c : cases) {
    auto r = n.post("/block", c.body);
    // An encoded block is long; its first 80 characters are enough to tell which case failed.
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 80);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    std::string want = c.error;
    if (want.empty()) {
      auto dec = json::decodeFirst<Block>(c.body);
      ASSERT_FALSE(dec);
      want = dec.error().message();
    }
    json::SortedObject o;
    o.set("ok", false).set("error", want);
    EXPECT_EQ(r.body, o.encode() + "\n") << c.body.substr(0, 80);
  }
  EXPECT_EQ(n.chain->height(), 249);
  EXPECT_EQ(n.node->MempoolCount(), 1);
  // Blocks refused through the API do not add to this count, just as refused transfers do not add
  // to theirs.
  EXPECT_EQ(n.node->rejectedBlks(), 0);
}

TEST(BridgeServer, KeepAlivePipeliningAndOverLimitBodies) {
  Node n(sharedChain());
  RawConn c(n.port);
  // Pipelined: answered in order on one connection.
  ASSERT_TRUE(c.send(requestText("GET", "/status") + requestText("GET", "/blocks?from=5&limit=1") +
                     requestText("POST", "/tx", "{}") + requestText("GET", "/mempool")));
  // Each declarator is initialised before the next one, so the four reads happen in the order of
  // the requests. The mempool answer after the refused POST also shows that a 400 leaves the
  // connection usable.
  auto s = c.read(), b = c.read(), t = c.read(), m = c.read();
  ASSERT_TRUE(s && b && t && m);
  // The status answer has 21 keys, which identifies it as the first of the four.
  EXPECT_EQ(Parsed(s->body).keys.size(), 21u);
  EXPECT_EQ(Parsed(b->body)["blocks"].get_array().value().at(0).value()["height"].get_int64().value(), 5);
  EXPECT_EQ(t->status, 400);
  EXPECT_EQ(m->body, "{\"ok\":true,\"txs\":[]}\n");

  // A body far over the limit gets its 400, then a clean close rather than a reset.
  RawConn big(n.port);
  // 3145728 blanks, well past the 2097152 bytes that the expected message below is based on.
  // Blanks hold no JSON value, so the decoder has to fail.
  std::string body(3 << 20, ' ');
  ASSERT_TRUE(big.send("POST /block HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n"));
  // Sent from a second thread because the server may answer before it has taken the whole body; a
  // blocking send here could then keep the answer from being read.
  std::thread writer([&] { big.send(body); });
  auto r = big.read();
  // Joined before the first assertion: ASSERT returns from the test, and destroying a thread that
  // is still joinable ends the process.
  writer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  auto want = json::decodeFirst<Block>(std::string_view(body).substr(0, 2097152));
  ASSERT_FALSE(want);
  EXPECT_NE(r->body.find(want.error().message()), std::string::npos) << r->body;
  EXPECT_EQ(big.waitEnd(5s), RawConn::End::Eof);
}

TEST(BridgeServer, StopsWithTheNodeContext) {
  auto n = std::make_unique<Node>(sharedChain());
  RawConn idle(n->port);
  ASSERT_TRUE(idle.send(requestText("GET", "/status")));
  // One complete answer first, so the connection is open and idle when the context is cancelled.
  ASSERT_TRUE(idle.read());
  n->ctx.cancel();
  EXPECT_EQ(idle.waitEnd(3s), RawConn::End::Eof);
  bool refused = false;
  // The listener may close a moment after the cancel, so new connections are tried for about two
  // seconds, 100 times 20 ms, until RawConn throws.
  for (int i = 0; i < 100 && !refused; ++i) {
    try {
      RawConn again(n->port);
      std::this_thread::sleep_for(20ms);
    } catch (const std::exception&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
}

TEST(BridgeServer, AFailedListenLeavesTheNodeRunning) {
  Node first(sharedChain());
  // A second node asked to serve on the same address: no API, but the node starts.
  TempDir dir;
  auto cs = openChainStore(dir.str(), "", 6, kMinFee);
  ASSERT_TRUE(cs);
  P2PConfig cfg;
  cfg.DataDir = dir.str();
  auto node = newP2PNode(*cs.value(), cfg);
  ASSERT_TRUE(node);
  Context ctx = Context().withCancel();
  EXPECT_TRUE(node.value()->Start(ctx).ok());
  // The first node still holds this port. The failure is reported through the returned object, not
  // by an exception, which is why api can be used in the checks below.
  auto api = startBridgeAPI(*node.value(), "127.0.0.1:" + std::to_string(first.port), ctx);
  EXPECT_TRUE(api->startError().has_value());
  EXPECT_EQ(api->localAddr(), "");
  // The address still answers for the first node.
  Parsed st(first.get("/status").body);
  // The peer id shows which node answered, which a bare status of 200 would not.
  EXPECT_EQ(std::string(st["peerId"].get_string().value()), first.node->peerID());
  // The same order as in the destructor of Node: cancel, drop the API, then stop the node.
  ctx.cancel();
  api.reset();
  node.value()->Stop();
}

}  // namespace
}  // namespace kiv::test

namespace kiv::test {
namespace {

// Calls pred every 10 ms until it holds or the time is up, so pred must bear being called
// repeatedly. The last call after the deadline catches a condition that came true during the final
// sleep.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TEST(BridgePeers, PeersInFieldOrderAndNoListenAddrWhenNoneWasAnnounced) {
  const auto& blocks = sharedChain();
  P2PConfig pub;
  pub.Public = true;
  // Port 0 lets the system choose a free one; the real address is asked from the node once it
  // runs.
  pub.ListenAddr = "127.0.0.1:0";
  Node a(blocks, pub);
  P2PConfig dialer;  // does not listen and announces no address
  // Node a must already be listening at this point, since its actual port is known only then.
  dialer.Bootstrap = {a.node->ListenAddrString()};
  Node b(blocks, dialer);
  // Each side counts the connection for itself and perhaps not at the same moment, so both are
  // waited for.
  ASSERT_TRUE(waitFor([&] { return a.node->PeerCount() == 1 && b.node->PeerCount() == 1; }));

  auto ra = a.get("/status");
  Parsed sa(ra.body);
  EXPECT_EQ(std::string(sa["listenAddr"].get_string().value()), a.node->ListenAddrString());
  // With no address configured to advertise, the listening address is given instead.
  EXPECT_EQ(std::string(sa["advertiseAddr"].get_string().value()), a.node->ListenAddrString());
  EXPECT_EQ(sa["peerCount"].get_int64().value(), 1);
  auto peersA = sa["peers"].get_array().value();
  ASSERT_EQ(peersA.size(), 1u);
  simdjson::dom::object pa = peersA.at(0).value().get_object().value();
  std::vector<std::string> keys;
  for (auto kv : pa) keys.emplace_back(kv.key);
  // Peer entries keep their field order and are not sorted like the top level. listenAddr is left
  // out entirely, not sent empty, as the dialler announced none.
  EXPECT_EQ(keys, (std::vector<std::string>{"peerId", "remoteAddr", "inbound", "height", "headHash", "cumWork",
                                            "tlsCurve", "connectedAt"}));
  EXPECT_EQ(std::string(pa["peerId"].get_string().value()), b.node->peerID());
  EXPECT_EQ(pa["inbound"].get_bool().value(), true);
  EXPECT_EQ(std::string(pa["tlsCurve"].get_string().value()), "X25519MLKEM768");
  EXPECT_EQ(pa["height"].get_int64().value(), 249);
  EXPECT_EQ(std::string(pa["headHash"].get_string().value()), blocks.back().Hash);
  std::string at(pa["connectedAt"].get_string().value());
  EXPECT_EQ(at.size(), 20u) << at;  // 2026-01-02T03:04:05Z
  EXPECT_EQ(at.back(), 'Z');

  // The dialling side lists the listener with the address it announced.
  Parsed sb(b.get("/status").body);
  EXPECT_EQ(std::string(sb["listenAddr"].get_string().value()), "");
  simdjson::dom::object pb = sb["peers"].get_array().value().at(0).value().get_object().value();
  // The vector is used again, so it must be emptied before the second list of keys goes in.
  keys.clear();
  for (auto kv : pb) keys.emplace_back(kv.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"peerId", "remoteAddr", "listenAddr", "inbound", "height", "headHash",
                                            "cumWork", "tlsCurve", "connectedAt"}));
  EXPECT_EQ(std::string(pb["listenAddr"].get_string().value()), a.node->ListenAddrString());
  // The same connection seen from the side that opened it, hence false here and true in the answer
  // of a.
  EXPECT_EQ(pb["inbound"].get_bool().value(), false);

}

TEST(BridgePeers, TransfersAndBlocksHandedToTheAPIAreRelayed) {
  const auto& blocks = sharedChain();
  P2PConfig pub;
  pub.Public = true;
  pub.ListenAddr = "127.0.0.1:0";
  Node a(blocks, pub);
  P2PConfig dialer;
  dialer.Bootstrap = {a.node->ListenAddrString()};
  Node b(blocks, dialer);
  ASSERT_TRUE(waitFor([&] { return a.node->PeerCount() == 1 && b.node->PeerCount() == 1; }));
  // A transfer handed to one node's API is relayed to the other.
  P2PTx tx = transfer(45, 1);
  ASSERT_EQ(a.post("/tx", encodeTx(tx)).status, 200);
  // Relaying goes on after the POST has been answered, so the other node is polled rather than
  // asked once.
  EXPECT_TRUE(waitFor([&] { return b.get("/mempool").body.find(tx.TxID) != std::string::npos; }));
  // So is a block handed to it, and its transfer leaves the other mempool too.
  Block next = makeBlock(&blocks.back(), {tx});
  ASSERT_EQ(a.post("/block", json::encode(next).value()).status, 200);
  // Height and pool are waited for separately, as the transfer may leave the pool a moment after
  // the chain has grown.
  EXPECT_TRUE(waitFor([&] { return b.chain->height() == 250; }));
  EXPECT_TRUE(waitFor([&] { return b.node->MempoolCount() == 0; }));
}


TEST(BridgeServer, ReadHeaderTimeoutIsFiveSeconds) {
  Node n(sharedChain());
  RawConn slow(n.port);
  ASSERT_TRUE(slow.send("GET /status HTTP/1.1\r\nHost: x\r\n"));  // the head never ends
  auto t0 = std::chrono::steady_clock::now();
  // Together the two waits bracket the limit: still open after 4.5 seconds, then closed within the
  // next 3. The elapsed time checked at the end narrows the upper side to 7 seconds.
  EXPECT_EQ(slow.waitEnd(4500ms), RawConn::End::Timeout);  // still open
  EXPECT_EQ(slow.waitEnd(3000ms), RawConn::End::Eof);      // closed, without an answer
  // Nothing was sent before the close, not even an error status.
  EXPECT_TRUE(slow.pending().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 7s);
}

}  // namespace
}  // namespace kiv::test
