// A stand-in for the peer-to-peer node as the mining side sees it: a mempool the test
// fills, and a record of every relayed block and every removal.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mining/node_link.hpp"

namespace kiv::test {

class FakeNode : public NodeLink {
 public:
  void BroadcastBlock(const Block& b) override {
    std::lock_guard lk(mu);
    broadcast.push_back(b);
  }
  std::vector<P2PTx> SnapshotMempool(int64_t limit) override {
    std::lock_guard lk(mu);
    ++snapshots;
    std::vector<P2PTx> out(mempool.begin(), mempool.begin() + std::min<size_t>(mempool.size(), size_t(limit)));
    return out;
  }
  void RemoveMinedTxs(const std::vector<std::string>& ids) override {
    std::lock_guard lk(mu);
    std::set<std::string> gone(ids.begin(), ids.end());
    removed.insert(removed.end(), ids.begin(), ids.end());
    mempool.erase(std::remove_if(mempool.begin(), mempool.end(), [&](const P2PTx& t) { return gone.count(t.TxID); }),
                  mempool.end());
  }
  int64_t PeerCount() override { return peers; }
  int64_t MempoolCount() override {
    std::lock_guard lk(mu);
    return int64_t(mempool.size());
  }

  std::vector<Block> broadcastCopy() {
    std::lock_guard lk(mu);
    return broadcast;
  }
  size_t broadcastCount() {
    std::lock_guard lk(mu);
    return broadcast.size();
  }

  std::mutex mu;
  std::vector<P2PTx> mempool;
  std::vector<Block> broadcast;
  std::vector<std::string> removed;
  std::atomic<int> snapshots{0};
  int64_t peers = 3;
};

}  // namespace kiv::test
