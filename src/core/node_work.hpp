// A cheap sign that the node's own threads have work in hand: a request on the bridge API,
// a frame from a peer. The driver owns one and hands it to the servers that note work and
// to the miner, which reads it between its batches and parks some of its workers while the
// node stays busy, so that the node's threads find idle CPUs instead of CPUs the search
// holds. One relaxed load and one clock read for the reader; the writers store at most
// once a millisecond, so the busy threads do not fight over the line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kiv {

class NodeWork {
 public:
  using Clock = std::chrono::steady_clock;
  // Notes further apart than this start a new busy stretch.
  static constexpr std::chrono::milliseconds kStretchGap{10};

  // The caller has work now.
  void note() noexcept {
    const int64_t now = nowNs();
    const int64_t last = lastWorkNs_.load(std::memory_order_relaxed);
    if (now - last < 1000000) return;
    if (now - last >= std::chrono::nanoseconds(kStretchGap).count())
      stretchStartNs_.store(now, std::memory_order_relaxed);
    lastWorkNs_.store(now, std::memory_order_relaxed);
  }

  // Some thread noted work within the last `window`.
  bool recent(std::chrono::nanoseconds window) const noexcept {
    return nowNs() - lastWorkNs_.load(std::memory_order_relaxed) < window.count();
  }

  // Work was noted within the last `window`, in a stretch without gaps of kStretchGap that
  // has lasted at least `atLeast`: the node is busy, not just answering one request.
  bool sustained(std::chrono::nanoseconds window, std::chrono::nanoseconds atLeast) const noexcept {
    const int64_t now = nowNs();
    return now - lastWorkNs_.load(std::memory_order_relaxed) < window.count() &&
           now - stretchStartNs_.load(std::memory_order_relaxed) >= atLeast.count();
  }

 private:
  static int64_t nowNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }
  std::atomic<int64_t> lastWorkNs_{INT64_MIN / 2};
  std::atomic<int64_t> stretchStartNs_{INT64_MIN / 2};
};

}  // namespace kiv
