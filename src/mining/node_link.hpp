// What the mining side needs of the peer-to-peer node; the driver adapts the node to it,
// so that mining and p2p never include each other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ledger/records.hpp"

namespace kiv {

// Blocks go to the chain state, which tells the node (relay, mempool) of each one stored.
class NodeLink {
 public:
  virtual ~NodeLink() = default;
  virtual std::vector<P2PTx> SnapshotMempool(int64_t limit) = 0;
  virtual int64_t PeerCount() = 0;
  virtual int64_t MempoolCount() = 0;
};

}  // namespace kiv
