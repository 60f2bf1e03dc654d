// A peer on a heavier chain that forked below this node's finality checkpoint is refused,
// and its branch can never be adopted here. After a long network split that leaves the
// node on its own side for good, so the operator is told: once per branch, with the last
// block both chains hold (found by asking the peer, see fork_probe.hpp), the work on both
// sides, the peer and the way back.
#include "core/text.hpp"
#include "p2p/node_impl.hpp"

namespace kiv {

bool P2PNode::Impl::forkToReport(const p2pPeer& p, const std::vector<std::string>& hashes) {
  double theirs;
  {
    std::shared_lock lk(mu);
    theirs = p.cumWork;
  }
  if (!(theirs > chain.totalWork())) return false;  // a lighter branch is refused by the ordinary rules
  std::lock_guard lk(alerts.mu);
  for (const auto& h : hashes)
    if (!h.empty() && alerts.alertedBlocks.contains(h)) {
      for (const auto& x : hashes)
        if (!x.empty()) alerts.alertedBlocks.insert(x);  // the branch grew: still the same one
      return false;
    }
  const auto now = SteadyClock::now();
  if (alerts.lastAlert != SteadyClock::time_point{} && now - alerts.lastAlert < timings.alertSpacing) return false;
  alerts.lastAlert = now;
  for (const auto& x : hashes)
    if (!x.empty()) alerts.alertedBlocks.insert(x);
  return true;
}

void P2PNode::Impl::forkLost(const std::vector<std::string>& hashes) {
  std::lock_guard lk(alerts.mu);
  for (const auto& x : hashes) alerts.alertedBlocks.erase(x);
  alerts.lastAlert = {};
}

void P2PNode::Impl::forkFound(const p2pPeer& p, int64_t lastCommon, const std::string& first) {
  double theirs;
  {
    std::shared_lock lk(mu);
    theirs = p.cumWork;
  }
  {
    std::lock_guard lk(alerts.mu);
    // Another peer's search ended on the same branch first.
    if (!first.empty() && !alerts.reportedBranches.insert(first)) return;
    alerts.alertedBlocks.insert(first);
  }
  const double ours = chain.totalWork();
  const long long checkpoint = std::max<int64_t>(0, chain.height() - finalityDepth);
  alerts.heavierForks.fetch_add(1);
  std::string msg;
  if (lastCommon < 0) {
    msg = strf(
        "refusing a heavier chain: peer %s (%s) follows a chain that shares no block with this node's, not even "
        "the genesis block; its announced work %.6g against %.6g here. This node keeps its own chain",
        p.id.c_str(), p.remoteAddr.c_str(), theirs, ours);
  } else {
    msg = strf(
        "refusing a heavier chain: peer %s (%s) follows a branch that parted from this node's chain after block #%lld "
        "(the last block both hold), under the finality checkpoint #%lld; its announced work %.6g against %.6g here. "
        "This node keeps its own chain. To follow the other branch instead, stop the node, run \"kiv-chain truncate "
        "--to %lld\" on its data directory (the node then refuses its old branch above #%lld until \"kiv-chain "
        "reconsider\") and start it again",
        p.id.c_str(), p.remoteAddr.c_str(), static_cast<long long>(lastCommon), checkpoint, theirs, ours,
        static_cast<long long>(lastCommon), static_cast<long long>(lastCommon));
  }
  if (cfg.OnAlert) cfg.OnAlert(msg);
  else logf("%s", msg.c_str());
}

}  // namespace kiv
