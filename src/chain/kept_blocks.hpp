// Blocks above the head that wait for the blocks below them: a relayed block that arrives
// before its parent, a hub's or a bridge caller's block ahead of this node's chain. Each is
// appended as soon as the chain reaches its parent. Bounded per source and in all, in
// blocks and bytes; a block whose gap never fills leaves after a while. No lock: the chain
// state holds one around it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "chain/chain_state.hpp"

namespace kiv {

class KeptBlocks {
 public:
  using Clock = std::chrono::steady_clock;
  explicit KeptBlocks(const KeptLimits& limits) : limits_(limits) {}

  // Keeps b, seen at `now` from `origin`, with the chain's head at `head`. False when it is
  // not kept: too far above the head, too large, or held already.
  bool keep(const Block& b, const Origin& origin, int64_t head, Clock::time_point now);
  bool holds(const std::string& hash) const { return byHash_.count(hash) != 0; }
  size_t size() const { return byHash_.size(); }

  struct Taken {
    Block block;
    Origin origin;
  };
  // The kept block that extends a head of that height and hash, taken out. Kept blocks at
  // or below the head can no longer be appended: they leave, their hashes in *dropped.
  std::optional<Taken> next(int64_t head, const std::string& headHash, std::vector<std::string>* dropped);
  // Blocks kept longer than the limit leave (hashes in *dropped). Returns the gap to ask
  // for when its last ask is older than the ask interval: from the head up to the lowest
  // kept block, named after the peer that sent that block, with how often it was asked.
  std::optional<GapAsk> due(int64_t head, Clock::time_point now, std::vector<std::string>* dropped);

 private:
  struct Entry {
    std::shared_ptr<const Block> block;
    Origin origin;
    std::string source;  // the key its bounds are counted by
    size_t bytes = 0;
    Clock::time_point since;
    uint64_t order = 0;  // arrival, for eviction
  };
  struct Source {
    size_t blocks = 0;
    size_t bytes = 0;
  };
  void remove(const std::string& hash);
  // The oldest block of the source holding the most kept blocks.
  std::string evictionVictim() const;

  const KeptLimits limits_;
  std::unordered_map<std::string, Entry> byHash_;
  std::multimap<int64_t, std::string> byHeight_;
  std::unordered_map<std::string, Source> sources_;
  size_t bytes_ = 0;
  uint64_t nextOrder_ = 0;
  Clock::time_point lastAsk_{};
  int asks_ = 0;  // of the current lowest gap
  int64_t askedFor_ = -1;  // the height of the lowest kept block when last asked
};

}  // namespace kiv
