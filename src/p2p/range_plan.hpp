// Which heights of a long sync are asked of which peer: the missing heights from the
// node's next one up to the best height its peers announced, handed out as ranges to the
// peers that take part, each range to one peer at a time. Ranges that arrived wait, in
// height order, until the chain reaches them; the heights handed out stay within a window
// above the chain and the bytes waiting within a bound. No I/O and no lock: the sync
// coordinator holds it under its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "p2p/limits.hpp"

namespace kiv {

class RangePlan {
 public:
  struct Range {
    int64_t from;
    int64_t count;  // heights [from, from + count)
  };

  RangePlan(int64_t windowBlocks, size_t maxBytes, size_t frameBytes);

  // A new sync: the chain's next height and the height to reach. Forgets everything else.
  void reset(int64_t next, int64_t target);
  // A peer announced a higher chain.
  void raiseTarget(int64_t target);

  // The lowest heights no peer is asked for, at most maxBlocks of them, for this peer
  // (none above its height, none for a peer that was dropped). Past the byte bound only
  // the range at the chain's next height is still handed out: the sync must go on. Once
  // some peer has delivered, one that has not yet gets one range at a time, the highest
  // free one in the window: should it never answer, the heights the chain needs next do
  // not wait on it. frameBytes: the largest answer the peer may send (0: the plan's frame
  // size).
  std::optional<Range> claim(const std::string& peer, int64_t peerHeight, int64_t maxBlocks, SteadyClock::time_point now,
                             size_t frameBytes = 0);
  // The peer answered its range from `from` with `count` blocks of `bytes` (text), at
  // `now`. False when that range is no longer the peer's (it was taken away). A shorter
  // answer gives the heights it lacks back; a longer one is counted as the range alone.
  bool arrived(const std::string& peer, int64_t from, int64_t count, size_t bytes, SteadyClock::time_point now);
  // The range from `from` that arrived was adopted (or dropped), and the chain now goes
  // on at `next`.
  void done(int64_t from, int64_t next);
  // The range of the peer from `from` will not be answered: its heights are free again.
  void giveBack(const std::string& peer, int64_t from);
  // Every range the peer was asked for and has not answered is free again; it gets no
  // more ranges in this sync. Its ranges that arrived stay.
  void drop(const std::string& peer);
  // Peers whose oldest unanswered range was asked for longer ago than `stall`: they are
  // dropped.
  std::vector<std::string> overdue(SteadyClock::time_point now, SteadyClock::duration stall);
  // Peers that answer far slower than the others: the oldest unanswered range asked of
  // one was asked for more than `factor` times the median of the other peers' usual
  // answer times ago, and more than `floor` ago (half of it for a peer that has
  // delivered nothing yet). They are dropped.
  std::vector<std::string> slow(SteadyClock::time_point now, double factor, SteadyClock::duration floor);

  bool active() const { return next_ <= target_; }
  bool dropped(const std::string& peer) const { return dropped_.count(peer) > 0; }
  int64_t next() const { return next_; }
  int64_t target() const { return target_; }
  size_t bufferedBytes() const { return bytes_; }
  size_t peakBytes() const { return peakBytes_; }
  size_t outstanding() const;  // ranges asked for and not answered
  size_t outstandingFrameBytes() const;  // the most they may bring
  // The ranges as they stand, in height order (tests).
  struct Held {
    int64_t from, count;
    std::string peer;
    bool arrived;
  };
  std::vector<Held> ranges() const;

 private:
  struct Entry {
    std::string peer;
    int64_t count;
    SteadyClock::time_point asked;
    bool arrived = false;
    size_t bytes = 0;
    size_t frame = 0;  // the largest answer it may bring
  };
  const int64_t window_;
  const size_t maxBytes_;
  const size_t frameBytes_;
  std::map<int64_t, Entry> ranges_;  // by first height; they never overlap
  std::set<std::string> dropped_;
  std::set<std::string> delivered_;  // peers that answered a range with blocks
  // Per peer, its usual time from a request to its answer (a moving average).
  std::map<std::string, SteadyClock::duration> answerTime_;
  int64_t next_ = 0;
  int64_t target_ = -1;
  size_t bytes_ = 0;
  size_t peakBytes_ = 0;
};

}  // namespace kiv
