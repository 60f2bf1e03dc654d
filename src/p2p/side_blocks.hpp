// Blocks of other branches that peers relayed and that did not extend this node's chain,
// kept a while so that the block which later makes their branch the heavier one can be
// joined to them here, without asking a peer for the branch first. Bounded in blocks and
// bytes; the oldest leave first. Its own lock: any connection may use it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ledger/ledger.hpp"

namespace kiv {

inline constexpr size_t kSideBlocks = 64;
inline constexpr size_t kSideBlockBytes = 4u << 20;
// Blocks of a branch joined here, and of a branch switched to that are relayed one by one.
inline constexpr int64_t kSideBranchBlocks = 8;

class SideBlocks {
 public:
  explicit SideBlocks(size_t maxBlocks = kSideBlocks, size_t maxBytes = kSideBlockBytes)
      : maxBlocks_(maxBlocks), maxBytes_(maxBytes) {}

  // Keeps b (a block too large for the byte bound is not kept).
  void put(const Block& b);
  void erase(const std::string& hash);
  size_t size() const;

  // The branch that ends with, or passes through, `b`: the kept blocks below it down to
  // the first whose parent `onChain` knows (a height and a hash of this node's chain), then
  // b, then kept blocks that follow it. Empty when the blocks below do not reach the chain
  // within kSideBranchBlocks blocks.
  std::vector<Block> branchThrough(const Block& b,
                                   const std::function<bool(int64_t height, const std::string& hash)>& onChain) const;

 private:
  struct Entry {
    Block block;
    size_t bytes;
  };
  void evictLocked();

  const size_t maxBlocks_, maxBytes_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> byHash_;
  std::unordered_multimap<std::string, std::string> byParent_;  // prevHash -> hash
  std::deque<std::string> order_;                               // oldest first
  size_t bytes_ = 0;
};

}  // namespace kiv
