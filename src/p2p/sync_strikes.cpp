/*
 * Counts strikes under two keys, one for the peer's id and one for its address. A map finds the
 * entry for a key, and a list orders the keys by their last strike. Each entry points at its place
 * in the list, so the two have to change together.
 */
#include "p2p/sync_strikes.hpp"

#include <algorithm>

#include "p2p/tables.hpp"

namespace kiv {

SyncStrikes::SyncStrikes(size_t capacity, Clock::duration memory)
    : capacity_(std::max<size_t>(1, capacity)), memory_(memory) {}

// Loopback peers share one address (local test networks): only their ids count.
bool SyncStrikes::keyed(const std::string& ip) { return !ip.empty() && !isLoopbackIP(ip); }

int SyncStrikes::add(const std::string& peerID, const std::string& ip, Clock::time_point now) {
  int n = peerID.empty() ? 0 : bump("peer:" + peerID, now);
  // An address with 2 strikes gives 3 to a peer under a new id, whose own count is 1.
  if (keyed(ip)) n = std::max(n, bump("ip:" + ip, now));
  return n;
}

int SyncStrikes::count(const std::string& peerID, const std::string& ip, Clock::time_point now) const {
  int n = peerID.empty() ? 0 : held("peer:" + peerID, now);
  if (keyed(ip)) n = std::max(n, held("ip:" + ip, now));
  return n;
}

int SyncStrikes::bump(const std::string& key, Clock::time_point now) {
  auto it = map_.find(key);
  if (it == map_.end()) {
    if (map_.size() >= capacity_) {
      map_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(key);
    it = map_.emplace(key, Entry{0, now, std::prev(order_.end())}).first;
  } else {
    order_.splice(order_.end(), order_, it->second.pos);
  }
  Entry& e = it->second;
  // The whole count lapses once more than memory_ has passed since the last strike; until then a
  // new strike extends it.
  if (now - e.last > memory_) e.strikes = 0;
  e.strikes += 1;
  e.last = now;
  return e.strikes;
}

int SyncStrikes::held(const std::string& key, Clock::time_point now) const {
  auto it = map_.find(key);
  if (it == map_.end() || now - it->second.last > memory_) return 0;
  return it->second.strikes;
}

}  // namespace kiv
