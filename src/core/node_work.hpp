// A cheap sign, shared by the whole process, that the node's own threads have work in
// hand: a request on the bridge API, a frame from a peer. The miner reads it between its
// batches and parks some of its workers while the node stays busy, so that the node's
// threads find idle CPUs instead of CPUs the search holds. One relaxed load and one clock
// read for the reader; the writers store at most once a millisecond, so the busy threads
// do not fight over the line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kiv::nodework {

using Clock = std::chrono::steady_clock;

// Notes further apart than this start a new busy stretch.
inline constexpr std::chrono::milliseconds kStretchGap{10};

namespace detail {
inline std::atomic<int64_t> lastWorkNs{INT64_MIN / 2};
inline std::atomic<int64_t> stretchStartNs{INT64_MIN / 2};
inline int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}
}  // namespace detail

// The caller has work now.
inline void note() noexcept {
  const int64_t now = detail::nowNs();
  const int64_t last = detail::lastWorkNs.load(std::memory_order_relaxed);
  if (now - last < 1000000) return;
  if (now - last >= std::chrono::nanoseconds(kStretchGap).count())
    detail::stretchStartNs.store(now, std::memory_order_relaxed);
  detail::lastWorkNs.store(now, std::memory_order_relaxed);
}

// Some thread noted work within the last `window`.
inline bool recent(std::chrono::nanoseconds window) noexcept {
  return detail::nowNs() - detail::lastWorkNs.load(std::memory_order_relaxed) < window.count();
}

// Work was noted within the last `window`, in a stretch without gaps of kStretchGap that
// has lasted at least `atLeast`: the node is busy, not just answering one request.
inline bool sustained(std::chrono::nanoseconds window, std::chrono::nanoseconds atLeast) noexcept {
  const int64_t now = detail::nowNs();
  return now - detail::lastWorkNs.load(std::memory_order_relaxed) < window.count() &&
         now - detail::stretchStartNs.load(std::memory_order_relaxed) >= atLeast.count();
}

}  // namespace kiv::nodework
