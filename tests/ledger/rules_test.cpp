// Hashing, Merkle roots, targets, work and the block check.
#include <gtest/gtest.h>

#include <cmath>

#include "support/signing.hpp"

namespace kiv {
namespace {

std::string rep(char c, size_t n) { return std::string(n, c); }

TEST(Sha3, KnownDigests) {
  EXPECT_EQ(sha3HexStr(""), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(sha3HexStr("abc"), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  // The digest of the word "empty" is pinned here because it is also the Merkle root of an empty
  // id list, checked in the next test.
  EXPECT_EQ(sha3HexStr("empty"), "83e125d5be723950292bb653f5675457541fe7da89b4e3a72afc3a43585647c9");
  // Bytes are taken whole, NUL included.
  EXPECT_NE(sha3HexStr(std::string_view("a\0b", 3)), sha3HexStr("a"));
}

TEST(Merkle, Roots) {
  auto h = [](const std::string& s) { return sha3HexStr(s); };
  EXPECT_EQ(computeMerkleRoot({}), "83e125d5be723950292bb653f5675457541fe7da89b4e3a72afc3a43585647c9");
  EXPECT_EQ(computeMerkleRoot({"a"}), h("a"));  // the leaf is the digest of the id
  // A parent hashes the two child digests joined as hex text, 128 characters, not as raw bytes.
  EXPECT_EQ(computeMerkleRoot({"a", "b"}), h(h("a") + h("b")));
  // Three ids: the third leaf pairs with a copy of itself.
  EXPECT_EQ(computeMerkleRoot({"a", "b", "c"}), h(h(h("a") + h("b")) + h(h("c") + h("c"))));
  // Five: odd again on the second level.
  std::string l1 = h(h("a") + h("b")), l2 = h(h("c") + h("d")), l3 = h(h("e") + h("e"));
  // On the second level l3 is left without a partner and pairs with itself, just as leaf "e" did
  // one level below. The copy is made per level, not by padding the list of ids up front.
  EXPECT_EQ(computeMerkleRoot({"a", "b", "c", "d", "e"}), h(h(l1 + l2) + h(l3 + l3)));
  // Order matters.
  EXPECT_NE(computeMerkleRoot({"a", "b"}), computeMerkleRoot({"b", "a"}));
}

// The target is 2^(256-bits) - 1 as 64 lowercase hex digits, with zero or negative bits giving the
// largest value. The table covers both ends and fractional bits, the loop below every whole number
// between.
TEST(Target, FromDifficultyBits) {
  struct Case {
    double bits;
    std::string want;
  };
  // For 0.5 bits, 2^255.5 as a double starts with the hex digits b504f333f9de68 and has zeros
  // after them; taking one away borrows through those zeros, leaving ...67 and fifty f. Near the
  // top, 255.5 bits give 2^0.5 = 1.41, whole part 1, minus one is 0, while from 256 bits on the
  // result is held at 1. So the target does not fall steadily: 255.5 gives 0 but 256 gives 1.
  const Case cases[] = {
      {0, rep('f', 64)},
      {-3, rep('f', 64)},
      {1e-300, rep('f', 64)},  // 256 - tiny rounds to 256: 2^256 - 1
      {1, "7" + rep('f', 63)},
      {8, "00" + rep('f', 62)},
      {16, "0000" + rep('f', 60)},
      {20, "00000" + rep('f', 59)},
      {0.5, "b504f333f9de67" + rep('f', 50)},
      {20.5, "00000b504f333f9de67" + rep('f', 45)},
      {254, rep('0', 63) + "3"},
      {255, rep('0', 63) + "1"},
      {255.5, rep('0', 64)},
      {255.9999, rep('0', 64)},
      {256, rep('0', 63) + "1"},
      {300, rep('0', 63) + "1"},
      {INFINITY, rep('0', 63) + "1"},
      {-INFINITY, rep('f', 64)},
  };
  for (const auto& c : cases) EXPECT_EQ(difficultyBitsToTargetHex(c.bits), c.want) << "bits " << c.bits;
  // NaN gets the hardest target, zero, and not the easiest one that zero or negative bits get.
  EXPECT_EQ(difficultyBitsToTargetHex(NAN), rep('0', 64));
  for (int n = 1; n <= 255; ++n) {
    // 2^(256-n) - 1: a leading digit of 0, 1, 3 or 7 after (256-n)/4 ... zeros, then f.
    std::string t = difficultyBitsToTargetHex(n);
    ASSERT_EQ(t.size(), 64u);
    int ones = 256 - n;
    std::string want = rep('0', (256 - ones) / 4);
    // The index is the number of one bits left for the leading digit. With n = 6 there are 250
    // ones: one zero digit, then 250 % 4 = 2 picks "3", then 62 f, 64 digits in all.
    if (ones % 4) want += "0137"[ones % 4];
    want += rep('f', ones / 4);
    ASSERT_EQ(t, want) << n;
  }
}

TEST(Work, PerBlock) {
  Block b;
  // A missing block and a genesis block both weigh 1, whatever bits the genesis states.
  EXPECT_EQ(blockWork(nullptr), 1);
  b.Height = 0;
  b.DifficultyBits = 30;
  EXPECT_EQ(blockWork(&b), 1);
  b.Height = 3;
  // Above genesis the work is 2^bits but at least 2, so 0.5 bits (1.41) and negative bits are both
  // lifted to 2, while 1.5 bits keep their 2.83. The comparison is exact; 2^64 fits a double
  // without rounding.
  struct Case {
    double bits, work;
  } cases[] = {{0.5, 2}, {0, 2}, {-4, 2}, {1, 2}, {20, 1048576}, {1.5, std::exp2(1.5)}, {64, 18446744073709551616.0}};
  for (auto c : cases) {
    b.DifficultyBits = c.bits;
    EXPECT_EQ(blockWork(&b), c.work) << c.bits;
  }
}

// A block claims unproven work when its explicit target is more than twice the target its bits
// stand for: the hash is then held to the easy target while the bits count as work.
TEST(Work, ClaimsUnprovenWork) {
  const std::string t40 = difficultyBitsToTargetHex(40);
  // The target for 40 bits is 2^216 - 1, so twice that is 2^217 - 2, which ends in e. One more is
  // 2^217 - 1, the target for 39 bits, and already counts as a claim.
  const std::string twice40 = "0000000001fffffffffffffffffffffffffffffffffffffffffffffffffffffe";
  const std::string twice40plus1 = "0000000001ffffffffffffffffffffffffffffffffffffffffffffffffffffff";
  struct Case {
    const char* what;
    int64_t height;
    double bits;
    std::string target;
    // Only a target of 64 characters after trimming can make a claim; 63 or 65 digits count as no
    // target. At half a bit, twice the target is about 2^256.5, more than 64 digits can hold, so
    // even all f stays within it.
    bool claims;
  } cases[] = {
      {"all-f target, 40 bits", 5, 40, rep('f', 64), true},
      {"target of its own bits", 5, 40, t40, false},
      {"harder target than its bits", 5, 40, difficultyBitsToTargetHex(44), false},
      {"exactly twice", 5, 40, twice40, false},
      {"just above twice", 5, 40, twice40plus1, true},
      {"four times (bits 38)", 5, 40, difficultyBitsToTargetHex(38), true},
      {"upper case and white space", 5, 40, "  " + std::string(64, 'F') + "\n", true},
      {"64 characters, not hex", 5, 40, rep('z', 64), true},
      {"fractional bits, own target", 5, 40.5, difficultyBitsToTargetHex(40.5), false},
      {"fractional bits, one bit easier", 5, 40.5, difficultyBitsToTargetHex(39), true},
      {"no target", 5, 40, "", false},
      {"63 digits", 5, 40, rep('f', 63), false},
      {"65 digits", 5, 40, rep('f', 65), false},
      {"genesis", 0, 40, rep('f', 64), false},
      {"zero bits", 5, 0, rep('f', 64), false},
      {"negative bits", 5, -3, rep('f', 64), false},
      {"half a bit", 5, 0.5, rep('f', 64), false},
      {"not a number", 5, NAN, rep('f', 64), false},
  };
  for (const auto& c : cases) {
    Block b;
    b.Height = c.height;
    b.DifficultyBits = c.bits;
    b.TargetHex = c.target;
    EXPECT_EQ(claimsUnprovenWork(b), c.claims) << c.what;
  }
}

TEST(Header, PrefixAndHash) {
  // The prefix ends in a bar so that the nonce can be appended directly; empty fields keep their
  // bars.
  EXPECT_EQ(headerPrefix(5, "ab", "cd", "kivX"), "kivchain-v1|5|ab|cd|kivX|");
  EXPECT_EQ(headerPrefix(-2, "", "", ""), "kivchain-v1|-2||||");
  Block b;
  b.Height = 7;
  b.PrevHash = "p";
  b.MerkleRoot = "m";
  b.Miner = "kivM";
  b.Nonce = "12345";
  // Timestamp and bits are set to values that would show up in the digest if they were part of it.
  // The cases below rely on this when they change the bits without mining again.
  b.Timestamp = "ignored";
  b.DifficultyBits = 99;
  EXPECT_EQ(computeBlockHash(b), sha3HexStr("kivchain-v1|7|p|m|kivM|12345"));
}

// ---- the block check ----

// Decrements a 64-digit lowercase hex number by one.
std::string minusOne(std::string h) {
  // A zero digit becomes f and the borrow moves left; the first digit that is not zero absorbs it
  // and ends the loop. "10a0" becomes "109f". All zeros would wrap to all f.
  for (size_t i = h.size(); i-- > 0;) {
    if (h[i] == '0') {
      h[i] = 'f';
      continue;
    }
    // The characters 'a' and '9' are not neighbours in the character set, so this one step needs
    // its own case.
    h[i] = h[i] == 'a' ? '9' : static_cast<char>(h[i] - 1);
    break;
  }
  return h;
}

class BlockCheck : public ::testing::Test {
 protected:
  // Runs before each test, so a test may alter both blocks freely. b1 sits at height 1 on the
  // built-in genesis and carries two signed transfers, which the cases address by index.
  void SetUp() override {
    genesis = builtinGenesisBlock();
    b1 = test::makeBlock(&genesis, {test::makeSignedTx(test::testKey(1), test::testKey(2).prefixed(), "3", 0.01, 10,
                                                       "nonce-1"),
                                    test::makeSignedTx(test::testKey(2), test::testKey(3).prefixed(), "4", 0.01, 11,
                                                       "nonce-2")});
  }
  // Re-seals b after a change (new Merkle root and nonce) so that only the intended rule fails.
  static void reseal(Block& b) {
    // The root has to be set first: it is part of the hashed header, so changing it after mining
    // would make the hash stale.
    b.MerkleRoot = computeMerkleRoot(b.TxIds);
    test::mine(b);
  }
  Block genesis, b1;
};

TEST_F(BlockCheck, ValidBlocksPass) {
  EXPECT_TRUE(verifyBlockFull(genesis, nullptr, kDefaultGenesisHash, 0.01).ok());
  EXPECT_TRUE(verifyBlockFull(b1, &genesis, kDefaultGenesisHash, 0.01).ok());
  // Any genesis block when no genesis hash is expected.
  Block other = test::makeGenesis(test::testKey(5).prefixed());
  EXPECT_TRUE(verifyBlockFull(other, nullptr, "", 0).ok());
}

TEST_F(BlockCheck, Messages) {
  struct Case {
    const char* name;
    // The previous block is passed as a reference to a pointer so that a case can set it to null,
    // which makes the check treat the block as a genesis.
    std::function<void(Block& b, const Block*& prev, std::string& genesisHash)> change;
    std::string want;  // empty: passes
  };
  const std::string G = kDefaultGenesisHash;
  std::vector<Case> cases = {
      {"501 tx ids before anything else",
       [](Block& b, const Block*&, std::string&) {
         b.TxIds.assign(501, "x");
         // The wrong height is a second fault; the expected message proves that the count is
         // checked first.
         b.Height = 99;
       },
       "block tx count exceeds limit 500"},
      {"501 carried transfers",
       [](Block& b, const Block*&, std::string&) { b.P2PTxs.resize(501); },
       "block tx count exceeds limit 500"},
      {"500 tx ids pass the count",
       [](Block& b, const Block*&, std::string&) {
         // Five hundred copies of one id also show that repeated ids are accepted by this check.
         b.TxIds.assign(500, "x");
         reseal(b);
       },
       ""},
      {"genesis height",
       [](Block& b, const Block*& prev, std::string&) { prev = nullptr; },
       "expected genesis height 0, got 1"},
      {"genesis prevHash",
       [&](Block& b, const Block*& prev, std::string&) {
         b = genesis;
         // Changing this field makes the block hash stale as well, yet the prevHash message is the
         // one expected, so that rule runs earlier.
         b.PrevHash = rep('0', 63);
         prev = nullptr;
       },
       "invalid genesis prevHash"},
      {"genesis hash mismatch",
       [&](Block& b, const Block*& prev, std::string& gh) {
         b = genesis;
         prev = nullptr;
         gh = rep('a', 64);
       },
       "genesis hash mismatch: expected " + rep('a', 64) + ", got " + G},
      {"height mismatch",
       [](Block& b, const Block*&, std::string&) { b.Height = 3; },
       "height mismatch: expected 1, got 3"},
      {"prevHash mismatch",
       [](Block& b, const Block*&, std::string&) { b.PrevHash = rep('1', 64); },
       "prevHash mismatch at height 1"},
      {"merkle root",
       [](Block& b, const Block*&, std::string&) { b.MerkleRoot = "zz"; },
       "merkleRoot mismatch at height 1: expected " + computeMerkleRoot(b1.TxIds) + ", got zz"},
      {"block hash",
       [](Block& b, const Block*&, std::string&) { b.Nonce += "9"; },
       "block hash mismatch at height 1: expected " + sha3HexStr(headerPrefix(1, G, b1.MerkleRoot, b1.Miner) + b1.Nonce + "9") +
           ", got " + b1.Hash},
      {"capital hash fails the hash step",
       [](Block& b, const Block*&, std::string&) {
         for (auto& c : b.Hash) c = static_cast<char>(std::toupper(c));
       },
       "block hash mismatch at height 1: expected " + b1.Hash + ", got " + [&] {
         std::string u = b1.Hash;
         for (auto& c : u) c = static_cast<char>(std::toupper(c));
         return u;
       }()},
      {"hash equal to the explicit target passes",
       [](Block& b, const Block*&, std::string&) { b.TargetHex = b.Hash; },
       ""},
      {"hash above the explicit target (cleaned) fails",
       [](Block& b, const Block*&, std::string&) {
         // One below the hash is the nearest target that must fail, the counterpart of the equal
         // case above. Capitals and white space are added because the message must show the target
         // trimmed and in lower case.
         std::string t = minusOne(b.Hash);
         for (auto& c : t) c = static_cast<char>(std::toupper(c));
         b.TargetHex = "  " + t + "\n";
       },
       "block hash " + b1.Hash + " exceeds target " + minusOne(b1.Hash) + " at height 1"},
      {"explicit target wins over bits",
       [](Block& b, const Block*&, std::string&) {
         b.TargetHex = rep('f', 64);
         // Bits of 250 mean a target of 3f after 62 zeros, which the mined hash misses; passing
         // shows that the bits are not consulted.
         b.DifficultyBits = 250;
       },
       ""},
      {"a target of other length falls back to bits",
       [](Block& b, const Block*&, std::string&) {
         b.TargetHex = rep('f', 63);
         b.DifficultyBits = 250;
       },
       "block hash " + b1.Hash + " exceeds difficultyBits target " + difficultyBitsToTargetHex(250) + " at height 1"},
      {"no target and no bits: no proof of work",
       [](Block& b, const Block*&, std::string&) {
         b.DifficultyBits = 0;
         // A hash that the 2 bits it was mined at would refuse.
         for (int i = 0; b.Hash[0] < '4'; ++i) {
           // Each new nonce needs a new hash, or the block would fail the hash step instead. A
           // first digit of 4 or more lies above 3fff..., the target for 2 bits.
           b.Nonce = "x" + std::to_string(i);
           b.Hash = computeBlockHash(b);
         }
       },
       ""},
      {"carried transfer fails with its index",
       [](Block& b, const Block*&, std::string&) { b.P2PTxs[1].Amount = ""; },
       "block #1 tx[1] ML-DSA-65 verification failed: invalid amount"},
      {"rules of the block come before its transfers",
       [](Block& b, const Block*&, std::string&) {
         b.P2PTxs[0].Amount = "";
         b.PrevHash = "x";
       },
       "prevHash mismatch at height 1"},
      {"ids of carried transfers are not compared with txIds",
       [](Block& b, const Block*&, std::string&) {
         b.TxIds = {"unrelated"};
         reseal(b);
       },
       ""},
  };
  for (auto& c : cases) {
    // Every case starts from a fresh copy, so changes do not carry over.
    Block b = b1;
    const Block* prev = &genesis;
    std::string gh = G;
    c.change(b, prev, gh);
    auto st = verifyBlockFull(b, prev, gh, 0.01);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
  // The cast gives the null its Block* type, which selects the pointer form of the check; it
  // answers with an error and does not dereference.
  EXPECT_EQ(verifyBlockFull(static_cast<Block*>(nullptr), nullptr, "", 0).error().message(), "nil block");
}

TEST_F(BlockCheck, TransferErrorStaysReachable) {
  Block b = b1;
  b.P2PTxs[0].Symbol = "";
  auto st = verifyBlockFull(b, &genesis, "", 0);
  ASSERT_FALSE(st.ok());
  // The outer message names the block and transfer index, while the cause keeps the transfer's own
  // error for callers that need the bare reason.
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->message(), "invalid symbol");
  EXPECT_TRUE(st.error().contains("ML-DSA-65"));
}

TEST_F(BlockCheck, FillsEmptyTransferIds) {
  Block b = b1;
  std::string id0 = b.P2PTxs[0].TxID;
  // The check writes the missing id into the block it is given, so callers must expect their block
  // to change.
  b.P2PTxs[0].TxID.clear();
  ASSERT_TRUE(verifyBlockFull(b, &genesis, "", 0.01).ok());
  EXPECT_EQ(b.P2PTxs[0].TxID, id0);
}

TEST_F(BlockCheck, GenesisNeverChecksProofOfWork) {
  Block g = genesis;
  // No ordinary hash can meet a zero target, so passing shows that the target is skipped for a
  // genesis. The target is not part of the header, so the hash still matches.
  g.TargetHex = rep('0', 64);
  EXPECT_TRUE(verifyBlockFull(g, nullptr, "", 0).ok());
}

}  // namespace
}  // namespace kiv
