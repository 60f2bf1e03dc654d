// Encoded blocks kept for answering "get_blocks": a syncing peer asks for the blocks
// right after the ones it was last sent, so those are encoded ahead while it verifies,
// and peers syncing the same range share the work. Bounded by bytes, oldest out first.
// Keyed by block hash: a stored block's content under a hash changes only through a
// branch adoption, which clears the cache.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kiv {

class BlockTexts {
 public:
  using Text = std::shared_ptr<const std::string>;
  explicit BlockTexts(size_t maxBytes = 48u << 20) : max_(maxBytes) {}

  Text get(const std::string& hash) {
    std::lock_guard lk(mu_);
    auto it = map_.find(hash);
    return it == map_.end() ? nullptr : it->second;
  }
  void put(const std::string& hash, Text t) {
    std::lock_guard lk(mu_);
    if (!t || t->size() > max_ || map_.count(hash)) return;
    bytes_ += t->size();
    map_.emplace(hash, std::move(t));
    order_.push_back(hash);
    while (bytes_ > max_ && !order_.empty()) {
      auto it = map_.find(order_.front());
      if (it != map_.end()) {
        bytes_ -= it->second->size();
        map_.erase(it);
      }
      order_.pop_front();
    }
  }
  void clear() {
    std::lock_guard lk(mu_);
    map_.clear();
    order_.clear();
    bytes_ = 0;
  }

 private:
  std::mutex mu_;
  size_t max_;
  size_t bytes_ = 0;
  std::unordered_map<std::string, Text> map_;
  std::deque<std::string> order_;
};

}  // namespace kiv
