/*
 * Pins the built-in genesis block to one constant hash, recomputed as well as stored, and checks
 * that it verifies as a chain's first block.
 */
#include <gtest/gtest.h>

#include "ledger/ledger.hpp"

namespace kiv {
namespace {

TEST(Genesis, ConstantIsTheComputedHash) {
  Block g = builtinGenesisBlock();
  EXPECT_EQ(computeBlockHash(g), kDefaultGenesisHash);
  EXPECT_EQ(g.Hash, kDefaultGenesisHash);
  EXPECT_EQ(defaultGenesisHash(), kDefaultGenesisHash);
}

TEST(Genesis, PassesTheBlockRulesAsFirstBlock) {
  Block g = builtinGenesisBlock();
  EXPECT_EQ(g.Height, 0);
  EXPECT_EQ(g.PrevHash, std::string(64, '0'));
  EXPECT_EQ(g.MerkleRoot, computeMerkleRoot({}));
  EXPECT_EQ(g.DifficultyBits, 20);
  EXPECT_EQ(g.Timestamp, "2026-01-01T00:00:00Z");
  EXPECT_TRUE(matchesPrefixedAddress(g.Miner));
  // Null stands for no previous block, as when a load has yet to accept its first line.
  EXPECT_TRUE(verifyBlockFull(g, nullptr, kDefaultGenesisHash, 0).ok());
}

}  // namespace
}  // namespace kiv
