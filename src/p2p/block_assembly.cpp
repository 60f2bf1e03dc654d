/*
 * Collects the transfers of a block that arrives as a bare header. start() fills what it can
 * through the caller's lookup, then either hands the block back at once or parks it in pending_
 * with the ids still missing; fill() puts a peer's transfers in their places and returns the block
 * when none is missing. An entry leaves pending_ when it completes, gets an empty or oversized
 * answer, passes its deadline or loses its peer. mu_ guards pending_ and bytes_, and bytes_ stays
 * the sum of the entries' own bytes.
 */
#include "p2p/block_assembly.hpp"

#include <algorithm>

#include "ledger/ledger.hpp"

namespace kiv {

BlockAssembly::Started BlockAssembly::start(Block head, const std::string& peer, Clock::time_point now,
                                            Clock::duration wait, const Lookup& held) {
  Started out;
  if (head.TxIds.size() > static_cast<size_t>(kMaxBlockTxs) || !head.P2PTxs.empty()) return out;
  {
    std::lock_guard lk(mu_);
    // Timed-out blocks go first, so they neither take up room nor make this one Busy.
    expireLocked(now);
    if (pending_.count(head.Hash)) {
      out.outcome = Outcome::Busy;
      return out;
    }
    const size_t mine = static_cast<size_t>(
        std::count_if(pending_.begin(), pending_.end(), [&](const auto& e) { return e.second.peer == peer; }));
    if (pending_.size() >= limits_.blocks || mine >= limits_.perPeer) {
      out.outcome = Outcome::Full;
      return out;
    }
  }
  // The transfers at hand are copied outside the lock (the lookup takes the node's).
  Pending p;
  p.txs.resize(head.TxIds.size());
  for (size_t i = 0; i < head.TxIds.size(); ++i) {
    const std::string& id = head.TxIds[i];
    // An id may occur twice: with ids [a, b, a] and only b held, missing[a] becomes {0, 2} and a
    // is looked up once.
    if (auto it = p.missing.find(id); it != p.missing.end()) {
      it->second.push_back(i);
      continue;
    }
    if (auto tx = held(id)) {
      p.bytes += json::sizeHint(*tx);
      p.txs[i] = std::move(tx);
    } else {
      p.missing[id].push_back(i);
    }
  }
  if (p.bytes > limits_.blockBytes) return out;
  if (p.missing.empty()) {
    p.head = std::move(head);
    out.outcome = Outcome::Complete;
    out.block = assemble(p);
    return out;
  }
  // Lists a missing id only at its first place, so the example above asks for [a].
  for (size_t i = 0; i < head.TxIds.size(); ++i)
    if (!p.txs[i] && p.missing.count(head.TxIds[i]) && p.missing[head.TxIds[i]].front() == i)
      out.missing.push_back(head.TxIds[i]);
  p.peer = peer;
  p.deadline = now + wait;
  std::lock_guard lk(mu_);
  // Another announcement may have taken the place meanwhile.
  const size_t mine = static_cast<size_t>(
      std::count_if(pending_.begin(), pending_.end(), [&](const auto& e) { return e.second.peer == peer; }));
  // The lock was free during the lookup, so the checks are repeated before the entry goes in.
  if (pending_.count(head.Hash) || pending_.size() >= limits_.blocks || mine >= limits_.perPeer) {
    out.outcome = pending_.count(head.Hash) ? Outcome::Busy : Outcome::Full;
    out.missing.clear();
    return out;
  }
  // Copied because head is moved away before the hash serves as the key.
  const std::string hash = head.Hash;
  p.head = std::move(head);
  bytes_ += p.bytes;
  pending_.emplace(hash, std::move(p));
  out.outcome = Outcome::Asked;
  return out;
}

BlockAssembly::Filled BlockAssembly::fill(const std::string& peer, const std::string& hash, std::vector<P2PTx> txs,
                                          Clock::time_point now) {
  // Ids are computed outside the lock; a transfer is known by its signed fields alone.
  std::vector<std::string> ids;
  ids.reserve(txs.size());
  for (const auto& tx : txs) ids.push_back(ComputeID(tx));
  Filled out;
  std::lock_guard lk(mu_);
  expireLocked(now);
  auto it = pending_.find(hash);
  if (it == pending_.end() || it->second.peer != peer) return out;
  out.known = true;
  Pending& p = it->second;
  if (txs.empty()) {
    eraseLocked(it);
    out.dropped = true;
    return out;
  }
  for (size_t k = 0; k < txs.size(); ++k) {
    auto m = p.missing.find(ids[k]);
    // Also skips a second copy of a transfer already placed, since its id has left missing.
    if (m == p.missing.end()) continue;
    txs[k].TxID = ids[k];
    const size_t n = json::sizeHint(txs[k]);
    // Counted once per place: 300 bytes filling two places add 600 to both totals.
    p.bytes += n * m->second.size();
    bytes_ += n * m->second.size();
    for (size_t j = 1; j < m->second.size(); ++j) p.txs[m->second[j]] = txs[k];
    // Moved only after the other places have taken their copies.
    p.txs[m->second.front()] = std::move(txs[k]);
    p.missing.erase(m);
    if (p.bytes > limits_.blockBytes) {
      eraseLocked(it);
      out.dropped = true;
      return out;
    }
  }
  if (!p.missing.empty()) return out;
  out.block = assemble(p);
  eraseLocked(it);
  return out;
}

// Needs every place in p.txs filled, since each is dereferenced unchecked. Leaves p.bytes intact
// for eraseLocked.
Block BlockAssembly::assemble(Pending& p) {
  Block b = std::move(p.head);
  b.P2PTxs.reserve(p.txs.size());
  for (auto& tx : p.txs) b.P2PTxs.push_back(std::move(*tx));
  return b;
}

void BlockAssembly::dropPeer(const std::string& peer) {
  std::lock_guard lk(mu_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    // Taken before the erase, which invalidates it.
    auto next = std::next(it);
    if (it->second.peer == peer) eraseLocked(it);
    it = next;
  }
}

void BlockAssembly::expire(Clock::time_point now) {
  std::lock_guard lk(mu_);
  expireLocked(now);
}

void BlockAssembly::expireLocked(Clock::time_point now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto next = std::next(it);
    if (it->second.deadline <= now) eraseLocked(it);
    it = next;
  }
}

// The caller holds mu_. The entry's bytes must already be counted in bytes_, or the subtraction
// would wrap around.
void BlockAssembly::eraseLocked(std::unordered_map<std::string, Pending>::iterator it) {
  bytes_ -= it->second.bytes;
  pending_.erase(it);
}

size_t BlockAssembly::pending() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

size_t BlockAssembly::bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

}  // namespace kiv
