// Peers that let a sync down lose their place in it at once (the sync's own rules) and,
// after a few times, their slot here.
#include "p2p/node_impl.hpp"

namespace kiv {

void P2PNode::Impl::noteSyncFault(const std::shared_ptr<p2pPeer>& p, const std::string& why) {
  int n;
  {
    std::unique_lock lk(mu);
    n = syncStrikes.add(p->id, p->remoteIP, SteadyClock::now());
  }
  if (n < kSyncStrikesForSlot) {
    logf("sync: peer %s %s (%d of %d)", p->id.c_str(), why.c_str(), n, kSyncStrikesForSlot);
    return;
  }
  logf("sync: peer %s %s (%d of %d); its slot is freed", p->id.c_str(), why.c_str(), n, kSyncStrikesForSlot);
  p->close();
}

bool P2PNode::Impl::syncStruck(const p2pPeer& p) const {
  std::shared_lock lk(mu);
  return syncStrikes.count(p.id, p.remoteIP, SteadyClock::now()) > 0;
}

}  // namespace kiv
