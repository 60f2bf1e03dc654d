/*
 * Blocks are held by hash, with a second index from parent hash to child hash and a queue of
 * arrivals that decides who leaves first. Insertion updates all three and then evicts down to the
 * bounds. A branch lookup walks down through parent hashes to the chain, then up through the
 * parent index. One mutex guards all of it.
 */
#include "p2p/side_blocks.hpp"

#include <algorithm>

#include "p2p/frame.hpp"

namespace kiv {

void SideBlocks::put(const Block& b) {
  const size_t bytes = json::sizeHint(b);
  // Once queued, such a block would push out every other block before leaving itself.
  if (bytes > maxBytes_) return;
  std::lock_guard lk(mu_);
  if (byHash_.count(b.Hash)) return;
  byHash_.emplace(b.Hash, Entry{b, bytes});
  byParent_.emplace(b.PrevHash, b.Hash);
  order_.push_back(b.Hash);
  bytes_ += bytes;
  evictLocked();
}

void SideBlocks::erase(const std::string& hash) {
  std::lock_guard lk(mu_);
  auto it = byHash_.find(hash);
  if (it == byHash_.end()) return;
  auto [lo, hi] = byParent_.equal_range(it->second.block.PrevHash);
  for (auto p = lo; p != hi; ++p) {
    if (p->second != hash) continue;
    byParent_.erase(p);
    break;
  }
  bytes_ -= it->second.bytes;
  byHash_.erase(it);
  // Its place in order_ is given up when it comes to leave.
}

size_t SideBlocks::size() const {
  std::lock_guard lk(mu_);
  return byHash_.size();
}

void SideBlocks::evictLocked() {
  // Erased hashes linger in order_, so its length is bounded too: with maxBlocks_ 64, a 129th
  // entry starts eviction even if few blocks are held.
  while (!order_.empty() && (byHash_.size() > maxBlocks_ || bytes_ > maxBytes_ || order_.size() > 2 * maxBlocks_)) {
    std::string h = std::move(order_.front());
    order_.pop_front();
    auto it = byHash_.find(h);
    if (it == byHash_.end()) continue;  // erased before
    auto [lo, hi] = byParent_.equal_range(it->second.block.PrevHash);
    for (auto p = lo; p != hi; ++p) {
      if (p->second != h) continue;
      byParent_.erase(p);
      break;
    }
    bytes_ -= it->second.bytes;
    byHash_.erase(it);
  }
}

std::vector<Block> SideBlocks::branchThrough(
    const Block& b, const std::function<bool(int64_t, const std::string&)>& onChain) const {
  std::lock_guard lk(mu_);
  std::vector<const Block*> below;  // highest first
  const Block* low = &b;
  bool joined = false;
  for (int64_t k = 0; k < kSideBranchBlocks && low->Height > 0; ++k) {
    // Runs under mu_, so onChain must not call back into this object. With b at height 10 and the
    // chain holding its ancestor at 8, the first pass collects 9 and the second joins.
    if (onChain(low->Height - 1, low->PrevHash)) {
      joined = true;
      break;
    }
    auto it = byHash_.find(low->PrevHash);
    if (it == byHash_.end() || it->second.block.Height != low->Height - 1) break;
    low = &it->second.block;
    below.push_back(low);
  }
  if (!joined) return {};
  std::vector<Block> branch;
  for (auto it = below.rbegin(); it != below.rend(); ++it) branch.push_back(**it);
  branch.push_back(b);
  // Blocks on top of b that arrived before it.
  while (static_cast<int64_t>(branch.size()) < kSideBranchBlocks) {
    auto [lo, hi] = byParent_.equal_range(branch.back().Hash);
    const Block* next = nullptr;
    for (auto p = lo; p != hi && !next; ++p) {
      auto it = byHash_.find(p->second);
      // Among siblings the first match wins, in no particular order.
      if (it != byHash_.end() && it->second.block.Height == branch.back().Height + 1) next = &it->second.block;
    }
    if (!next) break;
    branch.push_back(*next);
  }
  return branch;
}

}  // namespace kiv
