// The ban on a refused branch follows the refusal's code. Peers that ban by the words a
// refusal's message holds ("mismatch", "exceeds target", "ML-DSA-65", "invalid genesis")
// must come to the same verdict for every refusal the block checks and the chain store
// give; each refusal here is produced by the real check. A block or branch below the
// finality checkpoint ("finality" in its message) bans nobody: its sender broke no rule.
#include <gtest/gtest.h>

#include <functional>

#include "p2p/branch_refusal.hpp"
#include "support/signing.hpp"
#include "support/tempdir.hpp"

namespace kiv {
namespace {

bool holdsListedWord(const std::string& message) {
  for (const char* w : {"mismatch", "exceeds target", "ML-DSA-65", "invalid genesis"})
    if (message.find(w) != std::string::npos) return true;
  return false;
}

// Heights 0..10; block 2 carries a transfer.
const std::vector<Block>& chain11() {
  static const std::vector<Block> c = [] {
    auto ch = test::makeChain(3, 1);
    test::extendChain(ch, 8, 0);
    return ch;
  }();
  return c;
}

// n blocks on top of chain11's first `from` blocks, mined by another key.
std::vector<Block> branchFrom(int64_t from, int n, double bits) {
  std::vector<Block> base(chain11().begin(), chain11().begin() + from);
  test::extendChain(base, n, 0, bits, test::testKey(8).prefixed());
  return std::vector<Block>(base.begin() + from, base.end());
}

std::unique_ptr<ChainStore> openStore(const test::TempDir& d, const std::vector<Block>& blocks) {
  auto s = openChainStore(d.str(), kDefaultGenesisHash, 6, 0.001);
  if (!s.ok()) throw std::runtime_error(s.error().message());
  for (const auto& b : blocks)
    if (auto st = (*s)->appendVerified(b); !st.ok()) throw std::runtime_error(st.error().message());
  return std::move(*s);
}

TEST(BranchRefusal, BanVerdictOfEveryRefusalAgreesWithTheWordsOfItsMessage) {
  const auto& c = chain11();
  auto check = [](Block b, const Block* prev, std::string_view genesis = kDefaultGenesisHash) {
    return verifyBlockFull(b, prev, genesis, 0.001);
  };
  test::TempDir full, empty;
  auto store = openStore(full, c);  // head 10, finalized up to 4
  auto none = openStore(empty, {});

  struct Case {
    const char* name;
    std::function<Status()> refuse;
    ErrorCode code;
    int64_t height;
  };
  const std::vector<Case> cases = {
      {"nil block", [] { return verifyBlockFull(static_cast<Block*>(nullptr), nullptr, "", 0); }, ErrorCode::NilBlock,
       -1},
      {"too many transfers",
       [&] {
         Block b = c[3];
         b.TxIds.assign(kMaxBlockTxs + 1, "id");
         return check(b, &c[2]);
       },
       ErrorCode::TooManyTxs, -1},
      {"genesis not at height 0", [&] { return check(c[1], nullptr); }, ErrorCode::GenesisHeight, 1},
      {"genesis prevHash",
       [&] {
         Block g = c[0];
         g.PrevHash = "x";
         return check(g, nullptr);
       },
       ErrorCode::GenesisPrevHash, 0},
      {"another genesis", [&] { return check(test::makeGenesis(test::testKey(9).prefixed()), nullptr); },
       ErrorCode::GenesisHashMismatch, 0},
      {"height", [&] { return check(c[3], &c[1]); }, ErrorCode::HeightMismatch, 3},
      {"prevHash",
       [&] {
         Block b = c[3];
         b.PrevHash = "x";
         return check(b, &c[2]);
       },
       ErrorCode::PrevHashMismatch, 3},
      {"merkleRoot",
       [&] {
         Block b = c[3];
         b.MerkleRoot = "x";
         return check(b, &c[2]);
       },
       ErrorCode::MerkleRootMismatch, 3},
      {"block hash",
       [&] {
         Block b = c[3];
         b.Nonce += "x";
         return check(b, &c[2]);
       },
       ErrorCode::BlockHashMismatch, 3},
      {"hash above its target",
       [&] {
         Block b = c[3];
         b.TargetHex = std::string(64, '0');
         return check(b, &c[2]);
       },
       ErrorCode::HashAboveTarget, 3},
      {"hash above its difficultyBits target",
       [&] {
         Block b = c[3];
         b.TargetHex.clear();
         b.DifficultyBits = 250;
         return check(b, &c[2]);
       },
       ErrorCode::HashAboveDifficultyBits, 3},
      {"carried transfer",
       [&] {
         Block b = c[2];
         b.P2PTxs[0].Amount = "";
         return check(b, &c[1]);
       },
       ErrorCode::BlockTxInvalid, 2},
      {"fork below the head", [&] { return store->appendVerified(branchFrom(7, 1, 2)[0]); }, ErrorCode::ForkBelowHead,
       7},
      {"block below the checkpoint", [&] { return store->appendVerified(branchFrom(2, 1, 2)[0]); },
       ErrorCode::FinalityViolation, 2},
      {"reorganisation below the checkpoint", [&] { return store->TryAdoptBranch(branchFrom(4, 8, 6)).err; },
       ErrorCode::CheckpointViolation, 4},
      {"branch with a gap",
       [&] {
         auto gap = branchFrom(11, 2, 2);
         gap.erase(gap.begin());
         return store->TryAdoptBranch(gap).err;
       },
       ErrorCode::BranchGap, 12},
      {"branch of a higher fork that does not link",
       [&] {
         auto unlinked = branchFrom(6, 5, 4);
         unlinked[0].PrevHash = std::string(64, '2');
         test::mine(unlinked[0]);
         return store->TryAdoptBranch(unlinked).err;
       },
       ErrorCode::PrevHashMismatch, 6},
      {"branch on an empty chain",
       [&] { return none->TryAdoptBranch(std::vector<Block>(c.begin() + 3, c.end())).err; },
       ErrorCode::BranchOnEmptyChain, 3},
  };
  for (const auto& k : cases) {
    Status st = k.refuse();
    ASSERT_FALSE(st.ok()) << k.name;
    const Error& e = st.error();
    EXPECT_EQ(e.code(), k.code) << k.name << ": " << e.message();
    if (k.height >= 0) {
      EXPECT_EQ(e.height(), k.height) << k.name << ": " << e.message();
    }
    EXPECT_EQ(refusalBansPeer(e.code()), holdsListedWord(e.message())) << k.name << ": " << e.message();
  }
  EXPECT_EQ(store->height(), 10);  // none of it changed the chain
  // Failures of this node itself (writing its chain file, say) carry no code: no one is
  // banned for them, whatever their message says.
  EXPECT_FALSE(refusalBansPeer(ErrorCode::Unspecified));
}

}  // namespace
}  // namespace kiv
