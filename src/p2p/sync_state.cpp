/*
 * Keeps the page requests sent to one peer in a queue and matches answers against it. planAhead
 * only works out what to send. The caller has to pass each request to asked once it is out, or the
 * next plan proposes the same pages again.
 */
#include "p2p/sync_state.hpp"

#include <algorithm>

namespace kiv {

void SyncState::asked(int64_t from, int64_t limit) {
  if (asks_.size() >= kMaxAsks) asks_.pop_front();  // long unanswered
  asks_.push_back(Ask{from, limit, false});
}

std::optional<SyncState::Ask> SyncState::answered(int64_t first) {
  if (asks_.empty()) return std::nullopt;
  if (first < 0) {
    auto a = asks_.front();
    asks_.pop_front();
    return a;
  }
  for (size_t i = 0; i < asks_.size(); ++i) {
    if (asks_[i].from != first) continue;
    auto a = asks_[i];
    asks_.erase(asks_.begin(), asks_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return a;
  }
  return std::nullopt;
}

std::vector<SyncState::Ask> SyncState::planAhead(int64_t next, int64_t pageBlocks, int64_t peerHeight) {
  int out = 0;
  for (auto& a : asks_) {
    ++out;
    if (a.stale) continue;
    // With next at 101, a request from 101 for 50 blocks moves next to 151, and one from 201 then
    // leaves a gap and goes stale.
    if (a.from == next) next = a.from + a.limit;
    else if (a.from > next) a.stale = true;
  }
  pageBlocks = std::clamp<int64_t>(pageBlocks, 1, kPageSize);
  std::vector<Ask> plan;
  for (; out < kPagesAhead && next <= peerHeight; ++out, next += pageBlocks) plan.push_back(Ask{next, pageBlocks});
  aheadNext_ = next;
  aheadBlocks_ = pageBlocks;
  return plan;
}

bool SyncState::pageAsked() const {
  return std::any_of(asks_.begin(), asks_.end(), [](const Ask& a) { return !a.stale; });
}

}  // namespace kiv
