/*
 * Keeps a sync's ranges in a map by first height, each with the peer asked, the time of asking and
 * whether the answer came. claim fills gaps in that map, arrived turns an unanswered entry into a
 * buffered one, and done removes it and moves next_ forward. giveBack, drop and the two lateness
 * checks erase unanswered entries, which reopens their heights as gaps for the next claim. Bytes
 * buffered plus the largest answers still due limit what claim hands out.
 */
#include "p2p/range_plan.hpp"

#include <algorithm>

namespace kiv {

// The window is at least one height, or claim could never hand out next_.
RangePlan::RangePlan(int64_t windowBlocks, size_t maxBytes, size_t frameBytes)
    : window_(std::max<int64_t>(1, windowBlocks)), maxBytes_(maxBytes), frameBytes_(frameBytes) {}

// A target below next leaves the plan inactive, so claim gives nothing; RangeSync passes -1 this
// way when a sync ends.
void RangePlan::reset(int64_t next, int64_t target) {
  ranges_.clear();
  dropped_.clear();
  delivered_.clear();
  answerTime_.clear();
  next_ = next;
  target_ = target;
  bytes_ = 0;
}

void RangePlan::raiseTarget(int64_t target) { target_ = std::max(target_, target); }

size_t RangePlan::outstanding() const {
  return static_cast<size_t>(std::count_if(ranges_.begin(), ranges_.end(), [](const auto& r) { return !r.second.arrived; }));
}

size_t RangePlan::outstandingFrameBytes() const {
  size_t n = 0;
  for (const auto& [from, e] : ranges_)
    if (!e.arrived) n += e.frame;
  return n;
}

std::optional<RangePlan::Range> RangePlan::claim(const std::string& peer, int64_t peerHeight, int64_t maxBlocks,
                                                 SteadyClock::time_point now, size_t frameBytes) {
  if (!active() || dropped(peer) || maxBlocks < 1) return std::nullopt;
  // Every range out may come back as a full frame.
  const size_t frame = frameBytes ? frameBytes : frameBytes_;
  // An exclusive bound: with next_ 101, a window of 16000, target_ 500 and peerHeight 300 it is
  // min(501, 16101, 301) = 301.
  const int64_t top = std::min({target_ + 1, next_ + window_, peerHeight + 1});
  if (!delivered_.empty() && !delivered_.count(peer)) {
    // An untried peer: one range at a time, the highest free one.
    for (const auto& [from, e] : ranges_)
      if (e.peer == peer && !e.arrived) return std::nullopt;
    int64_t gapEnd = top;
    // Walks down from top past ranges that touch or cover gapEnd. With [101, 151) and [251, 301)
    // out and top 301, gapEnd falls to 251 and the walk stops at 151; for maxBlocks 40 the claim
    // is then [211, 251).
    for (auto it = ranges_.lower_bound(top); it != ranges_.begin();) {
      --it;
      const int64_t end = it->first + it->second.count;
      if (end < gapEnd) break;  // the gap [end, gapEnd) is free
      gapEnd = std::min(gapEnd, it->first);
    }
    int64_t gapStart = next_;
    {
      auto below = ranges_.lower_bound(gapEnd);
      if (below != ranges_.begin()) gapStart = std::max(gapStart, std::prev(below)->first + std::prev(below)->second.count);
    }
    if (gapEnd <= gapStart) return std::nullopt;
    const int64_t from = std::max(gapStart, gapEnd - maxBlocks);
    // The range at next_ is exempt from the byte bound: buffered pages above it cannot be adopted,
    // and their bytes freed, until it arrives.
    if (from != next_ && bytes_ + outstandingFrameBytes() + frame > maxBytes_) return std::nullopt;
    ranges_[from] = Entry{peer, gapEnd - from, now, false, 0, frame};
    return Range{from, gapEnd - from};
  }
  // The lowest gap between the ranges handed out.
  int64_t h = next_, gapEnd = target_ + 1;
  for (const auto& [from, e] : ranges_) {
    if (from > h) {
      gapEnd = from;
      break;
    }
    h = std::max(h, from + e.count);
  }
  int64_t end = std::min({gapEnd, target_ + 1, next_ + window_, h + maxBlocks, peerHeight + 1});
  if (end <= h) return std::nullopt;
  if (h != next_ && bytes_ + outstandingFrameBytes() + frame > maxBytes_) return std::nullopt;
  ranges_[h] = Entry{peer, end - h, now, false, 0, frame};
  return Range{h, end - h};
}

bool RangePlan::arrived(const std::string& peer, int64_t from, int64_t count, size_t bytes,
                        SteadyClock::time_point now) {
  auto it = ranges_.find(from);
  if (it == ranges_.end() || it->second.peer != peer || it->second.arrived) return false;
  const auto took = std::max(SteadyClock::duration::zero(), now - it->second.asked);
  auto [t, fresh] = answerTime_.try_emplace(peer, took);
  // A new answer weighs one quarter: a usual 400 ms followed by 800 ms gives (1200 + 800) / 4 =
  // 500 ms.
  if (!fresh) t->second = (t->second * 3 + took) / 4;
  // An empty answer frees the heights and counts towards the answer time, but does not make the
  // peer one that has delivered.
  if (count < 1) {
    ranges_.erase(it);
    return false;
  }
  delivered_.insert(peer);
  Entry& e = it->second;
  // If 50 heights were asked from 101 and 30 came, the entry shrinks to [101, 131) and claim finds
  // 131 to 150 as a gap.
  e.count = std::min(e.count, count);
  e.arrived = true;
  e.bytes = bytes;
  bytes_ += bytes;
  peakBytes_ = std::max(peakBytes_, bytes_);
  return true;
}

// An unanswered entry at from is left alone, and next_ never moves back, even when the caller
// passes a lower height.
void RangePlan::done(int64_t from, int64_t next) {
  auto it = ranges_.find(from);
  if (it != ranges_.end() && it->second.arrived) {
    bytes_ -= it->second.bytes;
    ranges_.erase(it);
  }
  next_ = std::max(next_, next);
}

void RangePlan::giveBack(const std::string& peer, int64_t from) {
  auto it = ranges_.find(from);
  if (it != ranges_.end() && it->second.peer == peer && !it->second.arrived) ranges_.erase(it);
}

void RangePlan::drop(const std::string& peer) {
  dropped_.insert(peer);
  std::erase_if(ranges_, [&](const auto& r) { return r.second.peer == peer && !r.second.arrived; });
}

std::vector<std::string> RangePlan::overdue(SteadyClock::time_point now, SteadyClock::duration stall) {
  // Names are collected first because drop erases from ranges_, which must not happen during the
  // loop over it; the set lists a peer with several late ranges once.
  std::set<std::string> late;
  for (const auto& [from, e] : ranges_)
    if (!e.arrived && now - e.asked > stall) late.insert(e.peer);
  for (const auto& p : late) drop(p);
  return {late.begin(), late.end()};
}

std::vector<std::string> RangePlan::slow(SteadyClock::time_point now, double factor, SteadyClock::duration floor) {
  // The oldest unanswered range of each peer that may still be asked.
  std::map<std::string, SteadyClock::time_point> oldest;
  for (const auto& [from, e] : ranges_) {
    if (e.arrived || dropped(e.peer)) continue;
    auto [it, fresh] = oldest.try_emplace(e.peer, e.asked);
    if (!fresh) it->second = std::min(it->second, e.asked);
  }
  std::vector<std::string> late;
  for (const auto& [peer, asked] : oldest) {
    std::vector<SteadyClock::duration> others;
    for (const auto& [p, t] : answerTime_)
      if (p != peer && !dropped(p)) others.push_back(t);
    if (others.empty()) continue;  // nobody to compare with
    // For an even count this takes the upper middle: of 200 and 400 ms it picks 400, so a factor
    // of 3 allows 1200 ms, provided the floor is lower.
    std::nth_element(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(others.size() / 2), others.end());
    const auto median = others[others.size() / 2];
    const auto waited = now - asked;
    const auto least = delivered_.count(peer) ? floor : floor / 2;
    if (waited > least && waited > std::chrono::duration_cast<SteadyClock::duration>(median * factor)) late.push_back(peer);
  }
  // Dropped only after everyone is judged, so that one peer's removal does not shift the median
  // another is measured against.
  for (const auto& p : late) drop(p);
  return late;
}

std::vector<RangePlan::Held> RangePlan::ranges() const {
  std::vector<Held> out;
  for (const auto& [from, e] : ranges_) out.push_back(Held{from, e.count, e.peer, e.arrived});
  return out;
}

}  // namespace kiv
