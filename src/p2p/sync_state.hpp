// What this node asked one peer for while it syncs from it: the "get_blocks" requests out
// and not answered yet, and where the pages asked for ahead end. No I/O and no lock: the
// peer's session owns one, and a coordinator over several peers could hold theirs.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "p2p/limits.hpp"

namespace kiv {

class SyncState {
 public:
  struct Ask {
    int64_t from;
    int64_t limit;
    bool stale = false;  // asked for ahead on a guess; its start no longer follows the chain
  };

  // A request that was sent.
  void asked(int64_t from, int64_t limit);
  // The request that a "blocks" frame starting at `first` answers (-1: an empty answer,
  // which names no height and answers the oldest). Requests before it went unanswered (a
  // peer sends nothing for a page too large for a frame) and are forgotten.
  std::optional<Ask> answered(int64_t first);
  // The requests to send so that pages of `pageBlocks` blocks from `next` on are asked
  // ahead, up to the peer's height. Requests out that no longer line up with `next`
  // become stale. At most kPagesAhead requests are out in all, stale ones included.
  std::vector<Ask> planAhead(int64_t next, int64_t pageBlocks, int64_t peerHeight);
  // True while a request that still follows the chain is out.
  bool pageAsked() const;
  // Where the pages asked for ahead end and their size (-1: nothing asked for ahead).
  int64_t aheadNext() const { return aheadNext_; }
  int64_t aheadBlocks() const { return aheadBlocks_; }
  size_t outstanding() const { return asks_.size(); }

 private:
  std::deque<Ask> asks_;  // oldest first
  int64_t aheadNext_ = -1;
  int64_t aheadBlocks_ = kPageSize;
};

}  // namespace kiv
