// The search for the last block this node's chain shares with a peer's chain that parted
// from it below the finality checkpoint: the height the operator cuts back to in order to
// follow the peer's branch. No I/O and no lock: the peer's session asks the peer for one
// block at each height the probe names and hands back what it learnt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kiv {

class ForkProbe {
 public:
  // differsAt: a height at which the peer's chain holds another block than this one's
  // (at least 0), hash: that block. The last common block lies below it, or there is none
  // (-1). parentShared: the peer's block there is known to sit on this chain's block.
  ForkProbe(int64_t differsAt, std::string hash, bool parentShared = false);

  // The height whose block is to be asked of the peer next; nothing once the search ended.
  std::optional<int64_t> next() const;
  // The peer's block at the height last named: whether it is this chain's block there,
  // and whether its parent is this chain's block one below.
  // hash: the peer's block.
  void answer(bool sameBlock, bool sameParent, const std::string& hash);
  bool done() const { return hi_ - lo_ <= 1; }
  // The last common block once done (-1: the chains share no block).
  int64_t lastCommon() const { return lo_; }
  // The first block of the peer's branch once done (above the last common one).
  const std::string& firstOfBranch() const { return hiHash_; }
  int steps() const { return steps_; }

 private:
  int64_t lo_ = -1;  // highest height known to be common (-1: none known)
  int64_t hi_;       // lowest height known to differ
  std::string hiHash_;  // the peer's block there
  int64_t stride_ = 1;
  bool found_ = false;  // a common block was met: bisect from here on
  int steps_ = 0;
};

}  // namespace kiv
