// The transfers a block this node builds takes: as many as fit one peer frame, however large
// each one is, in their order; the rules' 500 transfers would not fit.
#include <gtest/gtest.h>

#include "core/record.hpp"
#include "ledger/ledger.hpp"
#include "support/signing.hpp"

namespace kiv {
namespace {

// n copies of one signed transfer under distinct ids (the budget reads sizes, not signatures).
std::vector<P2PTx> copies(const P2PTx& t, int n, const std::string& tag) {
  std::vector<P2PTx> out;
  for (int i = 0; i < n; ++i) {
    P2PTx c = t;
    c.TxID = sha3HexStr(tag + std::to_string(i));
    out.push_back(c);
  }
  return out;
}

size_t blockText(const std::vector<P2PTx>& txs) {
  Block prev = test::makeGenesis();
  Block b = test::makeBlock(&prev, txs, 0);
  return json::encode(b)->size();
}

TEST(BlockBudget, ABuiltBlockFitsOneFrame) {
  const P2PTx one = test::makeSignedTx(test::testKey(1), test::testKey(2).prefixed(), "1.5", 0.001, 1700000000, "n1");
  const size_t txText = json::encode(one)->size();
  ASSERT_GT(txText * kMaxBlockTxs, size_t{2097152});  // the rules' largest block needs no budget to exceed a frame

  // Up to the limit when they fit; no more than fit otherwise, and each of those fits.
  EXPECT_EQ(transfersForBlock(copies(one, 100, "a"), 100).size(), 100u);
  EXPECT_EQ(transfersForBlock(copies(one, 100, "a"), 40).size(), 40u);
  const auto full = transfersForBlock(copies(one, kMaxBlockTxs, "b"), kMaxBlockTxs);
  EXPECT_LT(full.size(), size_t(kMaxBlockTxs));
  EXPECT_GT(full.size(), kMaxBuiltBlockBytes / txText - 20);  // the budget is not wasted
  EXPECT_LE(blockText(full), kMaxBuiltBlockBytes);

  // A transfer too large for any block is passed over; those after it still go in, in order.
  P2PTx huge = one;
  huge.Symbol = std::string(kMaxBuiltBlockBytes, 'K');
  huge.TxID = sha3HexStr("huge");
  std::vector<P2PTx> mixed = copies(one, 2, "d");
  mixed.insert(mixed.begin() + 1, huge);
  const auto taken = transfersForBlock(mixed, 10);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].TxID, mixed[0].TxID);
  EXPECT_EQ(taken[1].TxID, mixed[2].TxID);
}

}  // namespace
}  // namespace kiv
