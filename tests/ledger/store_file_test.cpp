// The chain store's file: blocks read back through the index, a file changed behind the
// store, adoptions stopped at each of their steps as a crash would stop them, and the
// adoption journal met at the next start.
#include <gtest/gtest.h>

#include <set>

#include "ledger/chain_journal.hpp"
#include "support/signing.hpp"
#include "support/tempdir.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr double kFee = 0.001;

const std::vector<Block>& chain11() {  // heights 0..10, transfers in blocks 1 and 2
  static const std::vector<Block> c = [] {
    auto ch = test::makeChain(3, 2);
    test::extendChain(ch, 8, 0);
    return ch;
  }();
  return c;
}

std::string lines(const std::vector<Block>& bs) {
  std::string s;
  for (const auto& b : bs) s += test::chainLine(b);
  return s;
}

std::unique_ptr<ChainStore> openOk(const TempDir& d) {
  auto s = openChainStore(d.str(), kDefaultGenesisHash, 6, kFee);
  if (!s.ok()) ADD_FAILURE() << s.error().message();
  return s.ok() ? std::move(*s) : nullptr;
}

// Every block of the store, read page by page, as chain file lines.
std::string readAll(const ChainStore& s) {
  std::string out;
  for (int64_t h = 0; h <= s.height(); h += 200) {
    auto page = s.readBlocks(h, 200);
    if (!page.ok()) return "error: " + page.error().message();
    for (const auto& b : *page) out += test::chainLine(b);
  }
  return out;
}

// The shared chain with the blocks from height `from` replaced by n blocks at `bits`.
std::vector<Block> forkedChain(const std::vector<Block>& base, int64_t from, int n, double bits, uint32_t miner = 8) {
  std::vector<Block> c(base.begin(), base.begin() + from);
  test::extendChain(c, n, 0, bits, test::testKey(miner).prefixed());
  return c;
}

std::vector<Block> tailOf(const std::vector<Block>& c, int64_t from) { return {c.begin() + from, c.end()}; }

// More blocks than the store keeps in memory, so that the older ones come from the file.
TEST(StoreReadBack, AfterAppendsAdoptionsAndRestarts) {
  TempDir d;
  std::vector<Block> c = test::makeChain(300, 0, nullptr, 0);
  {
    auto s = openOk(d);
    for (const auto& b : c) ASSERT_TRUE(s->appendVerified(b).ok());
    EXPECT_EQ(readAll(*s), lines(c));
    EXPECT_EQ(test::readFile(d / "chain.jsonl"), lines(c));

    // A heavier fork near the tip replaces only the blocks from its first one.
    auto forked = forkedChain(c, 297, 4, 3);
    auto r = s->TryAdoptBranch(tailOf(forked, 296));
    ASSERT_TRUE(r.err.ok()) << r.err.error().message();
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(s->height(), 300);
    EXPECT_EQ(readAll(*s), lines(forked));
    EXPECT_EQ(test::readFile(d / "chain.jsonl"), lines(forked));
    EXPECT_FALSE(fs::exists(d / "chain.jsonl.tmp"));
    c = forked;
    // A shorter but heavier one leaves the head lower.
    forked = forkedChain(c, 296, 2, 6, 9);
    r = s->TryAdoptBranch(tailOf(forked, 296));
    ASSERT_TRUE(r.changed);
    EXPECT_EQ(s->height(), 297);
    EXPECT_EQ(readAll(*s), lines(forked));
    c = forked;
    test::extendChain(c, 2, 0, 0);
    for (size_t i = 298; i < c.size(); ++i) ASSERT_TRUE(s->appendVerified(c[i]).ok());
    EXPECT_EQ(readAll(*s), lines(c));
  }
  auto s = openOk(d);
  EXPECT_EQ(s->height(), 299);
  EXPECT_EQ(s->headHash(), c.back().Hash);
  EXPECT_EQ(readAll(*s), lines(c));
  EXPECT_EQ(test::readFile(d / "chain.jsonl"), lines(c));
}

TEST(StoreReadBack, FileChangedBehindTheStoreIsAnError) {
  const auto& c = chain11();
  const std::string content = lines(c);
  const size_t at3 = content.find(test::chainLine(c[3]));
  struct Case {
    const char* name;
    std::function<std::string(std::string)> edit;
  } cases[] = {
      {"one byte of block 3 changed",
       [&](std::string f) {
         size_t t = f.find("\"timestamp\":\"", at3) + 13;
         f[t] = f[t] == '1' ? '2' : '1';
         return f;
       }},
      {"cut inside block 3", [&](std::string f) { return f.substr(0, at3 + 20); }},
      {"lines before block 3 removed", [&](std::string f) { return f.substr(content.find(test::chainLine(c[2]))); }},
  };
  for (const auto& cs : cases) {
    TempDir d;
    test::writeFile(d / "chain.jsonl", content);
    auto s = openOk(d);
    ASSERT_TRUE(s);
    test::writeFile(d / "chain.jsonl", cs.edit(content));
    auto page = s->readBlocks(0, 20);
    ASSERT_FALSE(page.ok()) << cs.name;
    EXPECT_EQ(page.error().message(), "chain.jsonl changed behind the node: block #" +
                                          std::string(cs.name[0] == 'l' ? "0" : "3") + " does not match what was stored")
        << cs.name;
    // A page stops before the first block that cannot be read back; none is wrong.
    auto cut = s->getBlocks(0, 20);
    ASSERT_LE(cut.size(), 3u) << cs.name;
    for (size_t i = 0; i < cut.size(); ++i) EXPECT_EQ(test::chainLine(cut[i]), test::chainLine(c[i])) << cs.name;
    // The head is held in memory.
    EXPECT_EQ(s->headCopy()->Hash, c.back().Hash);
  }
}

// An adoption stopped at each of its steps, as a kill would stop it: the next start loads
// the old chain or the new one, whole, and leaves no journal behind.
TEST(StoreCrash, AdoptionStoppedAtEachStep) {
  const auto& c = chain11();
  const auto forked = forkedChain(c, 6, 6, 4);
  struct Case {
    const char* step;
    bool whole;  // the file is not exact, so it is written whole
    bool adopted;
  } cases[] = {
      {"journal-half", false, false}, {"journal-written", false, true}, {"journal-synced", false, true},
      {"tail-half", false, true},     {"tail-written", false, true},    {"tail-cut", false, true},
      {"chain-synced", false, true},  {"rewrite-written", true, false},
  };
  for (const auto& cs : cases) {
    TempDir d;
    const std::string before = lines(c) + (cs.whole ? "\n" : "");
    test::writeFile(d / "chain.jsonl", before);
    std::set<std::string> seen;
    {
      auto s = openOk(d);
      ASSERT_TRUE(s);
      ledger_detail::setCrashHook([&](const char* step) {
        seen.insert(step);
        return std::string(step) == cs.step;
      });
      auto r = s->TryAdoptBranch(tailOf(forked, 6));
      ledger_detail::setCrashHook(nullptr);
      ASSERT_FALSE(r.err.ok()) << cs.step;
      EXPECT_EQ(r.err.error().message(), std::string("stopped at ") + cs.step);
      // A store stopped like this takes nothing more.
      EXPECT_FALSE(s->appendVerified(forked.back()).ok()) << cs.step;
    }
    ASSERT_TRUE(seen.count(cs.step)) << cs.step << " was never reached";
    auto s = openOk(d);
    ASSERT_TRUE(s) << cs.step;
    const auto& want = cs.adopted ? forked : c;
    EXPECT_EQ(s->height(), want.back().Height) << cs.step;
    EXPECT_EQ(s->headHash(), want.back().Hash) << cs.step;
    EXPECT_EQ(test::readFile(d / "chain.jsonl"), cs.adopted ? lines(forked) : before) << cs.step;
    EXPECT_EQ(readAll(*s), lines(want)) << cs.step;
    if (!cs.whole) EXPECT_FALSE(fs::exists(d / "chain.jsonl.tmp")) << cs.step;
  }
}

// The journal replayed at a start can itself be cut short by a crash: the start after
// that one finishes it.
TEST(StoreCrash, ReplayStoppedAtAStart) {
  const auto& c = chain11();
  const auto forked = forkedChain(c, 6, 6, 4);
  TempDir d;
  test::writeFile(d / "chain.jsonl", lines(c));
  {
    auto s = openOk(d);
    ledger_detail::setCrashHook([](const char* step) { return std::string(step) == "journal-synced"; });
    auto r = s->TryAdoptBranch(tailOf(forked, 6));
    ledger_detail::setCrashHook(nullptr);
    ASSERT_FALSE(r.err.ok());
  }
  EXPECT_EQ(test::readFile(d / "chain.jsonl"), lines(c));  // not touched yet
  const std::string journal = test::readFile(d / "chain.jsonl.tmp");
  for (const char* step : {"tail-half", "tail-cut", "chain-synced"}) {
    ledger_detail::setCrashHook([&](const char* s) { return std::string(s) == step; });
    auto failed = openChainStore(d.str(), kDefaultGenesisHash, 6, kFee);
    ledger_detail::setCrashHook(nullptr);
    ASSERT_FALSE(failed.ok()) << step;
    EXPECT_EQ(failed.error().message(), std::string("stopped at ") + step);
    auto s = openOk(d);
    ASSERT_TRUE(s) << step;
    EXPECT_EQ(s->headHash(), forked.back().Hash) << step;
    EXPECT_EQ(test::readFile(d / "chain.jsonl"), lines(forked)) << step;
    EXPECT_FALSE(fs::exists(d / "chain.jsonl.tmp")) << step;
    // Back to the state of the crash for the next step.
    s.reset();
    test::writeFile(d / "chain.jsonl", lines(c));
    test::writeFile(d / "chain.jsonl.tmp", journal);
  }

  // A journal cut anywhere is dropped and the old chain loads; a temporary file that is
  // not a journal (a whole rewrite that never got renamed) is left alone.
  for (size_t cutAt : {size_t(0), size_t(5), size_t(30), journal.size() / 2, journal.size() - 1}) {
    test::writeFile(d / "chain.jsonl", lines(c));
    test::writeFile(d / "chain.jsonl.tmp", journal.substr(0, cutAt));
    auto s = openOk(d);
    ASSERT_TRUE(s) << cutAt;
    EXPECT_EQ(s->headHash(), c.back().Hash) << cutAt;
    EXPECT_EQ(test::readFile(d / "chain.jsonl"), lines(c)) << cutAt;
    EXPECT_EQ(fs::exists(d / "chain.jsonl.tmp"), cutAt == 0) << cutAt;
  }
  test::writeFile(d / "chain.jsonl.tmp", lines(forked));
  auto s = openOk(d);
  EXPECT_EQ(s->headHash(), c.back().Hash);
  EXPECT_EQ(test::readFile(d / "chain.jsonl.tmp"), lines(forked));
}

// The chain file taken away for an adoption: nothing changes, and no journal stays.
TEST(StoreAdoptFile, ChainFileUnwritableAbandonsTheAdoption) {
  const auto& c = chain11();
  TempDir d;
  test::writeFile(d / "chain.jsonl", lines(c));
  auto s = openOk(d);
  fs::rename(d / "chain.jsonl", d / "saved");
  fs::create_directory(d / "chain.jsonl");
  auto r = s->TryAdoptBranch(tailOf(forkedChain(c, 6, 6, 4), 6));
  EXPECT_FALSE(r.changed);
  ASSERT_FALSE(r.err.ok());
  EXPECT_EQ(r.err.error().message(), "open " + (d / "chain.jsonl").string() + ": Is a directory");
  EXPECT_FALSE(fs::exists(d / "chain.jsonl.tmp"));
  EXPECT_EQ(s->headHash(), c.back().Hash);
  fs::remove(d / "chain.jsonl");
  fs::rename(d / "saved", d / "chain.jsonl");
  EXPECT_EQ(readAll(*s), lines(c));
}

// Files that are not exactly the blocks' lines are written as exact lines by the first
// adoption, and adoptions after it replace only the tail.
TEST(StoreAdoptFile, InexactFileIsWrittenExactlyOnce) {
  auto c = chain11();
  std::string content;
  for (size_t i = 0; i < c.size(); ++i) {
    Block b = c[i];
    if (i == 1) b.P2PTxs[0].TxID.clear();  // filled in memory at the load
    std::string l = test::chainLine(b);
    content += i == 4 ? "  " + l.substr(0, l.size() - 1) + "\r\n\n" : l;
  }
  TempDir d;
  test::writeFile(d / "chain.jsonl", content);
  auto s = openOk(d);
  auto forked = forkedChain(c, 6, 6, 4);
  ASSERT_TRUE(s->TryAdoptBranch(tailOf(forked, 6)).changed);
  EXPECT_EQ(test::readFile(d / "chain.jsonl"), lines(forked));
  EXPECT_EQ(readAll(*s), lines(forked));
  auto again = forkedChain(forked, 8, 6, 6, 9);
  ASSERT_TRUE(s->TryAdoptBranch(tailOf(again, 8)).changed);
  EXPECT_EQ(test::readFile(d / "chain.jsonl"), lines(again));
  EXPECT_EQ(readAll(*openOk(d)), lines(again));
}

// A cut keeps the lines below it byte for byte; one that is not its block's exact line
// (spaces added by hand) still makes the next adoption write the file whole.
TEST(StoreAdoptFile, CutKeepsAHandEditedLineInexact) {
  const auto& c = chain11();
  std::string content, kept;  // kept: the lines of heights 0..8 as written
  for (size_t i = 0; i < c.size(); ++i) {
    std::string l = test::chainLine(c[i]);
    if (i == 2) l = "{  " + l.substr(1);
    content += l;
    if (i <= 8) kept += l;
  }
  TempDir d;
  test::writeFile(d / "chain.jsonl", content);
  auto s = openOk(d);
  ASSERT_TRUE(s->truncateTo(8).ok());
  EXPECT_EQ(test::readFile(d / "chain.jsonl"), kept);
  auto forked = forkedChain(c, 6, 6, 4);
  ASSERT_TRUE(s->TryAdoptBranch(tailOf(forked, 6)).changed);
  EXPECT_EQ(test::readFile(d / "chain.jsonl"), lines(forked));
  EXPECT_EQ(readAll(*openOk(d)), lines(forked));
}

// A whole rewrite cut short by a crash leaves its temporary file; the next start removes it
// and nothing else beside the chain file.
TEST(StoreAdoptFile, LeftoverOfACrashedRewriteIsRemovedAtTheStart) {
  TempDir d;
  test::writeFile(d / "chain.jsonl", lines(chain11()));
  const std::vector<std::string> kept = {"chain.jsonl.backup", "chain.jsonl.kivtmp.toolong", "chain.jsonl.kivtmp.",
                                         "peers.json.kivtmp.AbC123"};
  for (const auto& n : kept) test::writeFile(d / n, "mine");
  test::writeFile(d / "chain.jsonl.kivtmp.AbC123", lines(chain11()).substr(0, 100));
  auto s = openOk(d);
  ASSERT_TRUE(s);
  EXPECT_FALSE(fs::exists(d / "chain.jsonl.kivtmp.AbC123"));
  for (const auto& n : kept) EXPECT_EQ(test::readFile(d / n), "mine") << n;
  EXPECT_EQ(s->headHash(), chain11().back().Hash);
}

}  // namespace
}  // namespace kiv
