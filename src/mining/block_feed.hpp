// The block feed: blocks the node accepted from peers, handed to the autonomous search so
// that a peer's block at the height being mined stops it. Bounded; the node never waits.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <condition_variable>
#include <optional>

#include "core/context.hpp"
#include "ledger/records.hpp"

namespace kiv {

class BlockFeed {
 public:
  static constexpr size_t kCapacity = 32;

  // Queues a copy without waiting; false (the block dropped) when the feed is full.
  bool tryPut(const Block& b) {
    {
      std::lock_guard lk(mu_);
      if (q_.size() >= kCapacity) return false;
      q_.push_back(b);
    }
    cv_.notify_one();
    return true;
  }

  // Takes the oldest block, waiting until one arrives or ctx ends (then none).
  std::optional<Block> take(const Context& ctx) {
    auto wake = ctx.onDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ctx.done() || !q_.empty(); });
    if (ctx.done()) return std::nullopt;
    Block b = std::move(q_.front());
    q_.pop_front();
    return b;
  }

  size_t size() {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Block> q_;
};

}  // namespace kiv
