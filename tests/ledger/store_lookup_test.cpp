// Blocks by hash and by the transfers they hold, on a real store: after a load, after
// appends and after an adoption that replaced blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "ledger/id_index.hpp"
#include "ledger/ledger.hpp"
#include "support/signing.hpp"
#include "support/tempdir.hpp"

namespace kiv {
namespace {

using test::TempDir;

constexpr double kFee = 0.001;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A block that lists a transfer id without carrying the transfer.
Block listingOnly(const Block& prev, const std::string& id) {
  Block b = test::makeBlock(&prev);
  b.TxIds = {id};
  b.TxCount = 1;
  b.MerkleRoot = computeMerkleRoot(b.TxIds);
  test::mine(b);
  return b;
}

// Every block is found by its hash (either case) and every transfer it lists or carries by
// its id, at the block's height.
void expectAllFound(const ChainStore& s, const std::vector<Block>& chain) {
  for (const Block& b : chain) {
    SCOPED_TRACE("height " + std::to_string(b.Height));
    EXPECT_EQ(s.heightOf(b.Hash), b.Height);
    EXPECT_EQ(s.heightOf(upper(b.Hash)), b.Height);
    std::vector<std::string> ids = b.TxIds;
    for (const auto& tx : b.P2PTxs) ids.push_back(ComputeID(tx));
    for (const auto& id : ids) {
      auto got = s.blockWithTx(id);
      ASSERT_TRUE(got) << id;
      EXPECT_EQ(got->Hash, b.Hash);
      EXPECT_EQ(got->Height, b.Height);
    }
  }
}

TEST(StoreLookup, FindsBlocksAndTransfersAfterTheLoadAndAfterAppends) {
  TempDir d;
  auto chain = test::makeChain(4, 2);  // blocks 1..3 carry two transfers each
  const std::string listedId(64, 'c');
  chain.push_back(listingOnly(chain.back(), listedId));
  test::writeChainFile(d / "chain.jsonl", chain);
  auto s = openChainStore(d.str(), kDefaultGenesisHash, 6, kFee);
  ASSERT_TRUE(s) << s.error().message();
  expectAllFound(*s.value(), chain);
  auto listed = s.value()->blockWithTx(listedId);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->P2PTxs.empty());

  // Appended blocks, one of which lists an id only.
  test::extendChain(chain, 2, 1);
  chain.push_back(listingOnly(chain.back(), std::string(64, 'd')));
  for (size_t i = 5; i < chain.size(); ++i) ASSERT_TRUE(s.value()->appendVerified(chain[i]).ok());
  expectAllFound(*s.value(), chain);

  // What the chain does not hold, and what is not an id at all.
  for (const std::string& absent : {std::string(64, 'e'), std::string(63, 'c'), std::string("xyz"),
                                    std::string(63, 'c') + "g", std::string()}) {
    SCOPED_TRACE(absent);
    EXPECT_FALSE(s.value()->heightOf(absent));
    EXPECT_FALSE(s.value()->blockWithTx(absent));
  }
}

TEST(StoreLookup, AnAdoptedBranchReplacesWhatTheCutBlocksHeld) {
  TempDir d;
  auto chain = test::makeChain(4, 1);  // heights 0..3
  test::writeChainFile(d / "chain.jsonl", chain);
  auto opened = openChainStore(d.str(), kDefaultGenesisHash, 6, kFee);
  ASSERT_TRUE(opened);
  ChainStore& s = *opened.value();
  // Height 3 and two more, each carrying a transfer, then a heavier branch from height 2.
  test::extendChain(chain, 2, 1);
  for (size_t i = 4; i < chain.size(); ++i) ASSERT_TRUE(s.appendVerified(chain[i]).ok());
  std::vector<Block> branch(chain.begin(), chain.begin() + 3);
  test::extendChain(branch, 4, 1, 2, "other");
  std::vector<Block> offered(branch.begin() + 3, branch.end());
  auto r = s.TryAdoptBranch(offered);
  ASSERT_TRUE(r.err.ok()) << r.err.error().message();
  ASSERT_TRUE(r.changed);
  ASSERT_EQ(s.headHash(), branch.back().Hash);

  expectAllFound(s, branch);
  for (size_t i = 3; i < chain.size(); ++i) {
    SCOPED_TRACE("cut height " + std::to_string(i));
    EXPECT_FALSE(s.heightOf(chain[i].Hash));
    EXPECT_FALSE(s.blockWithTx(ComputeID(chain[i].P2PTxs.front())));
  }
  // A fresh load of the file the adoption left finds the same.
  opened.value().reset();
  auto again = openChainStore(d.str(), kDefaultGenesisHash, 6, kFee);
  ASSERT_TRUE(again);
  expectAllFound(*again.value(), branch);
  EXPECT_FALSE(again.value()->heightOf(chain[4].Hash));
}

TEST(IdIndex, FindsOnlyWhatWasFiledAndHoldsLittleBesideIt) {
  using ledger_detail::IdIndex;
  using ledger_detail::idKey;
  IdIndex ix;
  const auto a = *idKey(std::string(64, 'a'));
  // Same bucket (the top 16 bits), other bits below them.
  const auto b = *idKey("aaaa" + std::string(60, 'b'));
  ix.add(a, 7);
  ix.add(a, 9);
  ix.add(b, 3);
  EXPECT_EQ(ix.find(a), (std::vector<int64_t>{7, 9}));
  EXPECT_EQ(ix.find(b), (std::vector<int64_t>{3}));
  EXPECT_TRUE(ix.find(*idKey(std::string(64, 'f'))).empty());
  EXPECT_EQ(*idKey(std::string(64, 'A')), a);

  // A million ids: about 8 bytes each beside the fixed table of buckets.
  const size_t fixed = IdIndex().bytes();
  constexpr size_t kIds = 1000000;
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (size_t i = 0; i < kIds; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    ix.add(x, static_cast<int64_t>(i));
  }
  EXPECT_LE(ix.bytes() - fixed, kIds * 11) << (ix.bytes() - fixed) / double(kIds) << " B an id";
  EXPECT_EQ(ix.find(x), (std::vector<int64_t>{int64_t(kIds - 1)}));
}

}  // namespace
}  // namespace kiv
