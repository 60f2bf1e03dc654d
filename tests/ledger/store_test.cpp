// The chain store with real files in temporary directories.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "core/files.hpp"
#include "ledger/ledger_internal.hpp"
#include "support/signing.hpp"
#include "support/tempdir.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The transfers in these chains pay exactly this fee, so a store opened with it accepts them,
// while a higher minimum such as 0.01 refuses the first one it meets.
constexpr double kFee = 0.001;

// Shared chains, built once: signing and mining cost time.
const std::vector<Block>& chain11() {  // heights 0..10, transfers in some blocks
  // Built on the first call and handed out by const reference, so a test that wants to spoil a
  // block has to copy it first.
  static const std::vector<Block> c = [] {
    // Heights 0..2 come from here and 3..10 from the next call without transfers, which is why the
    // cases with a spoiled transfer use blocks 1 and 2.
    auto ch = test::makeChain(3, 2);
    test::extendChain(ch, 8, 0);
    return ch;
  }();
  return c;
}

// Keeps the Result, for tests that examine the error; openOk below is for tests that need a
// working store.
Result<std::unique_ptr<ChainStore>> open(const TempDir& d, std::string_view genesis = kDefaultGenesisHash,
                                         int64_t depth = 6, double fee = kFee) {
  return openChainStore(d.str(), genesis, depth, fee);
}

std::unique_ptr<ChainStore> openOk(const TempDir& d, std::string_view genesis = kDefaultGenesisHash,
                                   int64_t depth = 6, double fee = kFee) {
  auto s = open(d, genesis, depth, fee);
  // ASSERT macros return from a void function and cannot be used here, so the failure is recorded
  // and the caller gets null, to be checked before the store is used.
  if (!s.ok()) ADD_FAILURE() << s.error().message();
  return s.ok() ? std::move(*s) : nullptr;
}

std::string loadError(const TempDir& d, const std::string& content, std::string_view genesis = kDefaultGenesisHash,
                      double fee = kFee) {
  test::writeFile(d / "chain.jsonl", content);
  // The store lives only until the return, so a caller that compares the file afterwards sees what
  // a complete open and close left behind. An empty text means the load succeeded.
  auto s = open(d, genesis, 6, fee);
  return s.ok() ? "" : s.error().message();
}

// Takes blocks by index from `from` up to but not including `to`, and a `to` past the end is cut
// to the size. Each line brings its own line feed, so lines(c, 0, 2) is the exact file text for
// blocks 0 and 1.
std::string lines(const std::vector<Block>& bs, size_t from = 0, size_t to = SIZE_MAX) {
  std::string s;
  for (size_t i = from; i < bs.size() && i < to; ++i) s += test::chainLine(bs[i]);
  return s;
}

std::string withTxError(Block b, size_t tx) {
  // The amount changes after signing and nothing is signed or mined again, so the signature no
  // longer covers the transfer. `tx` must be the index of a transfer the block carries.
  b.P2PTxs[tx].Amount = "999";
  return test::chainLine(b);
}

// Sums the first n blocks, all by default. The works are small powers of two, 4 for a block at 2
// bits, which a double adds exactly, so tests can compare totals with EXPECT_EQ.
double workOf(const std::vector<Block>& bs, size_t n = SIZE_MAX) {
  double w = 0;
  for (size_t i = 0; i < bs.size() && i < n; ++i) w += blockWork(&bs[i]);
  return w;
}

// A branch from height `from` (keeping the shared blocks below it) of n blocks.
std::vector<Block> branchFrom(int64_t from, int n, double bits, const std::string& miner = "") {
  // The shared blocks 0..from-1 are needed only to link and mine the new ones and are left out of
  // the result. `from` may be at most 11, the size of the shared chain.
  std::vector<Block> base(chain11().begin(), chain11().begin() + from);
  // Another miner key gives the blocks other hashes than the shared ones at the same heights. A
  // block weighs 2^bits: branchFrom(5, 3, 4) yields heights 5..7 with work 3 x 16 = 48.
  test::extendChain(base, n, 0, bits, miner.empty() ? test::testKey(8).prefixed() : miner);
  return std::vector<Block>(base.begin() + from, base.end());
}

// ---- opening and loading ----

TEST(StoreOpen, MissingFileIsAnEmptyChain) {
  TempDir d;
  auto s = openOk(d);
  ASSERT_TRUE(s);
  // Height -1 stands for no blocks at all, since 0 is already the height of the genesis block.
  EXPECT_EQ(s->height(), -1);
  EXPECT_EQ(s->headHash(), "");
  EXPECT_EQ(s->totalWork(), 0);
  // An empty chain does not count as verified; the state turns true with the first accepted block,
  // as checked below.
  EXPECT_FALSE(s->isVerified());
  EXPECT_FALSE(s->headCopy());
  EXPECT_TRUE(s->getBlocks(0, 10).empty());
  // Opening leaves no file behind; the first successful append creates it.
  EXPECT_FALSE(fs::exists(d / "chain.jsonl"));
  EXPECT_EQ(s->path(), (d / "chain.jsonl").string());

  // The mode of a new file depends on the process-wide umask, so it is fixed for the append and
  // put back at once. With 022 the file must come out as 0644 on any machine.
  mode_t old = umask(022);
  ASSERT_TRUE(s->appendVerified(chain11()[0]).ok());
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((d / "chain.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(test::readFile(d / "chain.jsonl"), test::chainLine(chain11()[0]));
  EXPECT_EQ(s->height(), 0);
  EXPECT_TRUE(s->isVerified());
  // The genesis block counts as 1, so the total work of a chain that has blocks is above the 0 of
  // an empty one.
  EXPECT_EQ(s->totalWork(), 1);
}

TEST(StoreOpen, Directories) {
  TempDir d;
  mode_t old = umask(022);
  auto nested = d / "a" / "b" / "c";
  // Blanks around the directory text and its trailing slash are dropped, and the missing parents
  // a, b and c are created. The path expected below has neither.
  auto s = openChainStore("  " + nested.string() + "/ ", "", 6, 0);
  umask(old);
  ASSERT_TRUE(s.ok()) << s.error().message();
  struct stat st;
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ((*s)->path(), (nested / "chain.jsonl").string());

  // An empty directory text means the default under the home directory.
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  // The old value was copied into a string beforehand, because setenv may invalidate the pointer
  // that getenv returned.
  setenv("HOME", d.str().c_str(), 1);
  EXPECT_EQ(defaultChainDir(), (d / ".kiv-node").string());
  auto s2 = openChainStore(" \t", "", 6, 0);
  ASSERT_TRUE(s2.ok()) << s2.error().message();
  EXPECT_TRUE(fs::is_directory(d / ".kiv-node"));
  // With an empty HOME there is no home directory to build on, and the default falls back to the
  // current directory.
  setenv("HOME", "", 1);
  EXPECT_EQ(defaultChainDir(), ".");
  setenv("HOME", home.c_str(), 1);

  // A regular file where the directory should be must fail with the system's reason instead of
  // being replaced; a path below that file fails as well.
  test::writeFile(d / "file", "x");
  auto bad = openChainStore((d / "file").string(), "", 6, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "mkdir " + (d / "file").string() + ": Not a directory");
  bad = openChainStore((d / "file" / "sub").string(), "", 6, 0);
  ASSERT_FALSE(bad.ok());
}

TEST(StoreOpen, FinalityDepth) {
  // Zero and negative depths turn into 6, while positive ones are kept as given, from 1 up to
  // values far above the default.
  for (auto [given, want] : std::vector<std::pair<int64_t, int64_t>>{{0, 6}, {-3, 6}, {1, 1}, {6, 6}, {50, 50}}) {
    TempDir d;
    auto s = openOk(d, "", given);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->finalityDepth(), want);
  }
}

TEST(StoreLoad, ReloadsWhatWasAppended) {
  TempDir d;
  const auto& c = chain11();
  {
    // The inner scope destroys the first store before the file is compared and opened again, so
    // everything checked afterwards came through the disk.
    auto s = openOk(d);
    for (const auto& b : c) ASSERT_TRUE(s->appendVerified(b).ok());
    EXPECT_EQ(s->totalWork(), workOf(c));
  }
  EXPECT_EQ(test::readFile(d / "chain.jsonl"), lines(c));
  auto s = openOk(d);
  EXPECT_EQ(s->height(), 10);
  EXPECT_EQ(s->headHash(), c.back().Hash);
  EXPECT_EQ(s->totalWork(), workOf(c));
  EXPECT_TRUE(s->isVerified());
  auto all = s->getBlocks(0, 200);
  ASSERT_EQ(all.size(), c.size());
  // Comparing the encoded lines covers all the fields that are stored, not just hash and height.
  for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(test::chainLine(all[i]), test::chainLine(c[i]));
}

TEST(StoreLoad, ProgressCountsTheLinesAndTheBlocksChecked) {
  // With transfers (checked on the pool) and without, on one thread and on several.
  for (int threads : {1, 4}) {
    TempDir d;
    auto chain = test::makeChain(9, 3);
    test::writeChainFile(d / "chain.jsonl", chain);
    LoadProgress p;
    // The counters belong to the caller and are read after the open returns. Both must end at 9
    // whatever the number of threads, so no block may be counted twice or skipped when the work is
    // split.
    auto s = openChainStore(d.str(), "", 6, 0, &p, std::make_shared<VerifyPool>(threads));
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(p.total.load(), 9) << threads;
    EXPECT_EQ(p.checked.load(), 9) << threads;
  }
  // A last line without its line feed is a line too.
  TempDir d;
  auto chain = test::makeChain(3);
  std::string text = lines(chain);
  // Removes the line feed of the third line; counting line feeds alone would give a total of 2.
  text.pop_back();
  test::writeFile(d / "chain.jsonl", text);
  LoadProgress p;
  ASSERT_TRUE(openChainStore(d.str(), "", 6, 0, &p).ok());
  EXPECT_EQ(p.total.load(), 3);
  EXPECT_EQ(p.checked.load(), 3);
}

TEST(StoreLoad, BlankLinesAndLineEnds) {
  TempDir d;
  const auto& c = chain11();
  // chainLine already ends in a line feed, so the text after it forms lines of its own: a lone
  // carriage return, an empty line and a line with a blank and a carriage return.
  std::string content = "\n  \t\n" + test::chainLine(c[0]) + "\r\n\n \r\n" + test::chainLine(c[1]);
  // Here the line feed is cut off first, so that the blanks and the carriage return stand on the
  // same line as the block and must be ignored around it.
  content += "   " + test::chainLine(c[2]).substr(0, test::chainLine(c[2]).size() - 1) + "  \r\n";
  content += test::chainLine(c[3]).substr(0, test::chainLine(c[3]).size() - 1);  // no final line feed
  EXPECT_EQ(loadError(d, content), "");
  auto s = openOk(d);
  // Blocks 0..3 are all there, so the blank lines were neither taken for blocks nor for the end of
  // the file.
  EXPECT_EQ(s->height(), 3);
}

TEST(StoreLoad, Failures) {
  const auto& c = chain11();
  const std::string G = kDefaultGenesisHash;
  Block badPrev = c[2];
  // The block is not mined again, so its hash is wrong too. The expected message shows that the
  // link is checked before the hash.
  badPrev.PrevHash = std::string(64, '1');
  // The same hash in capital letters is refused: a stored hash must match the computed text
  // exactly, not just in value.
  Block capital = c[1];
  for (auto& ch : capital.Hash) ch = static_cast<char>(std::toupper(ch));
  struct Case {
    const char* name;
    // `want` is the start of the message. Where it ends in a blank, the decoder's own text must
    // follow, and that text is only checked for being there.
    std::string content;
    std::string want;
    std::string genesis = kDefaultGenesisHash;
  };
  std::vector<Case> cases = {
      {"corrupt third record after a blank line", lines(c, 0, 2) + "\n{\"height\":\n" + lines(c, 3),
       "corrupt chain.jsonl at line 3: "},
      {"wrong kind", lines(c, 0, 1) + "{\"height\":\"1\"}\n", "corrupt chain.jsonl at line 2: "},
      {"two values on a line", test::chainLine(c[0]).substr(0, test::chainLine(c[0]).size() - 1) + " {}\n",
       "corrupt chain.jsonl at line 1: "},
      {"foreign genesis", lines(c, 0, 2), "local verification failed at height 0: genesis hash mismatch: expected " +
                                              std::string(64, 'e') + ", got " + G,
       std::string(64, 'e')},
      {"first block is not a genesis block", lines(c, 1, 3), "local verification failed at height 1: expected genesis height 0, got 1"},
      {"broken link", lines(c, 0, 2) + test::chainLine(badPrev),
       "local verification failed at height 2: prevHash mismatch at height 2"},
      {"repeated line", lines(c, 0, 2) + test::chainLine(c[1]),
       "local verification failed at height 1: height mismatch: expected 2, got 1"},
      {"capital hash", lines(c, 0, 1) + test::chainLine(capital),
       "local verification failed at height 1: block hash mismatch at height 1: expected " + c[1].Hash + ", got " +
           capital.Hash},
      {"bad transfer", lines(c, 0, 2) + withTxError(c[2], 1) + lines(c, 3),
       "local verification failed at height 2: block #2 tx[1] ML-DSA-65 verification failed: invalid ML-DSA-65 "
       "signature"},
      {"verification before a later corrupt line", lines(c, 0, 1) + withTxError(c[1], 0) + "garbage\n",
       "local verification failed at height 1: block #1 tx[0] ML-DSA-65 verification failed: invalid ML-DSA-65 "
       "signature"},
  };
  for (const auto& cs : cases) {
    TempDir d;
    std::string got = loadError(d, cs.content, cs.genesis);
    EXPECT_EQ(got.substr(0, cs.want.size()), cs.want) << cs.name << ": " << got;
    if (cs.want.back() == ' ') EXPECT_GT(got.size(), cs.want.size()) << cs.name;  // the decoder's message follows
    // The file is neither truncated nor repaired.
    EXPECT_EQ(test::readFile(d / "chain.jsonl"), cs.content) << cs.name;
  }
}

// A kill in the middle of an append can leave the last line cut short, without its line
// feed: that line is dropped and the file cut back to the line before it.
TEST(StoreLoad, TornLastLineIsCutOff) {
  const auto& c = chain11();
  // Blocks 0..4, so a load that drops the torn sixth line ends at height 4, and one that keeps it
  // ends at height 5.
  const std::string five = lines(c, 0, 5);
  const std::string sixth = test::chainLine(c[5]);
  const std::string sixthNoLF = sixth.substr(0, sixth.size() - 1);
  struct Case {
    const char* name;
    // The missing line feed decides. Without it, a last line that does not decode is dropped, and
    // one that decodes and verifies is kept and completed. Blank lines in front of the torn one
    // stay in the file, since the cut is made where the torn line starts.
    std::string content;
    int64_t height;     // after the load
    std::string file;   // after the load
  } cases[] = {
      {"half a line", five + sixth.substr(0, sixth.size() / 2), 4, five},
      {"one byte", five + "{", 4, five},
      {"all but the closing brace", five + sixthNoLF.substr(0, sixthNoLF.size() - 1), 4, five},
      {"after blank lines, with a carriage return", five + "\n \r\n" + sixth.substr(0, 40) + "\r", 4,
       five + "\n \r\n"},
      {"whole line without its line feed", five + sixthNoLF, 5, five + sixth},
  };
  for (const auto& cs : cases) {
    TempDir d;
    test::writeFile(d / "chain.jsonl", cs.content);
    {
      auto s = openOk(d);
      ASSERT_TRUE(s) << cs.name;
      EXPECT_EQ(s->height(), cs.height) << cs.name;
      EXPECT_EQ(s->headHash(), c[static_cast<size_t>(cs.height)].Hash) << cs.name;
      // The work must match the kept blocks alone: at height 4 it is the sum of the five blocks
      // 0..4, with nothing added for the dropped line.
      EXPECT_EQ(s->totalWork(), workOf(c, static_cast<size_t>(cs.height) + 1)) << cs.name;
      EXPECT_EQ(test::readFile(d / "chain.jsonl"), cs.file) << cs.name;
      // Later appends start lines of their own.
      for (size_t i = static_cast<size_t>(cs.height) + 1; i < 8; ++i) ASSERT_TRUE(s->appendVerified(c[i]).ok()) << cs.name;
    }
    // A second open proves that the appends joined the file properly. Had the cut or the added
    // line feed been wrong, two records would share a line and this load would fail.
    auto s = openOk(d);
    ASSERT_TRUE(s) << cs.name;
    EXPECT_EQ(s->height(), 7) << cs.name;
    EXPECT_EQ(s->headHash(), c[7].Hash) << cs.name;
  }

  // Bad lines that are not the remains of an append still stop the load, untouched.
  Block wrongLink = c[5];
  // The line stays well-formed and decodes, so only the verification can refuse it. That tells a
  // wrong block from a torn one.
  wrongLink.PrevHash = std::string(64, '1');
  const std::string wrongLinkLine = test::chainLine(wrongLink);
  // Block 4, whose line already ends `five`; appending it again gives a whole line that repeats a
  // height.
  const std::string fourth = test::chainLine(c[4]);
  struct Bad {
    const char* name;
    std::string content;
    // With a line feed at its end a broken line counts as corrupt, even in last place. A missing
    // line feed excuses only a line that fails to decode, not a decoded block that fails its
    // checks.
    std::string want;
  } bad[] = {
      {"cut line with its line feed", five + sixth.substr(0, 30) + "\n", "corrupt chain.jsonl at line 6: "},
      {"cut line before the last", lines(c, 0, 4) + sixth.substr(0, 30) + "\n" + sixthNoLF,
       "corrupt chain.jsonl at line 5: "},
      {"last line without line feed that decodes but fails",
       five + wrongLinkLine.substr(0, wrongLinkLine.size() - 1),
       "local verification failed at height 5: prevHash mismatch at height 5"},
      {"repeated last line without line feed", five + fourth.substr(0, fourth.size() - 1),
       "local verification failed at height 4: height mismatch: expected 5, got 4"},
  };
  for (const auto& cs : bad) {
    TempDir d;
    std::string got = loadError(d, cs.content);
    EXPECT_EQ(got.substr(0, cs.want.size()), cs.want) << cs.name << ": " << got;
    // An open that fails must leave the file byte for byte as it was, so the operator can still
    // examine it.
    EXPECT_EQ(test::readFile(d / "chain.jsonl"), cs.content) << cs.name;
  }
}

TEST(StoreLoad, DecoderMessageStaysReachable) {
  TempDir d;
  test::writeFile(d / "chain.jsonl", "{\"height\":\"x\"}\n");
  auto s = open(d);
  ASSERT_FALSE(s.ok());
  // The decoder's error is kept as the cause and its text is also part of the outer message, so
  // callers can use either one.
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().message(), "corrupt chain.jsonl at line 1: " + s.error().cause()->message());
}

TEST(StoreLoad, MinimumFeeAppliesToStoredBlocks) {
  TempDir d;
  test::writeFile(d / "chain.jsonl", lines(chain11()));
  // The same file loads with the lower minimum, which shows that the failure below comes from the
  // fee alone.
  ASSERT_TRUE(openOk(d, kDefaultGenesisHash, 6, 0.001));
  auto s = open(d, kDefaultGenesisHash, 6, 0.01);
  ASSERT_FALSE(s.ok());
  const std::string fee = "fee 0.001000000 below minimum 0.010000000 dravo (0.1 mg gold floor)";
  EXPECT_EQ(s.error().message(), "local verification failed at height 1: block #1 tx[0] ML-DSA-65 verification failed: " + fee);
  // Each level adds its context in front: the outer error the failing height, the next one the
  // block and transfer index, the innermost just the rule that was broken.
  const Error* inner = s.error().cause();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->message(), "block #1 tx[0] ML-DSA-65 verification failed: " + fee);
  ASSERT_NE(inner->cause(), nullptr);
  EXPECT_EQ(inner->cause()->message(), fee);
}

TEST(StoreLoad, EmptyTransferIdsAreFilledInMemoryOnly) {
  TempDir d;
  std::vector<Block> c(chain11().begin(), chain11().begin() + 3);
  std::vector<std::string> ids;
  for (auto& tx : c[2].P2PTxs) {
    // The original ids are saved before they are cleared, to be compared with the ones the load
    // computes.
    ids.push_back(tx.TxID);
    tx.TxID.clear();
  }
  std::string content = lines(c);
  test::writeFile(d / "chain.jsonl", content);
  auto s = openOk(d);
  ASSERT_TRUE(s);
  auto got = s->getBlocks(2, 1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].P2PTxs.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(got[0].P2PTxs[i].TxID, ids[i]);
  // Filling in ids is no reason to rewrite the file; the lines on disk keep their empty ids.
  EXPECT_EQ(test::readFile(d / "chain.jsonl"), content);
}

TEST(StoreLoad, LineLengthLimit) {
  const auto& c = chain11();
  // The limit includes the line feed: 8388607 blanks plus the line feed make exactly 8388608 bytes
  // and pass, while one more blank is too much.
  const size_t kMax = 8 * 1024 * 1024;
  {
    // A line that fits into 8 MiB with its line feed is read (and, being blank, skipped).
    TempDir d;
    EXPECT_EQ(loadError(d, lines(c, 0, 1) + std::string(kMax - 1, ' ') + "\n" + lines(c, 1, 3)), "");
    // Height 2 shows that reading went on behind the long line, where blocks 1 and 2 stand.
    EXPECT_EQ(openOk(d)->height(), 2);
  }
  {
    TempDir d;
    std::string got = loadError(d, lines(c, 0, 1) + std::string(kMax, ' ') + "\n" + lines(c, 1, 3));
    EXPECT_NE(got.find("too long"), std::string::npos) << got;
  }
  {
    // The blocks before the long line are checked first.
    TempDir d;
    std::string got = loadError(d, lines(c, 0, 1) + withTxError(c[1], 0) + std::string(kMax + 10, 'x'));
    // rfind with position 0 tests whether the message starts with this text. The failure at height
    // 1 must win although the overlong line behind it could not be read.
    EXPECT_EQ(got.rfind("local verification failed at height 1:", 0), 0u) << got;
  }
}

TEST(StoreLoad, OpenAndReadErrorsAreReturned) {
  {
    TempDir d;
    // A directory can be opened for reading, but reading from it fails, so this reaches the read
    // error rather than the open error.
    fs::create_directory(d / "chain.jsonl");
    auto s = open(d);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "read " + (d / "chain.jsonl").string() + ": Is a directory");
  }
  {
    TempDir d;
    fs::create_symlink(d / "chain.jsonl", d / "chain.jsonl");  // a loop: open fails
    // Only a missing file means an empty chain. Any other failure to open must be returned, or a
    // node would start anew beside a chain it cannot reach.
    auto s = open(d);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "open " + (d / "chain.jsonl").string() + ": Too many levels of symbolic links");
  }
}

// ---- appending ----

class StoreWithChain : public ::testing::Test {
 protected:
  // Each test gets its own directory and a store at height 10 with depth 6, so the finalized
  // height is 10 - 6 = 4. Many of the fork heights in these tests are chosen around that number.
  void SetUp() override {
    test::writeFile(d / "chain.jsonl", lines(chain11()));
    store = openOk(d);
    ASSERT_TRUE(store);
    ASSERT_EQ(store->height(), 10);
  }
  std::string file() { return test::readFile(d / "chain.jsonl"); }
  // A block at height h on top of the shared chain, different from the held one.
  Block forkAt(int64_t h) {
    // Copies blocks 0..h-1 and mines one more for another miner, so h may be 1..11. With h = 11
    // the result is a valid next block, and below that it is a fork.
    std::vector<Block> base(chain11().begin(), chain11().begin() + h);
    test::extendChain(base, 1, 0, 2, test::testKey(7).prefixed());
    return base.back();
  }
  // Members are destroyed in reverse order, so the store goes before the directory that holds its
  // file.
  TempDir d;
  std::unique_ptr<ChainStore> store;
};

TEST_F(StoreWithChain, AppendRefusals) {
  const std::string before = file();
  struct Case {
    Block b;
    std::string want;
  };
  Block next = forkAt(11);
  Block skip = next;
  // Only the height is altered, so the hash no longer fits either, but the height is what gets
  // reported.
  skip.Height = 12;
  // The finalized height is 4: forks at 5 and 7 merely fail to extend the head, while those at 4
  // and 1 break finality. The boundary itself counts as final.
  std::vector<Case> cases = {
      {chain11()[7], ""},  // already held: success, nothing written
      {chain11()[0], ""},
      {forkAt(7), "fork block #7 does not extend head #10"},
      {forkAt(5), "fork block #5 does not extend head #10"},
      {forkAt(4), "finality violation: block #4 rejected (finalized height is #4, depth=6)"},
      {forkAt(1), "finality violation: block #1 rejected (finalized height is #4, depth=6)"},
      {skip, "height mismatch: expected 11, got 12"},
  };
  for (auto& c : cases) {
    auto st = store->appendVerified(c.b);
    if (c.want.empty()) EXPECT_TRUE(st.ok()) << st.error().message();
    else EXPECT_EQ(st.ok() ? "" : st.error().message(), c.want);
  }
  // None of the attempts may have touched the file, and the valid block below must still go in
  // after all the refusals.
  EXPECT_EQ(file(), before);
  EXPECT_EQ(store->height(), 10);
  ASSERT_TRUE(store->appendVerified(next).ok());
  EXPECT_EQ(file(), before + test::chainLine(next));
  EXPECT_EQ(store->totalWork(), workOf(chain11()) + blockWork(&next));
}

TEST(StoreAppend, ShortChainFinalizesAtZero) {
  TempDir d;
  // Head 3 minus depth 6 would be -3 and is raised to 0. The genesis block is therefore final even
  // on a short chain, while block 1 is not.
  test::writeFile(d / "chain.jsonl", lines(chain11(), 0, 4));  // head 3, depth 6: F = 0
  auto s = openOk(d);
  Block g = test::makeGenesis(test::testKey(9).prefixed());
  EXPECT_EQ(s->appendVerified(g).error().message(), "finality violation: block #0 rejected (finalized height is #0, depth=6)");
  std::vector<Block> base(chain11().begin(), chain11().begin() + 1);
  test::extendChain(base, 1, 0, 2, test::testKey(9).prefixed());
  EXPECT_EQ(s->appendVerified(base[1]).error().message(), "fork block #1 does not extend head #3");
}

TEST(StoreAppend, EmptyChainTakesOnlyAGenesisBlock) {
  TempDir d;
  auto s = openOk(d);
  EXPECT_EQ(s->appendVerified(chain11()[1]).error().message(), "expected genesis height 0, got 1");
  // The height is right and the hash is wrong, so the second rule for an empty chain is reached.
  Block foreign = test::makeGenesis(test::testKey(9).prefixed());
  EXPECT_EQ(s->appendVerified(foreign).error().message(),
            "genesis hash mismatch: expected " + std::string(kDefaultGenesisHash) + ", got " + foreign.Hash);
  EXPECT_FALSE(fs::exists(d / "chain.jsonl"));
}

TEST(StoreAppend, StoresComputedTransferIds) {
  TempDir d;
  auto s = openOk(d);
  std::vector<Block> c(chain11().begin(), chain11().begin() + 3);
  // On append the id is computed before the line is written, so the file equals one made from the
  // untouched blocks. A load, by contrast, fills ids in memory and leaves the file alone.
  c[1].P2PTxs[0].TxID.clear();
  for (const auto& b : c) ASSERT_TRUE(s->appendVerified(b).ok());
  EXPECT_EQ(test::readFile(d / "chain.jsonl"), lines(chain11(), 0, 3));
}

TEST(StoreConcurrency, ReadersSeeWholeChainsWhileBlocksArrive) {
  TempDir d;
  auto s = openOk(d);
  std::atomic<bool> stop{false};
  // The reader counts violations instead of asserting, and the main thread examines the count once
  // the reader has ended.
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      // One call must return blocks of a single chain. The height and the work are asked for later
      // and may already belong to a longer chain, so they are compared only as being no smaller
      // than the page.
      auto page = s->getBlocks(0, 200);
      for (size_t i = 0; i < page.size(); ++i)
        if (page[i].Height != int64_t(i) || (i > 0 && page[i].PrevHash != page[i - 1].Hash)) ++bad;
      if (!page.empty() && s->height() < page.back().Height) ++bad;  // the chain never shrinks here
      if (s->totalWork() < workOf(page)) ++bad;
    }
  });
  for (const auto& b : chain11()) ASSERT_TRUE(s->appendVerified(b).ok());
  // Heights 6..11 at 4 bits weigh 6 x 16 = 96 against 5 x 4 = 20 for the local 6..10. The head
  // moves from 10 to 11, so the reader's rule that height never falls holds through the
  // replacement too.
  auto r = s->TryAdoptBranch(branchFrom(6, 6, 4));
  stop = true;
  // The reader uses the store and the counters by reference, so it has to end before they are read
  // for the result or destroyed.
  reader.join();
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(bad.load(), 0);
}

// ---- pages ----

TEST(StorePages, Limits) {
  TempDir d;
  // Without transfers and at 0 bits, 250 blocks are cheap to make, enough to go past the largest
  // page of 200.
  std::vector<Block> c = test::makeChain(250, 0, nullptr, 0);
  test::writeFile(d / "chain.jsonl", lines(c));
  auto s = openOk(d);
  ASSERT_EQ(s->height(), 249);
  struct Case {
    // A negative `from` counts as 0. A limit of zero or less, or above 200, gives the default of
    // 100 rather than the nearest bound: 200 returns 200 blocks, 201 returns 100. A start past the
    // head returns an empty page, and 240 with limit 50 gets the 10 blocks that are left.
    int64_t from, limit;
    size_t n;
    int64_t first;
  } cases[] = {{-5, 0, 100, 0},   {0, 500, 100, 0},  {0, 200, 200, 0}, {0, 201, 100, 0}, {0, 1, 1, 0},
               {240, 50, 10, 240}, {249, 200, 1, 249}, {250, 10, 0, 0},  {400, 10, 0, 0},  {10, -1, 100, 10}};
  for (auto c2 : cases) {
    auto got = s->getBlocks(c2.from, c2.limit);
    ASSERT_EQ(got.size(), c2.n) << c2.from << " " << c2.limit;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Height, c2.first + int64_t(i));
  }
  // Copies: changing them changes nothing in the store.
  auto page = s->getBlocks(0, 1);
  page[0].Hash = "x";
  auto head = s->headCopy();
  head->Hash = "y";
  EXPECT_EQ(s->getBlocks(0, 1)[0].Hash, c[0].Hash);
  EXPECT_EQ(s->headHash(), c.back().Hash);
}

// ---- adoption ----

TEST_F(StoreWithChain, AdoptsAHeavierBranch) {
  // Local blocks 5..10 carry 6 x 2^2; a branch of 3 blocks at 4 bits carries more.
  auto br = branchFrom(5, 3, 4);
  // Blocks 3 and 4 are already held and must be skipped, so the divergence is at 5, the lowest
  // height that is not final. From there 3 x 16 = 48 stands against 6 x 4 = 24.
  std::vector<Block> withHeld(chain11().begin() + 3, chain11().begin() + 5);
  withHeld.insert(withHeld.end(), br.begin(), br.end());
  auto r = store->TryAdoptBranch(withHeld);
  ASSERT_TRUE(r.err.ok()) << r.err.error().message();
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(store->height(), 7);  // shorter but heavier
  EXPECT_EQ(store->headHash(), br.back().Hash);
  std::vector<Block> want(chain11().begin(), chain11().begin() + 5);
  want.insert(want.end(), br.begin(), br.end());
  // The work of the removed blocks must be taken off and that of the branch added, not just piled
  // on top.
  EXPECT_EQ(store->totalWork(), workOf(want));
  EXPECT_EQ(file(), lines(want));
  // The temporary file of the rewrite may not outlive a finished adoption.
  EXPECT_FALSE(fs::exists(d / "chain.jsonl.tmp"));
  EXPECT_TRUE(store->isVerified());
  auto again = openOk(d);
  EXPECT_EQ(again->headHash(), br.back().Hash);
}

TEST_F(StoreWithChain, AdoptionRefusals) {
  const std::string before = file();
  struct Case {
    const char* name;
    std::vector<Block> branch;
    bool changed;
    std::string want;
  };
  auto held = std::vector<Block>(chain11().begin() + 2, chain11().begin() + 6);
  // Its work is far above the local one, 8 x 64 = 512, so the refusal can only come from finality.
  auto at4 = branchFrom(4, 8, 6);
  auto equal = branchFrom(5, 6, 2);  // the same work as the local blocks 5..10
  // Five blocks at 2 bits weigh 20 against the 24 of the local blocks 5..10. Equal or lighter work
  // is no error, the store just keeps what it has.
  auto lighter = branchFrom(5, 5, 2);
  auto gap = branchFrom(11, 2, 2);
  // Drops block 11, so the branch starts at 12 while the store could continue only at 11.
  gap.erase(gap.begin());
  std::vector<Block> badTx;
  {
    std::vector<Block> base(chain11().begin(), chain11().begin() + 6);
    // Two blocks at 4 bits weigh 32 against 20 for the local 6..10, so the branch is heavy enough
    // to reach the check of its transfers.
    test::extendChain(base, 2, 2, 4, test::testKey(8).prefixed());
    badTx.assign(base.begin() + 6, base.end());
    badTx[1].P2PTxs[1].Symbol = "";
  }
  auto unlinked = branchFrom(6, 5, 4);
  // Mined again after the change, so that the block's own hash and work are right and only the
  // link is wrong.
  unlinked[0].PrevHash = std::string(64, '2');
  test::mine(unlinked[0]);
  std::vector<Case> cases = {
      {"all held", held, false, ""},
      {"below the checkpoint",
       at4,
       false,
       "finality checkpoint violation: reorg at height #4 rejected (finalized up to #4, depth=6)"},
      {"gap", gap, false, "branch gap: divHeight=12 > head+1=11"},
      {"equal work", equal, false, ""},
      {"lighter", lighter, false, ""},
      {"bad transfer in the branch", badTx, false, "block #7 tx[1] ML-DSA-65 verification failed: invalid symbol"},
      {"unlinked branch", unlinked, false, "prevHash mismatch at height 6"},
      {"empty", {}, false, ""},
  };
  // Plainly, and with the transfers checked ahead: the same outcome either way.
  for (bool ahead : {false, true})
    for (auto& c : cases) {
      auto r = ahead ? store->TryAdoptBranch(store->prepareBranch(c.branch)) : store->TryAdoptBranch(c.branch);
      EXPECT_EQ(r.changed, c.changed) << c.name << (ahead ? " (checked ahead)" : "");
      EXPECT_EQ(r.err.ok() ? "" : r.err.error().message(), c.want) << c.name << (ahead ? " (checked ahead)" : "");
    }
  // All eight cases ran twice on the same store, so one stray write would show here. In the bad
  // transfer case the good block 6 must not be taken over either: a competing branch is adopted
  // whole or not at all.
  EXPECT_EQ(file(), before);
  EXPECT_EQ(store->height(), 10);
  EXPECT_EQ(store->totalWork(), workOf(chain11()));
}

// A prepared branch is adopted like a plain one, also when the chain changed between
// preparing and adopting: blocks checked ahead take their results, the others are
// checked at adoption.
TEST_F(StoreWithChain, BranchCheckedAheadFollowsTheChainAtAdoption) {
  std::vector<Block> base(chain11().begin(), chain11().end());
  // Heights 11..13 on top of the shared chain. `base` has 11 entries before this call, so the new
  // blocks start at index 11.
  test::extendChain(base, 3, 2, 2, test::testKey(8).prefixed());
  std::vector<Block> ext(base.begin() + 11, base.end());  // heights 11..13 with transfers
  std::vector<Block> bad = ext;
  bad[1].P2PTxs[0].Amount = "999";  // the signature no longer covers it
  // The branch extends the head, so its blocks are appended one by one until one fails: 11 goes
  // in, and 12 stops it.
  auto r = store->TryAdoptBranch(store->prepareBranch(bad));
  ASSERT_FALSE(r.err.ok());
  EXPECT_EQ(r.err.error().message().rfind("block #12 tx[0] ML-DSA-65 verification failed: ", 0), 0u) << r.err.error().message();
  EXPECT_EQ(store->height(), 11);  // the block before it was appended

  // Prepared against head 11, adopted after a competing, heavier block 12 came in: the
  // branch now competes with it and is not heavier, and nothing changes.
  std::vector<Block> heavy12 = {test::makeBlock(&ext[0], {}, 6)};
  auto pending = store->prepareBranch(std::vector<Block>(ext.begin() + 1, ext.end()));
  ASSERT_TRUE(store->appendVerified(heavy12[0]).ok());
  r = store->TryAdoptBranch(std::move(pending));
  EXPECT_TRUE(r.err.ok()) << r.err.error().message();
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(store->headHash(), heavy12[0].Hash);

  // A prepared branch that is heavier than the local blocks from its divergence is
  // adopted, the file rewritten.
  auto heavier = branchFrom(8, 4, 8);
  r = store->TryAdoptBranch(store->prepareBranch(heavier));
  ASSERT_TRUE(r.err.ok()) << r.err.error().message();
  EXPECT_TRUE(r.changed);
  std::vector<Block> want(chain11().begin(), chain11().begin() + 8);
  want.insert(want.end(), heavier.begin(), heavier.end());
  EXPECT_EQ(file(), lines(want));
  EXPECT_EQ(store->totalWork(), workOf(want));
}

TEST_F(StoreWithChain, BranchThatExtendsTheHeadIsAppended) {
  auto ext = branchFrom(11, 3, 2);
  // Starts with the held blocks 9 and 10, which are skipped before the appends begin at 11.
  std::vector<Block> br(chain11().begin() + 9, chain11().end());
  br.insert(br.end(), ext.begin(), ext.end());
  // `br` already holds copies of the three good blocks, so this spoils only the extra one pushed
  // next. That one repeats height 13 and is refused for its height before its nonce matters.
  ext[2].Nonce = "broken";
  br.push_back(ext[2]);  // fails after three appends
  auto r = store->TryAdoptBranch(br);
  // The flag stays false when an error ends the adoption, although three blocks were appended. The
  // height tells how far it got.
  EXPECT_FALSE(r.changed);
  ASSERT_FALSE(r.err.ok());
  EXPECT_EQ(r.err.error().message().rfind("height mismatch: expected 14, got 13", 0), 0u) << r.err.error().message();
  EXPECT_EQ(store->height(), 13);  // the appended blocks stay
  br.pop_back();
  auto r2 = store->TryAdoptBranch(br);
  EXPECT_FALSE(r2.changed);  // all held now
  EXPECT_TRUE(r2.err.ok());
  std::vector<Block> all = chain11();
  // Skips blocks 9 and 10 of the branch, which `all` already contains; the file must hold each
  // block once.
  all.insert(all.end(), br.begin() + 2, br.end());
  EXPECT_EQ(file(), lines(all));
}

TEST(StoreAdopt, EmptyChain) {
  TempDir d;
  auto s = openOk(d);
  std::vector<Block> from3(chain11().begin() + 3, chain11().end());
  // An empty store has no block that could link to height 3, so the branch is refused before
  // anything is written.
  auto r = s->TryAdoptBranch(from3);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.err.ok() ? "" : r.err.error().message(), "cannot adopt branch starting at #3 on empty chain");

  std::vector<Block> part(chain11().begin(), chain11().begin() + 4);
  // Block 3 carries no transfers of its own, so the added one has index 0, as the message names
  // it.
  part[3].P2PTxs.push_back(chain11()[1].P2PTxs[0]);
  part[3].P2PTxs.back().FeeDravo = 0;  // refused by the minimum fee
  r = s->TryAdoptBranch(part);
  EXPECT_FALSE(r.changed);
  ASSERT_FALSE(r.err.ok());
  EXPECT_EQ(r.err.error().message(),
            "block #3 tx[0] ML-DSA-65 verification failed: fee 0.000000000 below minimum 0.001000000 dravo (0.1 mg gold "
            "floor)");
  EXPECT_EQ(s->height(), 2);  // blocks 0..2 were appended before the failure

  // The first store now holds blocks 0..2, so adopting a whole chain from nothing needs a fresh
  // directory.
  TempDir d2;
  auto s2 = openOk(d2);
  r = s2->TryAdoptBranch(chain11());
  EXPECT_TRUE(r.changed);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(test::readFile(d2 / "chain.jsonl"), lines(chain11()));
}

// ---- the two mends: a failed write leaves memory and file equal ----

// Limits the size of files this process may write; SIGXFSZ is ignored so that writes past
// the limit fail with EFBIG instead of ending the process.
class FileSizeLimit {
 public:
  // Works for the whole process and for every file it writes, so keep an instance in a scope
  // around the one call that is meant to fail.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit r = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without special rights.
    r.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FileSizeLimit() {
    // The limit is lifted before the signal handler returns, so there is no moment in which a
    // write could end the process.
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_;
  sighandler_t oldHandler_;
};

TEST_F(StoreWithChain, FailedAppendLeavesNoPartialLine) {
  const std::string before = file();
  Block next = forkAt(11);
  std::string line = test::chainLine(next);
  {
    // The system accepts the first half of the line and refuses the rest, so the store has to cut
    // the file back to its old length by itself.
    FileSizeLimit limit(before.size() + line.size() / 2);  // half the line would fit
    auto st = store->appendVerified(next);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "write " + store->path() + ": File too large");
  }
  EXPECT_EQ(file(), before);
  EXPECT_EQ(store->height(), 10);
  EXPECT_EQ(store->totalWork(), workOf(chain11()));
  // The node still starts, and the same block goes in once the disk takes it.
  EXPECT_EQ(openOk(d)->height(), 10);
  ASSERT_TRUE(store->appendVerified(next).ok());
  // The line follows the old content directly, which shows that no piece of the failed attempt was
  // left between them.
  EXPECT_EQ(file(), before + line);
  EXPECT_EQ(openOk(d)->height(), 11);
}

TEST_F(StoreWithChain, FailedRewriteKeepsThePreviousChain) {
  const std::string before = file();
  // Six blocks at 4 bits weigh 96 against 20, so the branch would be adopted if the rewrite did
  // not fail.
  auto br = branchFrom(6, 6, 4);
  struct Failure {
    const char* name;
    // A case without `arrange` uses the file size limit instead, which has to be in force exactly
    // while the branch is adopted.
    std::function<void()> arrange, undo;
    bool tmpLeft;
  } failures[] = {
      {"temporary file cannot be opened", [&] { fs::create_directory(d / "chain.jsonl.tmp"); },
       [&] { fs::remove(d / "chain.jsonl.tmp"); }, false},
      {"temporary file cannot be written", nullptr, nullptr, false},
  };
  for (auto& f : failures) {
    ChainStore::AdoptResult r;
    if (f.arrange) {
      f.arrange();
      r = store->TryAdoptBranch(br);
      // Removed before the checks, since they also demand that nothing is left under the temporary
      // name.
      f.undo();
    } else {
      FileSizeLimit limit(before.size() / 2);
      r = store->TryAdoptBranch(br);
    }
    EXPECT_FALSE(r.changed) << f.name;
    ASSERT_FALSE(r.err.ok()) << f.name;
    EXPECT_EQ(file(), before) << f.name;
    EXPECT_FALSE(fs::exists(d / "chain.jsonl.tmp")) << f.name;
    EXPECT_EQ(store->height(), 10) << f.name;
    // Memory may not run ahead of the file. If the head had moved to the branch, the next append
    // would link to a block the file does not have, and the following load would fail.
    EXPECT_EQ(store->headHash(), chain11().back().Hash) << f.name;
    EXPECT_EQ(store->totalWork(), workOf(chain11())) << f.name;
  }
  // Appends still follow the file's last block, so the next start succeeds.
  Block next = forkAt(11);
  ASSERT_TRUE(store->appendVerified(next).ok());
  EXPECT_EQ(openOk(d)->headHash(), next.Hash);
  // And the branch is taken once the rewrite can succeed.
  auto br2 = branchFrom(6, 7, 4);
  auto r = store->TryAdoptBranch(br2);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(openOk(d)->headHash(), br2.back().Hash);
}

// The chain file fills up half-way through the new lines of an adoption, after its
// journal was made durable: the adoption stands (memory holds the new chain and serves
// it), and the lines are written at the next append or replayed at the next start.
TEST_F(StoreWithChain, AdoptionCutShortByAFullDiskIsFinishedLater) {
  std::vector<Block> want(chain11().begin(), chain11().begin() + 6);
  auto br = branchFrom(6, 6, 4);
  want.insert(want.end(), br.begin(), br.end());
  // `keep` is the part both chains share and `body` holds the lines of the branch, so together
  // they are the complete file after the adoption.
  const std::string keep = lines(chain11(), 0, 6), body = lines(br);
  Block next = test::makeBlock(&br.back(), {}, 2);
  // The two ways to finish are tried in turn: by the next append on the same store, and by closing
  // and opening the store first.
  for (bool restart : {false, true}) {
    test::writeFile(d / "chain.jsonl", lines(chain11()));
    store = openOk(d);
    ASSERT_TRUE(store);
    ChainStore::AdoptResult r;
    {
      // Lets the shared part and half of the new lines through, so the chain file stops growing in
      // the middle of the branch.
      FileSizeLimit limit(keep.size() + body.size() / 2);
      r = store->TryAdoptBranch(br);
    }
    // Once the journal is durable the outcome is settled, so the caller gets success although the
    // chain file is incomplete.
    ASSERT_TRUE(r.err.ok()) << r.err.error().message();
    EXPECT_TRUE(r.changed);
    EXPECT_NE(file(), lines(want));  // the tail is not all there yet
    EXPECT_EQ(store->headHash(), br.back().Hash);
    // These blocks must be readable although part of their lines is not in the chain file yet.
    auto page = store->readBlocks(0, 200);
    ASSERT_TRUE(page.ok()) << page.error().message();
    ASSERT_EQ(page->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(test::chainLine((*page)[i]), test::chainLine(want[i]));
    if (restart) {
      store.reset();
      store = openOk(d);
      ASSERT_TRUE(store);
      EXPECT_EQ(store->headHash(), br.back().Hash);
      // Opening alone has completed the file, before any append.
      EXPECT_EQ(file(), lines(want));
    }
    ASSERT_TRUE(store->appendVerified(next).ok());
    // The missing lines have to be written before the new one. In the other order block 12 would
    // follow a gap and the file could not be loaded.
    EXPECT_EQ(file(), lines(want) + test::chainLine(next)) << restart;
    EXPECT_FALSE(fs::exists(d / "chain.jsonl.tmp")) << restart;
    store.reset();
    EXPECT_EQ(openOk(d)->headHash(), next.Hash) << restart;
  }
}

// ---- blocks the operator abandoned ----

TEST(StoreInvalidated, AbandonedBlockAndWhatIsBuiltOnItAreRefusedUntilLifted) {
  const auto& c = chain11();
  const std::vector<Block> alt = branchFrom(7, 4, 2);  // 7..10 on block 6, heavier
  TempDir d;
  test::writeFile(d / "chain.jsonl", lines(c, 0, 9));  // heights 0..8
  // Written before the store is opened. It lists local block 9 and the fork's block at height 8,
  // since alt starts at 7.
  ASSERT_TRUE(writeInvalidated(d.str(), {{9, c[9].Hash}, {8, alt[1].Hash}}).ok());
  {
    auto store = openOk(d);
    ASSERT_TRUE(store);
    ASSERT_EQ(store->invalidated().size(), 2u);
    // The entries keep the order in which they were written, 9 before 8, and are not sorted by
    // height.
    EXPECT_EQ(store->invalidated()[0].hash, c[9].Hash);
    struct Case {
      const char* name;
      std::function<Status()> refuse;
      int64_t height;
    };
    const std::vector<Case> cases = {
        {"the next block", [&] { return store->appendVerified(c[9]); }, 9},
        {"a branch through it", [&] { return store->TryAdoptBranch({c.begin() + 9, c.end()}).err; }, 9},
        {"a heavier fork holding one", [&] { return store->TryAdoptBranch(alt).err; }, 8},
    };
    for (const auto& k : cases) {
      // The reported height is that of the listed block, not of the branch's start: alt begins at
      // 7 but fails at 8. Its four blocks weigh 64 against 8 for the local 7 and 8, so weight does
      // not override the list.
      Status st = k.refuse();
      ASSERT_FALSE(st.ok()) << k.name;
      EXPECT_EQ(st.error().code(), ErrorCode::BlockInvalidated) << k.name << ": " << st.error().message();
      EXPECT_EQ(st.error().height(), k.height) << k.name;
    }
    EXPECT_EQ(store->height(), 8);
    // Block 7 of the fork is not listed itself, yet it must not have been adopted on the way to
    // the refused one.
    EXPECT_EQ(test::readFile(d / "chain.jsonl"), lines(c, 0, 9));
    // Another block at that height is taken.
    EXPECT_TRUE(store->appendVerified(test::makeBlock(&c[8], {}, 2, test::testKey(5).prefixed())).ok());
  }
  ASSERT_TRUE(writeInvalidated(d.str(), {}).ok());
  // An empty list is stored as no file at all.
  EXPECT_FALSE(fs::exists(d / kInvalidatedFile));
  // The store above took another block 9, so the chain is set back to heights 0..8 for the
  // original one to fit again.
  test::writeFile(d / "chain.jsonl", lines(c, 0, 9));
  auto store = openOk(d);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->invalidated().empty());
  ASSERT_TRUE(store->TryAdoptBranch({c.begin() + 9, c.end()}).err.ok());
  EXPECT_EQ(store->headHash(), c[10].Hash);
}

// The cut of kiv-chain truncate lists its first block among the invalidated ones before the
// data directory's lock goes: a node that takes the lock the moment it is free already
// refuses the branch the operator left.
TEST(StoreInvalidated, CutRecordsItsFirstBlockWhileTheDirectoryIsLocked) {
  // Tries the directory's lock when invalidated.txt takes its new content.
  struct LockProbe : FileCalls {
    std::string dir;
    std::vector<bool> lockedAtRecord;
    int rename(const char* from, const char* to) override {
      // The new list is put in place by a rename, so this call is the moment at which it takes
      // effect; other renames pass without a probe.
      if (fs::path(to).filename() == kInvalidatedFile) {
        // A flock belongs to the open file description, so a descriptor opened anew conflicts with
        // the lock even within the same process. LOCK_NB makes the attempt return at once instead
        // of waiting for it.
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        // Closing also gives up the lock in case the probe got it, so the probe never blocks the
        // cut it observes.
        if (fd >= 0) ::close(fd);
        // A directory that could not be opened counts as not locked, so a broken probe fails the
        // test instead of passing it.
        lockedAtRecord.push_back(fd >= 0 && !free);
      }
      return FileCalls::rename(from, to);
    }
  };
  const auto& c = chain11();
  TempDir d;
  test::writeFile(d / "chain.jsonl", lines(c, 0, c.size()));
  LockProbe probe;
  probe.dir = d.str();
  setFileCalls(&probe);
  // The given height is the last one kept: a cut at 8 records block 9, and the next cut at 5
  // records block 6.
  auto first = cutChain(d.str(), 8, kDefaultGenesisHash, 6, kFee, true);
  auto again = cutChain(d.str(), 5, kDefaultGenesisHash, 6, kFee, true);
  // Taken out before the first ASSERT, which may leave the function while the hook still points to
  // the local probe.
  setFileCalls(nullptr);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(first->recorded && first->recordErr.ok());
  EXPECT_TRUE(again->recorded && again->recordErr.ok());
  EXPECT_EQ(probe.lockedAtRecord, (std::vector<bool>{true, true}));
  auto store = openOk(d);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->height(), 5);
  // The second cut adds its block behind the first one instead of replacing the list, so both
  // abandoned branches stay refused.
  ASSERT_EQ(store->invalidated().size(), 2u);
  EXPECT_EQ(store->invalidated()[0].height, 9);
  EXPECT_EQ(store->invalidated()[0].hash, c[9].Hash);
  EXPECT_EQ(store->invalidated()[1].height, 6);
  EXPECT_EQ(store->invalidated()[1].hash, c[6].Hash);
  EXPECT_EQ(store->appendVerified(c[6]).error().code(), ErrorCode::BlockInvalidated);
}

TEST(StoreInvalidated, DamagedListKeepsTheStoreClosed) {
  const std::string hash(64, 'a');
  // In turn: a height that is no number, a hash that is too short, height 0, a line without a
  // hash, and a good line followed by one whose hash has 63 digits. One bad line is enough to
  // refuse the whole list.
  for (const std::string& text : {std::string("x ") + hash + "\n", std::string("7 ABC\n"), "0 " + hash + "\n",
                                  std::string("7\n"), "7 " + hash + "\n8 " + hash.substr(1) + "\n"}) {
    TempDir d;
    test::writeFile(d / kInvalidatedFile, text);
    auto s = open(d);
    ASSERT_FALSE(s.ok()) << text;
    // The message has to name the file and a line, so the operator knows where to mend it. Opening
    // without the list would let abandoned blocks back in.
    EXPECT_NE(s.error().message().find(kInvalidatedFile), std::string::npos) << s.error().message();
    EXPECT_NE(s.error().message().find("line "), std::string::npos) << s.error().message();
  }
  TempDir d;
  test::writeFile(d / kInvalidatedFile, "\n7 " + hash + "\n\n");  // blank lines are no blocks
  auto s = openOk(d);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->invalidated().size(), 1u);
  EXPECT_EQ(s->invalidated()[0].height, 7);
}

}  // namespace
}  // namespace kiv
