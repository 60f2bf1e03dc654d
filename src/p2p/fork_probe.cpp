#include "p2p/fork_probe.hpp"

#include <algorithm>
#include <utility>

namespace kiv {

ForkProbe::ForkProbe(int64_t differsAt, std::string hash, bool parentShared)
    : hi_(std::max<int64_t>(0, differsAt)), hiHash_(std::move(hash)) {
  if (parentShared) {
    lo_ = hi_ - 1;
    found_ = true;
  }
}

// Down from the differing height in growing strides until a common block is met (splits
// are most often recent), then halving the gap between the two.
std::optional<int64_t> ForkProbe::next() const {
  if (done()) return std::nullopt;
  if (!found_) return std::max<int64_t>(lo_ + 1, hi_ - stride_);
  return lo_ + (hi_ - lo_) / 2;
}

void ForkProbe::answer(bool sameBlock, bool sameParent, const std::string& hash) {
  auto at = next();
  if (!at) return;
  ++steps_;
  if (sameBlock) {
    lo_ = *at;
    found_ = true;
    return;
  }
  hi_ = *at;
  hiHash_ = hash;
  if (sameParent && *at > 0) {
    lo_ = *at - 1;
    found_ = true;
    return;
  }
  if (!found_) stride_ = std::min<int64_t>(stride_ * 2, int64_t{1} << 40);
}

}  // namespace kiv
