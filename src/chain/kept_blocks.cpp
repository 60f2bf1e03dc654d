#include "chain/kept_blocks.hpp"

#include "core/record.hpp"
#include "ledger/records.hpp"

namespace kiv {

namespace {

std::string sourceKey(const Origin& o) {
  if (!o.peer.empty()) return "peer:" + o.peer;
  return "route:" + std::to_string(static_cast<int>(o.source));
}

}  // namespace

bool KeptBlocks::keep(const Block& b, const Origin& origin, int64_t head, Clock::time_point now) {
  if (b.Height <= head + 1 || b.Height > head + limits_.ahead || byHash_.count(b.Hash)) return false;
  const size_t bytes = json::sizeHint(b);
  if (bytes > limits_.bytesPerSource || bytes > limits_.bytes) return false;
  const std::string key = sourceKey(origin);
  // Room is made within the source first, so that one source cannot push out the others.
  for (;;) {
    Source& s = sources_[key];
    if (s.blocks < limits_.blocksPerSource && s.bytes + bytes <= limits_.bytesPerSource) break;
    std::string oldest;
    uint64_t order = UINT64_MAX;
    for (const auto& [h, e] : byHash_)
      if (e.source == key && e.order < order) {
        order = e.order;
        oldest = h;
      }
    remove(oldest);
  }
  while (byHash_.size() >= limits_.blocks || bytes_ + bytes > limits_.bytes) remove(evictionVictim());
  Entry e{std::make_shared<const Block>(b), origin, key, bytes, now, nextOrder_++};
  byHeight_.emplace(b.Height, b.Hash);
  Source& s = sources_[key];
  ++s.blocks;
  s.bytes += bytes;
  bytes_ += bytes;
  byHash_.emplace(b.Hash, std::move(e));
  return true;
}

std::optional<KeptBlocks::Taken> KeptBlocks::next(int64_t head, const std::string& headHash,
                                                  std::vector<std::string>* dropped) {
  while (!byHeight_.empty() && byHeight_.begin()->first <= head) {
    std::string h = byHeight_.begin()->second;
    dropped->push_back(h);
    remove(h);
  }
  auto [lo, hi] = byHeight_.equal_range(head + 1);
  for (auto it = lo; it != hi; ++it) {
    auto e = byHash_.find(it->second);
    if (e == byHash_.end() || e->second.block->PrevHash != headHash) continue;
    Taken t{*e->second.block, e->second.origin};
    remove(it->second);
    return t;
  }
  return std::nullopt;
}

std::optional<GapAsk> KeptBlocks::due(int64_t head, Clock::time_point now, std::vector<std::string>* dropped) {
  std::vector<std::string> old;
  for (const auto& [h, e] : byHash_)
    if (now - e.since >= limits_.keepFor) old.push_back(h);
  for (const auto& h : old) remove(h);
  dropped->insert(dropped->end(), old.begin(), old.end());
  // The lowest kept block above head + 1 names the gap.
  auto it = byHeight_.upper_bound(head + 1);
  if (it == byHeight_.end()) return std::nullopt;
  const int64_t lowest = it->first;
  if (lowest != askedFor_) {
    askedFor_ = lowest;
    asks_ = 0;
  } else if (now - lastAsk_ < limits_.askAgain) {
    return std::nullopt;
  }
  lastAsk_ = now;
  GapAsk a{head + 1, lowest - 1, byHash_.at(it->second).origin.peer, asks_++};
  return a;
}

void KeptBlocks::remove(const std::string& hash) {
  auto it = byHash_.find(hash);
  if (it == byHash_.end()) return;
  const Entry& e = it->second;
  auto [lo, hi] = byHeight_.equal_range(e.block->Height);
  for (auto p = lo; p != hi; ++p)
    if (p->second == hash) {
      byHeight_.erase(p);
      break;
    }
  auto s = sources_.find(e.source);
  if (s != sources_.end()) {
    s->second.blocks -= 1;
    s->second.bytes -= e.bytes;
    if (s->second.blocks == 0) sources_.erase(s);
  }
  bytes_ -= e.bytes;
  byHash_.erase(it);
}

std::string KeptBlocks::evictionVictim() const {
  std::string busiest;
  size_t most = 0;
  for (const auto& [key, s] : sources_)
    if (s.blocks > most) {
      most = s.blocks;
      busiest = key;
    }
  std::string oldest;
  uint64_t order = UINT64_MAX;
  for (const auto& [h, e] : byHash_)
    if (e.source == busiest && e.order < order) {
      order = e.order;
      oldest = h;
    }
  return oldest;
}

}  // namespace kiv
