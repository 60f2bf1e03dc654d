// What the mining side needs of the peer-to-peer node; the driver adapts the node to it,
// so that mining and p2p never include each other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ledger/records.hpp"

namespace kiv {

class NodeLink {
 public:
  virtual ~NodeLink() = default;
  virtual void BroadcastBlock(const Block& b) = 0;  // relayed to every peer (empty source)
  virtual std::vector<P2PTx> SnapshotMempool(int64_t limit) = 0;
  virtual void RemoveMinedTxs(const std::vector<std::string>& txIds) = 0;
  virtual int64_t PeerCount() = 0;
  virtual int64_t MempoolCount() = 0;
};

}  // namespace kiv
