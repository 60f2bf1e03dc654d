// The mining side reaches the peer-to-peer node only through NodeLink; this adapter is
// the one place where the two meet.
#pragma once

#include "mining/node_link.hpp"
#include "p2p/p2p.hpp"

namespace kiv::driver {

class P2PNodeLink final : public NodeLink {
 public:
  explicit P2PNodeLink(P2PNode& node) : node_(node) {}
  std::vector<P2PTx> SnapshotMempool(int64_t limit) override { return node_.SnapshotMempool(limit); }
  int64_t PeerCount() override { return node_.PeerCount(); }
  int64_t MempoolCount() override { return node_.MempoolCount(); }

 private:
  P2PNode& node_;
};

}  // namespace kiv::driver
