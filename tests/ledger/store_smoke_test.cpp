/*
 * Appends five blocks to a store on an empty directory, closes it by leaving the inner scope, then
 * opens the directory again and expects height, head hash and verified state to come back from
 * disk.
 */
#include <gtest/gtest.h>

#include "support/signing.hpp"
#include "support/tempdir.hpp"

namespace kiv {
namespace {

TEST(StoreSmoke, AppendThenReload) {
  test::TempDir dir;
  auto chain = test::makeChain(5, 3);
  {
    auto s = openChainStore(dir.str(), kDefaultGenesisHash, 6, 0.001);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ((*s)->height(), -1);
    for (auto& b : chain) {
      auto st = (*s)->appendVerified(b);
      ASSERT_FALSE(st) << st->message();
    }
    EXPECT_EQ((*s)->height(), 4);
  }
  auto s = openChainStore(dir.str(), kDefaultGenesisHash, 6, 0.001);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->height(), 4);
  EXPECT_EQ((*s)->headHash(), chain.back().Hash);
  EXPECT_TRUE((*s)->isVerified());
}

}  // namespace
}  // namespace kiv
