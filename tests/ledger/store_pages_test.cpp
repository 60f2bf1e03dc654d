// Pages of a sync adopted together: every result, the chain and its file are what the
// same pages give when each is adopted after the one before it, and the pages after a
// refused one come back untouched.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/signing.hpp"
#include "support/tempdir.hpp"

namespace kiv {
namespace {

using test::TempDir;

constexpr double kFee = 0.001;

// Heights 0..79; blocks 40..59 carry two signed transfers each.
const std::vector<Block>& fullChain() {
  static const std::vector<Block> c = [] {
    auto ch = test::makeChain(40);
    test::extendChain(ch, 20, 2);
    test::extendChain(ch, 20, 0);
    return ch;
  }();
  return c;
}

std::vector<Block> slice(const std::vector<Block>& c, int64_t from, int64_t to) {  // heights [from, to]
  return {c.begin() + from, c.begin() + to + 1};
}

// The chain up to `from` - 1, then n blocks of another miner at `bits`.
std::vector<Block> forkAt(int64_t from, int n, double bits) {
  std::vector<Block> c(fullChain().begin(), fullChain().begin() + from);
  test::extendChain(c, n, 0, bits, test::testKey(9).prefixed());
  return c;
}

std::string fileText(const TempDir& d) {
  std::ifstream in(d / "chain.jsonl", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Store {
  TempDir dir;
  std::unique_ptr<ChainStore> s;
  explicit Store(const std::vector<Block>& held) {
    if (!held.empty()) test::writeChainFile(dir / "chain.jsonl", held);
    auto o = openChainStore(dir.str(), kDefaultGenesisHash, 6, kFee);
    if (!o.ok()) ADD_FAILURE() << o.error().message();
    else s = std::move(*o);
  }
};

void expectSame(const ChainStore::AdoptResult& want, const ChainStore::AdoptResult& got, const std::string& where) {
  EXPECT_EQ(want.changed, got.changed) << where;
  ASSERT_EQ(want.err.ok(), got.err.ok()) << where << ": " << (got.err.ok() ? want.err : got.err).error().message();
  if (want.err.ok()) return;
  EXPECT_EQ(want.err.error().code(), got.err.error().code()) << where;
  EXPECT_EQ(want.err.error().height(), got.err.error().height()) << where;
  EXPECT_EQ(want.err.error().message(), got.err.error().message()) << where;
}

struct Case {
  const char* name;
  int64_t heldTo;  // the store holds heights 0..heldTo (-1: empty)
  std::vector<std::vector<Block>> pages;
  size_t tried;     // pages the batch tries
  bool refused;     // the last page tried is refused
};

std::vector<Case> cases() {
  const auto& c = fullChain();
  auto badRoot = slice(c, 40, 49);
  badRoot[5].MerkleRoot = std::string(64, '2');
  test::mine(badRoot[5]);
  auto badSig = slice(c, 40, 49);
  std::string& sig = badSig[7].P2PTxs[1].SignatureBase64;
  sig[10] = sig[10] == 'A' ? 'B' : 'A';
  const auto heavy = forkAt(27, 6, 4);   // heights 27..32, more work than the chain's 27..29
  const auto light = forkAt(27, 3, 0);   // heights 27..29, less work
  const auto other = forkAt(33, 17, 2);  // another branch from 33
  const auto below = forkAt(20, 20, 4);  // forks at or below the checkpoint
  return {
      {"pages that extend the chain in turn", 29, {slice(c, 30, 39), slice(c, 40, 49), slice(c, 50, 59), slice(c, 60, 79)}, 4, false},
      {"a first page partly held", 29, {slice(c, 25, 34), slice(c, 35, 44)}, 2, false},
      {"a page held whole, then pages that extend", 29, {slice(c, 20, 29), slice(c, 30, 39), slice(c, 40, 41)}, 3, false},
      {"a Merkle root changed mid page", 29, {slice(c, 30, 39), badRoot, slice(c, 50, 59), slice(c, 60, 69)}, 2, true},
      {"a signature changed mid page", 29, {slice(c, 30, 39), badSig, slice(c, 50, 59)}, 2, true},
      {"a page that leaves a gap", 29, {slice(c, 30, 39), slice(c, 41, 50), slice(c, 51, 60)}, 2, true},
      {"a page of another branch", 29, {slice(c, 30, 34), slice(other, 35, 49), slice(c, 50, 59)}, 2, true},
      {"a heavier fork, then pages above it", 29, {slice(heavy, 27, 30), slice(heavy, 31, 32)}, 2, false},
      {"a lighter fork, then the page above it", 29, {slice(light, 27, 29), slice(c, 30, 39)}, 2, false},
      {"a lighter fork's own next page", 29, {slice(c, 28, 29), slice(light, 27, 29), slice(heavy, 30, 32)}, 3, true},
      {"a fork at the checkpoint", 29, {slice(below, 20, 30), slice(below, 31, 39)}, 1, true},
      {"an empty chain from genesis", -1, {slice(c, 0, 9), slice(c, 10, 19)}, 2, false},
      {"an empty chain, not from genesis", -1, {slice(c, 5, 9), slice(c, 10, 19)}, 1, true},
  };
}

TEST(StorePages, AdoptedTogetherAsOneAfterAnother) {
  for (const Case& k : cases()) {
    SCOPED_TRACE(k.name);
    std::vector<Block> held;
    if (k.heldTo >= 0) held = slice(fullChain(), 0, k.heldTo);
    Store one(held), all(held);
    ASSERT_TRUE(one.s && all.s);

    // One page after the other, up to the first refused.
    std::vector<ChainStore::AdoptResult> want;
    for (const auto& p : k.pages) {
      want.push_back(one.s->TryAdoptBranch(one.s->prepareBranch(p)));
      if (!want.back().err.ok()) break;
    }
    std::vector<ChainStore::PreparedBranch> pages;
    for (const auto& p : k.pages) pages.push_back(all.s->prepareBranch(p));
    auto got = all.s->TryAdoptBranches(pages);

    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got.size(), k.tried);
    EXPECT_EQ(!got.back().err.ok(), k.refused);
    for (size_t i = 0; i < got.size(); ++i) expectSame(want[i], got[i], "page " + std::to_string(i));
    EXPECT_EQ(all.s->height(), one.s->height());
    EXPECT_EQ(all.s->headHash(), one.s->headHash());
    EXPECT_DOUBLE_EQ(all.s->totalWork(), one.s->totalWork());
    EXPECT_EQ(fileText(all.dir), fileText(one.dir));

    // The pages not tried are as they were: adopted now, they give what fresh ones give.
    for (size_t i = got.size(); i < k.pages.size(); ++i) {
      auto w = one.s->TryAdoptBranch(one.s->prepareBranch(k.pages[i]));
      auto g = all.s->TryAdoptBranch(std::move(pages[i]));
      expectSame(w, g, "untried page " + std::to_string(i));
    }
    EXPECT_EQ(fileText(all.dir), fileText(one.dir));

    // What was written loads again, every block checked.
    const int64_t h = all.s->height();
    const std::string head = all.s->headHash();
    all.s.reset();
    auto again = openChainStore(all.dir.str(), kDefaultGenesisHash, 6, kFee);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ((*again)->height(), h);
    EXPECT_EQ((*again)->headHash(), head);
  }
}

// A refused page keeps the blocks before the refused one, and the page it is given back
// with the right block then carries the chain on to the untried pages.
TEST(StorePages, TheUntriedPagesFollowOnceTheRefusedPageIsMended) {
  const auto& c = fullChain();
  Store st(slice(c, 0, 29));
  ASSERT_TRUE(st.s);
  auto bad = slice(c, 30, 39);
  bad[4].MerkleRoot = std::string(64, '3');
  test::mine(bad[4]);
  std::vector<ChainStore::PreparedBranch> pages;
  pages.push_back(st.s->prepareBranch(bad));
  pages.push_back(st.s->prepareBranch(slice(c, 40, 49)));
  pages.push_back(st.s->prepareBranch(slice(c, 50, 59)));
  auto res = st.s->TryAdoptBranches(pages);
  ASSERT_EQ(res.size(), 1u);
  ASSERT_FALSE(res[0].err.ok());
  EXPECT_EQ(res[0].err.error().message().rfind("merkleRoot mismatch at height 34: ", 0), 0u) << res[0].err.error().message();
  EXPECT_EQ(st.s->height(), 33);

  std::vector<ChainStore::PreparedBranch> rest;
  rest.push_back(st.s->prepareBranch(slice(c, 34, 39)));
  rest.push_back(std::move(pages[1]));
  rest.push_back(std::move(pages[2]));
  res = st.s->TryAdoptBranches(rest);
  ASSERT_EQ(res.size(), 3u);
  for (const auto& r : res) EXPECT_TRUE(r.changed && r.err.ok());
  EXPECT_EQ(st.s->height(), 59);
  EXPECT_EQ(st.s->headHash(), c[59].Hash);
}

}  // namespace
}  // namespace kiv
