// Putting a block together from its header, the transfers at hand and those its peer sends:
// what completes it, what is asked for, and every bound (places, per peer, bytes, time).
#include "p2p/block_assembly.hpp"

#include <gtest/gtest.h>

#include <map>

#include "ledger/ledger.hpp"
#include "support/signing.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Clock = BlockAssembly::Clock;

// A block of n signed transfers, and its header (the same block without them).
struct Sample {
  Block block;
  Block head;
};
Sample sample(int n, const std::string& miner = "asm") {
  static std::map<std::pair<int, std::string>, Sample> cache;
  auto key = std::make_pair(n, miner);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  std::vector<P2PTx> txs;
  for (int i = 0; i < n; ++i)
    txs.push_back(test::makeSignedTx(test::testKey(1 + i % 4), test::testKey(7).prefixed(), std::to_string(i + 1),
                                     0.001, 1700002000 + i, miner + "-" + std::to_string(i)));
  Sample s;
  s.block = test::makeBlock(&builtinGenesisBlock(), txs, 2, miner);
  s.head = s.block;
  s.head.P2PTxs.clear();
  return cache.emplace(key, s).first->second;
}

// Holds the transfers at the given places of the block.
BlockAssembly::Lookup holding(const Block& b, std::vector<size_t> at) {
  std::map<std::string, P2PTx> held;
  for (size_t i : at) held[b.TxIds[i]] = b.P2PTxs[i];
  return [held](const std::string& id) -> std::optional<P2PTx> {
    auto it = held.find(id);
    if (it == held.end()) return std::nullopt;
    return it->second;
  };
}
const BlockAssembly::Lookup kNothing = [](const std::string&) { return std::nullopt; };

std::vector<P2PTx> txsAt(const Block& b, std::vector<size_t> at) {
  std::vector<P2PTx> out;
  for (size_t i : at) out.push_back(b.P2PTxs[i]);
  return out;
}

TEST(BlockAssembly, TransfersAtHandAndSentCompleteTheBlockInItsOrder) {
  const Sample s = sample(6);
  const auto now = Clock::now();
  {
    BlockAssembly a;
    auto st = a.start(s.head, "p", now, 10s, holding(s.block, {0, 1, 2, 3, 4, 5}));
    ASSERT_EQ(st.outcome, BlockAssembly::Outcome::Complete);
    ASSERT_TRUE(st.block);
    EXPECT_EQ(json::encode(*st.block).value(), json::encode(s.block).value());
    EXPECT_EQ(a.pending(), 0u);
  }
  BlockAssembly a;
  auto st = a.start(s.head, "p", now, 10s, holding(s.block, {1, 4}));
  ASSERT_EQ(st.outcome, BlockAssembly::Outcome::Asked);
  EXPECT_EQ(st.missing, (std::vector<std::string>{s.block.TxIds[0], s.block.TxIds[2], s.block.TxIds[3],
                                                   s.block.TxIds[5]}));
  EXPECT_GT(a.bytes(), 0u);
  // Another peer's transfers for it, and transfers of another block, fill nothing.
  EXPECT_FALSE(a.fill("q", s.block.Hash, txsAt(s.block, {0, 2, 3, 5}), now).known);
  const Sample other = sample(2, "other");
  auto part = a.fill("p", s.block.Hash, txsAt(other.block, {0, 1}), now);
  EXPECT_TRUE(part.known && !part.block && !part.dropped);
  // In any order and over several frames, ids left out as they would be on the wire.
  auto sent = txsAt(s.block, {5, 0});
  for (auto& tx : sent) tx.TxID.clear();
  part = a.fill("p", s.block.Hash, sent, now);
  EXPECT_TRUE(part.known && !part.block);
  auto done = a.fill("p", s.block.Hash, txsAt(s.block, {3, 2, 2}), now);
  ASSERT_TRUE(done.block);
  EXPECT_EQ(json::encode(*done.block).value(), json::encode(s.block).value());
  EXPECT_EQ(a.pending(), 0u);
  EXPECT_EQ(a.bytes(), 0u);
}

TEST(BlockAssembly, PlacesArePerBlockPerPeerAndInAll) {
  const auto now = Clock::now();
  BlockAssembly a(BlockAssembly::Limits{.blocks = 3, .perPeer = 2});
  std::vector<Sample> s;
  for (int i = 0; i < 5; ++i) s.push_back(sample(1, "places-" + std::to_string(i)));
  using O = BlockAssembly::Outcome;
  struct Step {
    size_t block;
    const char* peer;
    O outcome;
  };
  const Step steps[] = {
      {0, "p", O::Asked}, {0, "q", O::Busy},  {1, "p", O::Asked}, {2, "p", O::Full},
      {2, "q", O::Asked}, {3, "r", O::Full},
  };
  for (const auto& st : steps)
    EXPECT_EQ(a.start(s[st.block].head, st.peer, now, 10s, kNothing).outcome, st.outcome)
        << "block " << st.block << " from " << st.peer;
  // A peer that leaves gives its places back.
  a.dropPeer("p");
  EXPECT_EQ(a.pending(), 1u);
  EXPECT_EQ(a.start(s[3].head, "r", now, 10s, kNothing).outcome, O::Asked);
  // More ids than a block holds, or a header that carries transfers, is refused.
  Block tooMany = s[4].head;
  tooMany.TxIds.assign(kMaxBlockTxs + 1, s[4].block.TxIds[0]);
  EXPECT_EQ(a.start(tooMany, "s", now, 10s, kNothing).outcome, O::Refused);
  EXPECT_EQ(a.start(s[4].block, "s", now, 10s, kNothing).outcome, O::Refused);
}

TEST(BlockAssembly, AQuietPeerOrOneWithoutTheBlockLosesItsPlace) {
  const Sample s = sample(3, "quiet");
  const auto now = Clock::now();
  BlockAssembly a;
  ASSERT_EQ(a.start(s.head, "p", now, 5s, kNothing).outcome, BlockAssembly::Outcome::Asked);
  EXPECT_EQ(a.start(s.head, "q", now + 4s, 5s, kNothing).outcome, BlockAssembly::Outcome::Busy);
  // Past its time the place is free: a late answer fills nothing and another peer may take it.
  a.expire(now + 5s);
  EXPECT_EQ(a.pending(), 0u);
  EXPECT_EQ(a.bytes(), 0u);
  EXPECT_FALSE(a.fill("p", s.block.Hash, txsAt(s.block, {0, 1, 2}), now + 5s).known);
  ASSERT_EQ(a.start(s.head, "q", now + 5s, 5s, kNothing).outcome, BlockAssembly::Outcome::Asked);
  // An answer without transfers: the peer does not hold the block.
  auto none = a.fill("q", s.block.Hash, {}, now + 6s);
  EXPECT_TRUE(none.known && none.dropped && !none.block);
  EXPECT_EQ(a.pending(), 0u);
}

TEST(BlockAssembly, TransfersPastTheBytesOfABlockDropIt) {
  // A transfer's id leaves out its payload: padding it costs a peer nothing but our memory.
  const Sample s = sample(2, "bytes");
  const auto now = Clock::now();
  BlockAssembly a(BlockAssembly::Limits{.blockBytes = 64 * 1024});
  ASSERT_EQ(a.start(s.head, "p", now, 10s, kNothing).outcome, BlockAssembly::Outcome::Asked);
  auto padded = txsAt(s.block, {0});
  padded[0].Payload = std::string(80 * 1024, 'x');
  auto got = a.fill("p", s.block.Hash, padded, now);
  EXPECT_TRUE(got.known && got.dropped && !got.block);
  EXPECT_EQ(a.pending(), 0u);
  EXPECT_EQ(a.bytes(), 0u);
  // Nor may the transfers at hand take it past that.
  BlockAssembly small(BlockAssembly::Limits{.blockBytes = 1024});
  EXPECT_EQ(small.start(s.head, "p", now, 10s, holding(s.block, {0})).outcome, BlockAssembly::Outcome::Refused);
}

}  // namespace
}  // namespace kiv
