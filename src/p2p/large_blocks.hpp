// The last few blocks this node relayed as a header to its node links, kept so that the
// transfers those peers ask for are served without reading the chain file again.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "ledger/records.hpp"

namespace kiv {

class LargeBlocks {
 public:
  explicit LargeBlocks(size_t keep = 4) : keep_(keep) {}

  void put(std::shared_ptr<const Block> b) {
    std::lock_guard lk(mu_);
    for (const auto& x : blocks_)
      if (x->Hash == b->Hash) return;
    blocks_.push_back(std::move(b));
    while (blocks_.size() > keep_) blocks_.pop_front();
  }
  std::shared_ptr<const Block> get(const std::string& hash) const {
    std::lock_guard lk(mu_);
    for (const auto& x : blocks_)
      if (x->Hash == hash) return x;
    return nullptr;
  }

 private:
  const size_t keep_;
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<const Block>> blocks_;
};

}  // namespace kiv
