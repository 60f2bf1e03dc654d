#include "p2p/node_parts.hpp"

namespace kiv {

bool LiveConns::add(const std::shared_ptr<PeerTransport>& c) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  conns_[c.get()] = c;
  return true;
}

void LiveConns::drop(PeerTransport* c) {
  std::lock_guard lk(mu_);
  conns_.erase(c);
}

void LiveConns::closeAll() {
  std::vector<std::shared_ptr<PeerTransport>> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [ptr, w] : conns_)
      if (auto c = w.lock()) all.push_back(std::move(c));
  }
  for (auto& c : all) c->close();  // outside the lock: a close may end a task that drops itself
}

void LiveConns::clear() {
  std::lock_guard lk(mu_);
  conns_.clear();
}

bool StoreFailures::firstTime(const std::string& text) {
  // Distinct errors are few (a full disk, a read-only one, a failing one); the table is
  // bounded all the same.
  constexpr size_t kMaxTold = 32;
  std::lock_guard lk(mu_);
  return told_.size() < kMaxTold && told_.insert(text).second;
}

}  // namespace kiv
