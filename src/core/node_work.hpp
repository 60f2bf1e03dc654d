// A cheap sign, shared by the whole process, that the node's own threads have work in
// hand: a request on the bridge API, a frame from a peer. The miner reads it between its
// batches and parks some of its workers for a short while, so that the node's threads find
// idle CPUs instead of CPUs the search holds. One relaxed load and one clock read for the
// reader; the writer stores at most once a millisecond, so the busy threads do not fight
// over the line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kiv::nodework {

using Clock = std::chrono::steady_clock;

namespace detail {
inline std::atomic<int64_t> lastWorkNs{INT64_MIN / 2};
inline int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}
}  // namespace detail

// The caller has work now.
inline void note() noexcept {
  const int64_t now = detail::nowNs();
  if (now - detail::lastWorkNs.load(std::memory_order_relaxed) >= 1000000)
    detail::lastWorkNs.store(now, std::memory_order_relaxed);
}

// Some thread noted work within the last `window`.
inline bool recent(std::chrono::nanoseconds window) noexcept {
  return detail::nowNs() - detail::lastWorkNs.load(std::memory_order_relaxed) < window.count();
}

}  // namespace kiv::nodework
