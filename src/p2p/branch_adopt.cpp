// Adopting a branch and handing on what it brought: the new head, and when the chain
// switched from one branch to another near its tip, the blocks above the fork point too,
// in height order. A peer still on the branch this node left then gets the whole winning
// branch in the frames it reads anyway, and joins it without asking for it.
#include "p2p/node_impl.hpp"

namespace kiv {

P2PNode::Impl::Adoption P2PNode::Impl::adoptBranch(const std::function<ChainStore::AdoptResult()>& adopt) {
  Adoption out;
  const int64_t oldHeight = chain.height();
  const int64_t base = std::max<int64_t>(0, oldHeight - kSideBranchBlocks + 1);
  const auto before = oldHeight >= 0 ? chain.getBlockHashes(base, kSideBranchBlocks) : std::vector<std::string>{};
  auto res = adopt();
  if (!res.err.ok()) noteStoreFailure(res.err.error());
  out.changed = res.changed;
  out.err = std::move(res.err);
  out.height = chain.height();
  if (!out.changed || !out.err.ok()) return out;
  out.head = chain.headCopy();
  if (before.empty() || !out.head) return out;
  const auto after = chain.getBlockHashes(base, static_cast<int64_t>(before.size()));
  size_t same = 0;
  while (same < before.size() && same < after.size() && before[same] == after[same]) ++same;
  if (same == before.size()) return out;  // only appended
  out.replaced = true;
  blockTexts.clear();  // encoded texts above the seam may be stale
  if (same == 0) return out;  // forked below the blocks compared: peers ask for that branch
  // Only blocks above this node's finality checkpoint: a peer about as high on the old
  // branch bans a competing block at or below its own.
  const int64_t from = base + static_cast<int64_t>(same);
  const int64_t count = out.head->Height - from;
  if (count > 0 && count < kSideBranchBlocks && from > out.head->Height - finalityDepth)
    out.fresh = chain.getBlocks(from, count);
  return out;
}

void P2PNode::Impl::announceAdopted(const std::string& source, Adoption& a) {
  if (!a.head) return;
  if (cfg.OnNewBlock) cfg.OnNewBlock(*a.head);
  std::vector<std::string> above{a.head->Hash};
  for (auto it = a.fresh.rbegin(); it != a.fresh.rend(); ++it) above.push_back(it->Hash);
  for (auto& b : a.fresh) {
    above.pop_back();  // what is left: the blocks built on b
    broadcastBlock(source, std::move(b), above);
  }
  a.fresh.clear();
  broadcastBlock(source, std::move(*a.head));
  a.head.reset();
}

void P2PNode::Impl::noteStoreFailure(const Error& e) {
  if (e.code() != ErrorCode::FileIo) return;
  // Distinct errors are few (a full disk, a read-only one, a failing one); the table is
  // bounded all the same.
  constexpr size_t kMaxTold = 32;
  {
    std::lock_guard lk(storeFailuresMu);
    if (storeFailuresTold.size() >= kMaxTold || !storeFailuresTold.insert(e.message()).second) return;
  }
  if (cfg.OnAlert) cfg.OnAlert("cannot store blocks of a branch: " + e.message());
}

}  // namespace kiv
