#include "p2p/handshake_slots.hpp"

#include "p2p/tables.hpp"

namespace kiv {

bool HandshakeSlots::take(const std::string& ip) {
  std::lock_guard lk(mu_);
  if (used_ >= total_) return false;
  if (!isLoopbackIP(ip)) {
    int& n = byAddr_[ip];
    if (n >= perAddr_) return false;
    ++n;
  }
  ++used_;
  return true;
}

void HandshakeSlots::release(const std::string& ip) {
  std::lock_guard lk(mu_);
  --used_;
  if (isLoopbackIP(ip)) return;
  auto it = byAddr_.find(ip);
  if (it != byAddr_.end() && --it->second <= 0) byAddr_.erase(it);
}

int HandshakeSlots::inProgress() const {
  std::lock_guard lk(mu_);
  return used_;
}

int HandshakeSlots::fromAddr(const std::string& ip) const {
  std::lock_guard lk(mu_);
  auto it = byAddr_.find(ip);
  return it == byAddr_.end() ? 0 : it->second;
}

}  // namespace kiv
