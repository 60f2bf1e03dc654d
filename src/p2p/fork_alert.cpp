// A peer on a heavier chain that forked below this node's finality checkpoint is refused,
// and its branch can never be adopted here. After a long network split that leaves the
// node on its own side for good, so the operator is told: once per branch, with the fork
// height, the work on both sides, the peer and the way back.
#include "core/text.hpp"
#include "p2p/node_impl.hpp"

namespace kiv {

void P2PNode::Impl::forkBelowCheckpoint(const p2pPeer& p, int64_t forkAtOrBelow, const std::vector<std::string>& hashes) {
  double theirs;
  {
    std::shared_lock lk(mu);
    theirs = p.cumWork;
  }
  const double ours = chain.totalWork();
  const int64_t checkpoint = std::max<int64_t>(0, chain.height() - finalityDepth);
  if (!(theirs > ours)) return;  // a lighter branch is refused by the ordinary rules
  {
    std::lock_guard lk(alertMu);
    for (const auto& h : hashes)
      if (!h.empty() && alertedBlocks.contains(h)) {
        for (const auto& x : hashes)
          if (!x.empty()) alertedBlocks.insert(x);  // the branch grew: still the same one
        return;
      }
    const auto now = SteadyClock::now();
    if (lastAlert != SteadyClock::time_point{} && now - lastAlert < timings.alertSpacing) return;
    lastAlert = now;
    for (const auto& x : hashes)
      if (!x.empty()) alertedBlocks.insert(x);
  }
  heavierForks.fetch_add(1);
  const long long keep = std::max<long long>(0, static_cast<long long>(forkAtOrBelow) - 1);
  std::string msg = strf(
      "refusing a heavier chain: peer %s (%s) follows a branch that forks at or below height %lld, under the "
      "finality checkpoint #%lld; its announced work %.6g against %.6g here. This node keeps its own chain. To "
      "follow the other branch instead, stop the node, run \"kiv-chain truncate --to %lld\" on its data directory "
      "and start it again",
      p.id.c_str(), p.remoteAddr.c_str(), static_cast<long long>(forkAtOrBelow), static_cast<long long>(checkpoint),
      theirs, ours, keep);
  if (cfg.OnAlert) cfg.OnAlert(msg);
  else logf("%s", msg.c_str());
}

}  // namespace kiv
