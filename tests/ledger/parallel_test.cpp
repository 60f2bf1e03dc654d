// The parallel transfer checks report exactly what a check in chain order reports: the same
// first error, for chains with errors in different blocks, transfers and kinds.
#include <gtest/gtest.h>

#include <fstream>

#include "core/record.hpp"
#include "core/text.hpp"
#include "ledger/ledger_internal.hpp"
#include "support/signing.hpp"
#include "support/tempdir.hpp"

namespace kiv {
namespace {

using test::TempDir;
constexpr double kFee = 0.001;

// The load as written down, block by block and transfer by transfer on one thread.
std::string serialReference(const std::string& content) {
  std::vector<Block> blocks;
  long n = 0;
  size_t pos = 0;
  std::string err;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    std::string line = content.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? content.size() : nl + 1;
    std::string_view t = trimSpace(line);
    if (t.empty()) continue;
    ++n;
    auto b = json::decode<Block>(t);
    if (!b) {
      err = "corrupt chain.jsonl at line " + std::to_string(n) + ": " + b.error().message();
      break;
    }
    const Block* prev = blocks.empty() ? nullptr : &blocks.back();
    if (auto st = verifyBlockFull(*b, prev, kDefaultGenesisHash, kFee); !st.ok()) {
      err = "local verification failed at height " + std::to_string(b->Height) + ": " + st.error().message();
      break;
    }
    blocks.push_back(std::move(*b));
  }
  return err;
}

// window: the size of the load's read windows (0: the default, which holds these files whole).
std::string loadWith(int threads, const TempDir& d, size_t window = 0) {
  ledger_detail::setLoadWindowBytes(window);
  auto s = openChainStore(d.str(), kDefaultGenesisHash, 6, kFee, nullptr, std::make_shared<VerifyPool>(threads));
  if (s.ok()) EXPECT_GE((*s)->height(), 0);
  ledger_detail::setLoadWindowBytes(0);
  return s.ok() ? "" : s.error().message();
}

// Windows of 16 KiB hold two lines of one transfer; a window grows to hold a longer line,
// so every line of many transfers is a window of its own. The checks of a window are
// still running while the next ones are decoded and walked.
constexpr size_t kSmallWindow = 16 * 1024;

const std::vector<Block>& bigChain() {  // 12 blocks, 6 transfers in each after the genesis block
  static const std::vector<Block> c = test::makeChain(12, 6);
  return c;
}

enum class Fault { Signature, Symbol, Fee, TxId, Key, MerkleRoot, PrevHash, Corrupt };

void inject(std::vector<Block>& c, std::vector<std::string>& lines, size_t block, size_t tx, Fault f) {
  Block& b = c[block];
  switch (f) {
    case Fault::Signature: b.P2PTxs[tx].Amount += "0"; break;
    case Fault::Symbol: b.P2PTxs[tx].Symbol.clear(); break;
    case Fault::Fee: b.P2PTxs[tx].FeeDravo = 0; break;
    case Fault::TxId: b.P2PTxs[tx].TxID = std::string(64, 'a'); break;
    case Fault::Key: b.P2PTxs[tx].FromPublicKeyBase64 = "AAAA"; break;
    case Fault::MerkleRoot: b.MerkleRoot = std::string(64, 'b'); break;
    case Fault::PrevHash: b.PrevHash = std::string(64, 'c'); break;
    case Fault::Corrupt: lines[block] = "{\"height\": 1,"; return;
  }
  lines[block] = test::chainLine(b);
}

struct Fix {
  size_t block, tx;
  Fault f;
};
struct LoadCase {
  const char* name;
  std::vector<Fix> faults;
};

void expectSameAsSerial(const std::vector<Block>& base, const std::vector<LoadCase>& cases) {
  for (const auto& c : cases) {
    std::vector<Block> chain = base;
    std::vector<std::string> lines;
    for (const auto& b : chain) lines.push_back(test::chainLine(b));
    for (const auto& f : c.faults) inject(chain, lines, f.block, f.tx, f.f);
    std::string content;
    for (size_t i = 0; i < lines.size(); ++i) content += lines[i] + (i % 4 == 2 ? "\n\n" : "");
    if (content.back() != '\n') content += "\n";
    TempDir d;
    test::writeFile(d / "chain.jsonl", content);
    std::string want = serialReference(content);
    if (c.faults.empty()) EXPECT_EQ(want, "");
    else EXPECT_NE(want, "") << c.name;
    for (int threads : {1, 2, 8}) EXPECT_EQ(loadWith(threads, d), want) << c.name << " threads " << threads;
    EXPECT_EQ(loadWith(8, d, kSmallWindow), want) << c.name << " small windows";
  }
}

TEST(ParallelLoad, SameFirstErrorAsSerial) {
  expectSameAsSerial(bigChain(), {
      {"valid", {}},
      {"one bad signature", {{7, 4, Fault::Signature}}},
      {"two blocks: the earlier wins", {{9, 0, Fault::Signature}, {7, 4, Fault::Symbol}}},
      {"one block: the lower index wins", {{5, 3, Fault::Fee}, {5, 1, Fault::TxId}, {5, 5, Fault::Key}}},
      {"block rules before a later transfer", {{6, 0, Fault::MerkleRoot}, {8, 2, Fault::Signature}}},
      {"transfer before later block rules", {{4, 5, Fault::Key}, {6, 0, Fault::PrevHash}}},
      {"block rules before the block's own transfers", {{3, 0, Fault::Signature}, {3, 0, Fault::MerkleRoot}}},
      {"transfer before a corrupt line", {{3, 2, Fault::TxId}, {10, 0, Fault::Corrupt}}},
      {"corrupt line before transfers", {{2, 0, Fault::Corrupt}, {8, 1, Fault::Signature}}},
      {"last transfer of the last block", {{11, 5, Fault::Signature}}},
      {"first transfer of the first block", {{1, 0, Fault::Fee}, {11, 5, Fault::Signature}}},
  });
}

// Lines decoded in several groups: many small lines, and lines large enough to be decoded
// one by one, so that links between blocks are checked across decoding jobs.
TEST(ParallelLoad, ManySmallAndLargeLines) {
  std::vector<Block> many = test::makeChain(150, 1);
  expectSameAsSerial(many, {
      {"valid", {}},
      {"broken link between groups", {{64, 0, Fault::PrevHash}, {120, 0, Fault::Signature}}},
      {"transfer in the third group", {{140, 0, Fault::Signature}, {149, 0, Fault::Corrupt}}},
      {"corrupt line in the second group", {{70, 0, Fault::Corrupt}, {71, 0, Fault::Fee}}},
      // With small windows: a transfer that fails in one window before a link that
      // fails in the next one (or the one after), whose lines are walked while the
      // earlier checks still run.
      {"transfer before the next line's link", {{64, 0, Fault::Signature}, {65, 0, Fault::PrevHash}}},
      {"transfer two lines before a link", {{64, 0, Fault::Signature}, {66, 0, Fault::PrevHash}}},
      {"transfer three lines before a link", {{64, 0, Fault::Signature}, {67, 0, Fault::PrevHash}}},
      {"transfer of the last line", {{149, 0, Fault::Signature}}},
  });
  std::vector<Block> large = test::makeChain(5, 45);  // about 330 KiB per line
  expectSameAsSerial(large, {
      {"valid", {}},
      {"link of the third block", {{2, 0, Fault::PrevHash}, {3, 7, Fault::Signature}}},
      {"transfer of the second block", {{1, 44, Fault::Key}, {2, 0, Fault::MerkleRoot}}},
      {"corrupt last line", {{4, 0, Fault::Corrupt}}},
  });
}

TEST(ParallelLoad, ForeignGenesisOfALongChain) {
  std::vector<Block> many = test::makeChain(150, 1);
  TempDir d;
  std::string content;
  for (const auto& b : many) content += test::chainLine(b);
  test::writeFile(d / "chain.jsonl", content);
  auto s = openChainStore(d.str(), std::string(64, '9'), 6, kFee, nullptr, std::make_shared<VerifyPool>(8));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "local verification failed at height 0: genesis hash mismatch: expected " +
                                     std::string(64, '9') + ", got " + many[0].Hash);
}

TEST(ParallelBlock, FirstFailingTransferAndIds) {
  // One block with 24 transfers, ids removed; faults at several indices.
  std::vector<Block> base = test::makeChain(1);
  test::extendChain(base, 1, 24);
  for (auto& tx : base[1].P2PTxs) tx.TxID.clear();
  for (std::vector<size_t> bad : std::vector<std::vector<size_t>>{{}, {17}, {20, 3, 11}, {0}, {23}}) {
    Block serial = base[1];
    for (size_t i : bad) serial.P2PTxs[i].Amount += "1";
    Block parallel = serial;
    VerifyPool eight(8);
    auto s1 = verifyBlockFull(serial, &base[0], "", kFee);
    auto s2 = verifyBlockFull(parallel, &base[0], "", kFee, &eight);
    EXPECT_EQ(s1.ok() ? "" : s1.error().message(), s2.ok() ? "" : s2.error().message());
    EXPECT_EQ(!s1.ok(), !bad.empty());
    // Ids are filled in exactly as far as the check in order got.
    for (size_t i = 0; i < serial.P2PTxs.size(); ++i) EXPECT_EQ(serial.P2PTxs[i].TxID, parallel.P2PTxs[i].TxID) << i;
  }
}

TEST(ParallelAdopt, SameResultAsSerial) {
  // Local chain of 8 blocks; the branch diverges at 5 with 6 blocks of 4 transfers.
  std::vector<Block> local = test::makeChain(8, 1);
  std::vector<Block> br(local.begin(), local.begin() + 5);
  test::extendChain(br, 6, 4, 3, test::testKey(6).prefixed());
  br.erase(br.begin(), br.begin() + 5);
  struct Case {
    std::vector<std::pair<size_t, size_t>> bad;  // (branch index, transfer)
  } cases[] = {{{}}, {{{4, 2}}}, {{{3, 3}, {1, 0}}}, {{{2, 1}, {2, 0}}}};
  for (const auto& c : cases) {
    auto branch = br;
    for (auto [b, t] : c.bad) branch[b].P2PTxs[t].Nonce = "x";
    std::string results[2];
    for (int k = 0; k < 2; ++k) {
      TempDir d;
      std::ofstream(d / "chain.jsonl") << [&] {
        std::string s;
        for (const auto& b : local) s += test::chainLine(b);
        return s;
      }();
      auto store = openChainStore(d.str(), kDefaultGenesisHash, 6, kFee, nullptr,
                                  std::make_shared<VerifyPool>(k == 0 ? 1 : 8));
      ASSERT_TRUE(store.ok());
      auto r = (*store)->TryAdoptBranch(branch);
      results[k] = std::to_string(r.changed) + "|" + (r.err.ok() ? "" : r.err.error().message()) + "|" + (*store)->headHash();
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0].rfind(c.bad.empty() ? "1||" : "0|block #", 0), 0u) << results[0];
  }
}

}  // namespace
}  // namespace kiv
