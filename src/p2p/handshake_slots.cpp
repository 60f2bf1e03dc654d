/*
 * Counts unfinished handshakes under one mutex, in total and per source host. Each successful take
 * needs exactly one release with the same ip, because release lowers the total unconditionally.
 */
#include "p2p/handshake_slots.hpp"

#include <boost/asio/ip/address.hpp>

#include "p2p/tables.hpp"

namespace kiv {

namespace {

// The source host of ip: the address itself, or for IPv6 its /64.
std::string hostKey(const std::string& ip) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(ip, ec);
  if (ec || !a.is_v6() || a.to_v6().is_v4_mapped()) return ip;
  // Zeroing the last 8 of 16 bytes gives every address of one /64 the same key.
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace

bool HandshakeSlots::take(const std::string& ip) {
  std::lock_guard lk(mu_);
  if (used_ >= total_) return false;
  if (!isLoopbackIP(ip)) {
    int& n = byAddr_[hostKey(ip)];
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
  auto it = byAddr_.find(hostKey(ip));
  // Dropping a host at zero keeps the map no larger than the set of hosts holding slots.
  if (it != byAddr_.end() && --it->second <= 0) byAddr_.erase(it);
}

int HandshakeSlots::inProgress() const {
  std::lock_guard lk(mu_);
  return used_;
}

int HandshakeSlots::fromAddr(const std::string& ip) const {
  std::lock_guard lk(mu_);
  auto it = byAddr_.find(hostKey(ip));
  return it == byAddr_.end() ? 0 : it->second;
}

}  // namespace kiv
