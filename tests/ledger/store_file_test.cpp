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

// The blocks' lines as another program may write them: an empty list as [] where the node
// writes null, a transfer without its id (the node fills it in at the load), spaces, a
// CR LF and blank lines. at[h]: where block h's line starts (at[size]: the end).
struct OtherEncoding {
  std::string text;
  std::vector<size_t> at;
};
OtherEncoding otherEncoding(const std::vector<Block>& c) {
  OtherEncoding o;
  for (size_t i = 0; i < c.size(); ++i) {
    Block b = c[i];
    if (i == 1) b.P2PTxs[0].TxID.clear();
    std::string l = test::chainLine(b);
    if (i == 2) l = "{  " + l.substr(1);
    if (i == 3) {
      const size_t n = l.find("\"txIds\":null");
      EXPECT_NE(n, std::string::npos) << l;
      if (n != std::string::npos) l.replace(n, 12, "\"txIds\":[]");
    }
    if (i == 4) l = "  " + l.substr(0, l.size() - 1) + "\r\n\n";
    o.at.push_back(o.text.size());
    o.text += l;
  }
  o.text += "\n";
  o.at.push_back(o.text.size());
  return o;
}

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

// The lines a store hands out for answers are the texts its blocks encode to: the stored
// line itself on a file in the store's exact encoding, the block encoded again where the
// file holds another encoding of it.
TEST(StoreReadBack, BlockLinesAreTheBlocksAsEncoded) {
  auto c = chain11();
  std::string inexact;
  for (size_t i = 0; i < c.size(); ++i) {
    Block b = c[i];
    if (i == 1) b.P2PTxs[0].TxID.clear();  // filled in memory at the load
    std::string l = test::chainLine(b);
    if (i == 2) l = "{  " + l.substr(1);
    inexact += i == 4 ? "  " + l.substr(0, l.size() - 1) + "\r\n\n" : l;
  }
  struct Case {
    const char* name;
    std::string file;
    int appended;  // blocks appended after the load (their lines kept in memory)
  } cases[] = {
      {"exact file", lines(c), 0},
      {"exact file and appends", lines(c), 5},
      {"inexact file", inexact, 0},
      {"inexact file and appends", inexact, 5},
  };
  for (const auto& cs : cases) {
    TempDir d;
    test::writeFile(d / "chain.jsonl", cs.file);
    auto s = openOk(d);
    ASSERT_TRUE(s) << cs.name;
    auto more = c;
    test::extendChain(more, cs.appended, 0);
    for (size_t i = c.size(); i < more.size(); ++i) ASSERT_TRUE(s->appendVerified(more[i]).ok()) << cs.name;
    const int64_t top = s->height();
    for (int64_t from : {int64_t(0), int64_t(1), int64_t(4), top, top + 1}) {
      for (int64_t limit : {int64_t(1), int64_t(3), int64_t(200)}) {
        auto got = s->getBlockLines(from, limit);
        auto want = s->getBlocks(from, limit);
        ASSERT_EQ(got.size(), want.size()) << cs.name << " from " << from << " limit " << limit;
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(*got[i].text, json::encode(want[i]).value()) << cs.name << " height " << want[i].Height;
          EXPECT_EQ(got[i].hash, want[i].Hash) << cs.name;
        }
      }
    }
    // On an exact file, every line sent is the stored one, byte for byte.
    if (cs.file == lines(c)) {
      std::string sent;
      for (const auto& l : s->getBlockLines(0, 200)) sent += *l.text + "\n";
      EXPECT_EQ(sent, test::readFile(d / "chain.jsonl")) << cs.name;
    }
  }

  // A byte bound stops after the line that passes it.
  TempDir d;
  test::writeFile(d / "chain.jsonl", lines(c));
  auto s = openOk(d);
  const size_t first = test::chainLine(c[0]).size() - 1;
  EXPECT_EQ(s->getBlockLines(0, 200, 0).size(), 1u);
  EXPECT_EQ(s->getBlockLines(0, 200, first).size(), 2u);
  EXPECT_EQ(s->getBlockLines(0, 200, first - 1).size(), 1u);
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
    auto sent = s->getBlockLines(0, 20);
    ASSERT_LE(sent.size(), 3u) << cs.name;
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(*sent[i].text + "\n", test::chainLine(c[i])) << cs.name;
    // The head is held in memory.
    EXPECT_EQ(s->headCopy()->Hash, c.back().Hash);
  }
}

// An adoption stopped at each of its steps, as a kill would stop it: the next start loads
// the old chain or the new one, whole, and leaves no journal behind; in a file of another
// encoding the lines below the fork are kept as they were.
TEST(StoreCrash, AdoptionStoppedAtEachStep) {
  const auto& c = chain11();
  const auto forked = forkedChain(c, 6, 6, 4);
  const OtherEncoding other = otherEncoding(c);
  struct Case {
    const char* step;
    bool adopted;
  } cases[] = {
      {"journal-half", false}, {"journal-written", true}, {"journal-synced", true}, {"tail-half", true},
      {"tail-written", true},  {"tail-cut", true},        {"chain-synced", true},
  };
  for (const auto& cs : cases) {
    for (bool exact : {true, false}) {
      SCOPED_TRACE(std::string(cs.step) + (exact ? " exact" : " other encoding"));
      TempDir d;
      const std::string before = exact ? lines(c) : other.text;
      const std::string after = exact ? lines(forked) : other.text.substr(0, other.at[6]) + lines(tailOf(forked, 6));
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
        ASSERT_FALSE(r.err.ok());
        EXPECT_EQ(r.err.error().message(), std::string("stopped at ") + cs.step);
        // A store stopped like this takes nothing more.
        EXPECT_FALSE(s->appendVerified(forked.back()).ok());
      }
      ASSERT_TRUE(seen.count(cs.step)) << cs.step << " was never reached";
      auto s = openOk(d);
      ASSERT_TRUE(s);
      const auto& want = cs.adopted ? forked : c;
      EXPECT_EQ(s->height(), want.back().Height);
      EXPECT_EQ(s->headHash(), want.back().Hash);
      EXPECT_EQ(test::readFile(d / "chain.jsonl"), cs.adopted ? after : before);
      EXPECT_EQ(readAll(*s), lines(want));
      EXPECT_FALSE(fs::exists(d / "chain.jsonl.tmp"));
    }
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
  // not a journal is left alone.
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
  for (const std::string& content : {lines(c), otherEncoding(c).text}) {
    TempDir d;
    test::writeFile(d / "chain.jsonl", content);
    auto s = openOk(d);
    ASSERT_TRUE(s);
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
    EXPECT_EQ(test::readFile(d / "chain.jsonl"), content);
  }
}

// A file in another encoding is adopted on like one the node wrote: only the lines from the
// fork on are replaced, those below stay byte for byte and are read back as their blocks,
// also after a restart and after a cut below the fork.
TEST(StoreAdoptFile, OtherEncodingBelowTheForkStaysAsItIs) {
  const auto& c = chain11();
  const OtherEncoding o = otherEncoding(c);
  const auto forked = forkedChain(c, 6, 6, 4);
  const auto again = forkedChain(forked, 8, 6, 6, 9);
  for (bool cutFirst : {false, true}) {
    SCOPED_TRACE(cutFirst ? "cut to 8 first" : "as found");
    TempDir d;
    test::writeFile(d / "chain.jsonl", o.text);
    auto s = openOk(d);
    ASSERT_TRUE(s);
    EXPECT_EQ(readAll(*s), lines(c));
    if (cutFirst) {
      ASSERT_TRUE(s->truncateTo(8).ok());
      EXPECT_EQ(test::readFile(d / "chain.jsonl"), o.text.substr(0, o.at[9]));
    }
    ASSERT_TRUE(s->TryAdoptBranch(tailOf(forked, 6)).changed);
    EXPECT_EQ(test::readFile(d / "chain.jsonl"), o.text.substr(0, o.at[6]) + lines(tailOf(forked, 6)));
    EXPECT_EQ(readAll(*s), lines(forked));
    ASSERT_TRUE(s->TryAdoptBranch(tailOf(again, 8)).changed);
    const auto more = forkedChain(again, 14, 1, 1);
    ASSERT_TRUE(s->appendVerified(more.back()).ok());
    const std::string want = o.text.substr(0, o.at[6]) + lines(tailOf(more, 6));
    EXPECT_EQ(test::readFile(d / "chain.jsonl"), want);
    EXPECT_EQ(readAll(*s), lines(more));
    s.reset();
    auto back = openOk(d);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->headHash(), more.back().Hash);
    EXPECT_EQ(readAll(*back), lines(more));
    EXPECT_EQ(test::readFile(d / "chain.jsonl"), want);
  }
}

// A replacement of the chain file cut short by a crash (an older build wrote files of
// another encoding whole) leaves its temporary file; the next start removes it and nothing
// else beside the chain file.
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
