// Peers that let a sync down: they announced heights and never delivered the ranges they
// were given for them, answered a range with blocks that do not serve it, or sent pages far
// above this node's chain that nobody asked for. Each time is a strike against the peer's
// id and, for a routable peer, its address (a peer that comes back under a new id keeps
// its strikes). A struck peer does not start a sync from several peers (it may still help
// one that an unstruck peer started); at kSyncStrikesForSlot it loses its slot. Strikes are
// forgotten after a while; the table is bounded, the longest untouched entry leaves first.
// Not locked: the node's lock guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

namespace kiv {

inline constexpr int kSyncStrikesForSlot = 3;

class SyncStrikes {
 public:
  using Clock = std::chrono::steady_clock;
  SyncStrikes(size_t capacity = 4096, Clock::duration memory = std::chrono::minutes(10));

  // One more strike against the peer; the strikes it holds now.
  int add(const std::string& peerID, const std::string& ip, Clock::time_point now);
  // The strikes held against the peer: the more of its id's and its address's.
  int count(const std::string& peerID, const std::string& ip, Clock::time_point now) const;
  size_t size() const { return map_.size(); }

 private:
  struct Entry {
    int strikes = 0;
    Clock::time_point last{};
    std::list<std::string>::iterator pos;  // in order_
  };
  int bump(const std::string& key, Clock::time_point now);
  int held(const std::string& key, Clock::time_point now) const;
  static bool keyed(const std::string& ip);

  size_t capacity_;
  Clock::duration memory_;
  std::unordered_map<std::string, Entry> map_;
  std::list<std::string> order_;  // least recently struck first
};

}  // namespace kiv
