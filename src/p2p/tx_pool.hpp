// The pool of transfers waiting for a block. Transfers cost their sender nothing but the fee
// it names, so the pool keeps room for every source instead of serving the first to fill it:
// - this node's own transfers (the bridge API) always get in;
// - once the pool is half full, a peer and its network group may hold only a share, and a
//   peer adds only so many a second (below that, one peer relaying a burst is no threat);
// - a full pool makes room for a source less represented than the largest one by dropping
//   the lowest fee per byte that the largest group (and in it the largest peer) brought;
//   the largest group itself gets in only by outbidding its own worst entry and a minimum
//   fee per byte that rises with every refusal and decays after;
// - blocks take this node's own transfers first, then the groups in turn, each by fee per
//   byte, so that no one source fills every block.
// Not locked here: the node's lock guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ledger/records.hpp"
#include "p2p/token_bucket.hpp"

namespace kiv {

inline constexpr size_t kPoolPeerShareDiv = 8;   // a peer holds at most capacity / 8
inline constexpr size_t kPoolGroupShareDiv = 4;  // a network group at most capacity / 4
inline constexpr double kPoolPeerBurst = 200;    // transfers a peer adds at once ...
inline constexpr double kPoolPeerPerSecond = 20;  // ... and then each second
// The refusal floor halves in this time, and a refused fee per byte raises it by a step.
inline constexpr auto kPoolFloorHalfLife = std::chrono::seconds(60);
inline constexpr double kPoolFloorStep = 1e-9;

// Where a transfer came from: a peer and its network group; both empty for this node's own.
struct PoolSource {
  std::string peer;
  std::string group;
  bool local() const { return peer.empty(); }
};

class TxPool {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TxPool(size_t capacity) : cap_(capacity) {}

  struct AddResult {
    bool added = false;
    std::vector<std::string> evicted;  // ids that left to make room
  };
  // Takes a verified transfer (its id filled in, not in the pool) of `bytes` encoded bytes.
  AddResult add(const P2PTx& tx, size_t bytes, const PoolSource& src, Clock::time_point now);
  bool contains(const std::string& id) const { return byId_.count(id) != 0; }
  const P2PTx* find(const std::string& id) const {
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : &it->second.tx;
  }
  size_t size() const { return byId_.size(); }
  void remove(const std::string& id);
  // A peer that left: its rate allowance is forgotten (its transfers stay).
  void forgetPeer(const std::string& peer) { rates_.erase(peer); }
  // Up to limit transfers (all for limit <= 0) in the order blocks take them.
  std::vector<P2PTx> ordered(int64_t limit) const;
  // The fee per byte the largest group must beat to get into a full pool.
  double floor(Clock::time_point now) const;
  // Entries brought by a peer, and by a group.
  size_t fromPeer(const std::string& peer) const;
  size_t fromGroup(const std::string& group) const;

 private:
  struct Entry {
    P2PTx tx;
    double rate;  // fee per byte
    uint64_t seq;
    PoolSource src;
  };
  // Lowest fee per byte first; among equal ones the youngest first.
  struct Key {
    double rate;
    uint64_t seq;
    bool operator<(const Key& o) const { return rate != o.rate ? rate < o.rate : seq > o.seq; }
  };
  struct PeerEntries {
    std::map<Key, std::string> byWorth;  // key -> id
  };
  struct Group {
    size_t count = 0;
    std::unordered_map<std::string, PeerEntries> peers;
  };

  // The id to drop from group g: the worst of its largest peer.
  std::string worstOf(const Group& g) const;
  Key worstKey(const Group& g) const;
  // The largest group of peers' transfers (of equal ones, the one with the lowest worst
  // entry), or nullptr when there is none.
  const Group* largestGroup(const std::string** name) const;
  void raiseFloor(double rate, Clock::time_point now);
  void insert(const P2PTx& tx, double rate, const PoolSource& src);

  size_t cap_;
  uint64_t seq_ = 0;
  std::unordered_map<std::string, Entry> byId_;
  std::unordered_map<std::string, Group> groups_;  // "" holds this node's own
  std::unordered_map<std::string, tokenBucket> rates_;
  double floor_ = 0;
  Clock::time_point floorAt_{};
};

}  // namespace kiv
