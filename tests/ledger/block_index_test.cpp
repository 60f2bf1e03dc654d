// A block hash in the index: 64 lower-case hex digits as 32 bytes, and back.
#include <gtest/gtest.h>

#include <string>

#include "ledger/block_index.hpp"

namespace kiv {
namespace {

TEST(BlockIndex, HashDigitsToBytesAndBack) {
  const std::string every = "0123456789abcdef0123456789abcdeffedcba9876543210fedcba9876543210";
  uint8_t h[32];
  ASSERT_TRUE(ledger_detail::hashFromHex(every, h));
  EXPECT_EQ(h[0], 0x01);
  EXPECT_EQ(h[7], 0xef);
  EXPECT_EQ(h[31], 0x10);
  EXPECT_EQ(ledger_detail::hashToHex(h), every);

  // Refused: another length, and any byte that is no lower-case digit, first or last.
  struct Case {
    const char* name;
    std::string text;
  };
  std::vector<Case> bad = {{"short", every.substr(1)}, {"long", every + "0"}, {"empty", ""}};
  for (char c : {'g', 'A', 'F', '/', ':', '`', ' ', '\0', '\xff'}) {
    bad.push_back({"first", std::string(1, c) + every.substr(1)});
    bad.push_back({"last", every.substr(0, 63) + std::string(1, c)});
  }
  for (const auto& c : bad)
    EXPECT_FALSE(ledger_detail::hashFromHex(c.text, h)) << c.name << " " << static_cast<int>(c.text.empty() ? 0 : c.text.back());
}

}  // namespace
}  // namespace kiv
