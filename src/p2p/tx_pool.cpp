#include "p2p/tx_pool.hpp"

#include <algorithm>
#include <cmath>

namespace kiv {

double TxPool::floor(Clock::time_point now) const {
  if (floor_ <= 0) return 0;
  double halves = std::chrono::duration<double>(now - floorAt_) / std::chrono::duration<double>(kPoolFloorHalfLife);
  return floor_ * std::exp2(-std::max(0.0, halves));
}

void TxPool::raiseFloor(double rate, Clock::time_point now) {
  floor_ = std::max(floor(now), rate + kPoolFloorStep);
  floorAt_ = now;
}

size_t TxPool::fromPeer(const std::string& peer) const {
  for (const auto& [name, g] : groups_)
    if (auto it = g.peers.find(peer); it != g.peers.end()) return it->second.byWorth.size();
  return 0;
}

size_t TxPool::fromGroup(const std::string& group) const {
  auto it = groups_.find(group);
  return it == groups_.end() ? 0 : it->second.count;
}

namespace {

// Of two sets of entries (lowest worth first), the one to take from: the larger, then the
// one with the lower worst entry.
template <class M>
bool before(const M& a, const M& b) {
  if (a.size() != b.size()) return a.size() > b.size();
  return a.begin()->first < b.begin()->first;
}

}  // namespace

std::string TxPool::worstOf(const Group& g) const {
  const PeerEntries* pick = nullptr;
  for (const auto& [peer, e] : g.peers)
    if (!pick || before(e.byWorth, pick->byWorth)) pick = &e;
  return pick->byWorth.begin()->second;
}

TxPool::Key TxPool::worstKey(const Group& g) const {
  const Entry& e = byId_.at(worstOf(g));
  return Key{e.rate, e.seq};
}

const TxPool::Group* TxPool::largestGroup(const std::string** name) const {
  const Group* pick = nullptr;
  for (const auto& [n, g] : groups_) {
    if (n.empty() || g.count == 0) continue;
    if (!pick || g.count > pick->count || (g.count == pick->count && worstKey(g) < worstKey(*pick))) {
      pick = &g;
      *name = &n;
    }
  }
  return pick;
}

void TxPool::insert(const P2PTx& tx, double rate, const PoolSource& src) {
  const uint64_t seq = ++seq_;
  auto& g = groups_[src.group];
  ++g.count;
  g.peers[src.peer].byWorth.emplace(Key{rate, seq}, tx.TxID);
  byId_.emplace(tx.TxID, Entry{tx, rate, seq, src});
}

void TxPool::remove(const std::string& id) {
  auto it = byId_.find(id);
  if (it == byId_.end()) return;
  const Entry& e = it->second;
  auto g = groups_.find(e.src.group);
  auto p = g->second.peers.find(e.src.peer);
  p->second.byWorth.erase(Key{e.rate, e.seq});
  if (p->second.byWorth.empty()) g->second.peers.erase(p);
  if (--g->second.count == 0) groups_.erase(g);
  byId_.erase(it);
}

TxPool::AddResult TxPool::add(const P2PTx& tx, size_t bytes, const PoolSource& src, Clock::time_point now) {
  AddResult r;
  const double rate = tx.FeeDravo / static_cast<double>(std::max<size_t>(bytes, 1));
  const bool full = byId_.size() >= cap_;
  if (src.local()) {
    if (full) {
      // What the largest group brought leaves first; only a pool of this node's own
      // transfers gives up its own worst.
      const std::string* name = nullptr;
      const Group* g = largestGroup(&name);
      if (!g) g = &groups_.at("");
      r.evicted.push_back(worstOf(*g));
      remove(r.evicted.back());
    }
    insert(tx, rate, src);
    r.added = true;
    return r;
  }
  // A pool with room for all takes a burst that one peer relays; from half full on, the
  // peer's rate and shares bind.
  const bool pressed = byId_.size() >= cap_ / 2;
  auto bucket = rates_.try_emplace(src.peer, now, kPoolPeerBurst, kPoolPeerPerSecond).first;
  if (!bucket->second.allowAt(now) && pressed) return r;
  const size_t mine = fromGroup(src.group);
  const size_t peerShare = std::max<size_t>(1, cap_ / kPoolPeerShareDiv);
  const size_t groupShare = std::max<size_t>(1, cap_ / kPoolGroupShareDiv);
  const bool overShare = pressed && (fromPeer(src.peer) >= peerShare || mine >= groupShare);
  if (!full && !overShare) {
    insert(tx, rate, src);
    r.added = true;
    return r;
  }
  const std::string* largestName = nullptr;
  const Group* largest = full ? largestGroup(&largestName) : nullptr;
  if (full && !overShare && largest && largest->count > mine + 1) {
    // A less represented source takes the place of the largest one's worst transfer.
    r.evicted.push_back(worstOf(*largest));
  } else {
    // The source is the largest, or over its share: it replaces its own worst transfer
    // only by paying more per byte than that one and than the floor.
    auto own = groups_.find(src.group);
    if (own == groups_.end()) return r;
    std::string worst = worstOf(own->second);
    const double worstRate = byId_.at(worst).rate;
    if (rate <= worstRate || rate <= floor(now)) {
      if (full) raiseFloor(rate, now);
      return r;
    }
    r.evicted.push_back(std::move(worst));
  }
  remove(r.evicted.back());
  insert(tx, rate, src);
  r.added = true;
  return r;
}

std::vector<P2PTx> TxPool::ordered(int64_t limit) const {
  const size_t n = limit > 0 ? std::min<size_t>(static_cast<size_t>(limit), byId_.size()) : byId_.size();
  std::vector<P2PTx> out;
  out.reserve(n);
  // Each group's entries, best first; this node's own group leads, the others follow in
  // turn, the group with the best entry first.
  std::vector<std::vector<const Entry*>> lists;
  for (const auto& [name, g] : groups_) {
    std::vector<const Entry*> l;
    l.reserve(g.count);
    for (const auto& [peer, pe] : g.peers)
      for (const auto& [k, id] : pe.byWorth) l.push_back(&byId_.at(id));
    std::sort(l.begin(), l.end(), [](const Entry* a, const Entry* b) {
      return a->rate != b->rate ? a->rate > b->rate : a->seq < b->seq;
    });
    if (name.empty()) {
      for (size_t i = 0; i < l.size() && out.size() < n; ++i) out.push_back(l[i]->tx);
    } else {
      lists.push_back(std::move(l));
    }
  }
  std::sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) {
    return a.front()->rate != b.front()->rate ? a.front()->rate > b.front()->rate : a.front()->seq < b.front()->seq;
  });
  for (size_t round = 0; out.size() < n; ++round) {
    bool any = false;
    for (const auto& l : lists) {
      if (round >= l.size()) continue;
      any = true;
      if (out.size() < n) out.push_back(l[round]->tx);
    }
    if (!any) break;
  }
  return out;
}

}  // namespace kiv
