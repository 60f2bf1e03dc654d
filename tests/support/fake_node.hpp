// A stand-in for the peer-to-peer node as the mining side sees it: a mempool the test
// fills and, once it follows a chain state, a record of every block the chain took in (what
// the node would relay) and of every transfer that left the mempool with it.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "chain/chain_state.hpp"
#include "mining/hub_client.hpp"
#include "mining/node_link.hpp"

namespace kiv::test {

class FakeNode : public NodeLink {
 public:
  // Follows the chain as the node does; reset before the chain state goes.
  void watch(ChainState& chain) {
    following = chain.follow([this](const ChainEvent& e) {
      for (const auto& s : e.connected) {
        stored(*s.block);
        removeMined(s.block->TxIds);
      }
    });
  }
  std::vector<P2PTx> SnapshotMempool(int64_t limit) override {
    std::lock_guard lk(mu);
    ++snapshots;
    std::vector<P2PTx> out(mempool.begin(), mempool.begin() + std::min<size_t>(mempool.size(), size_t(limit)));
    return out;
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
  ChainState::Following following;

 private:
  void stored(const Block& b) {
    std::lock_guard lk(mu);
    broadcast.push_back(b);
  }
  void removeMined(const std::vector<std::string>& ids) {
    std::lock_guard lk(mu);
    std::set<std::string> gone(ids.begin(), ids.end());
    removed.insert(removed.end(), ids.begin(), ids.end());
    mempool.erase(std::remove_if(mempool.begin(), mempool.end(), [&](const P2PTx& t) { return gone.count(t.TxID); }),
                  mempool.end());
  }
};

// The hub's chain copied into a store that nothing else follows.
inline Status syncStore(ChainStore& store, const Context& ctx, HttpClient& client, std::string_view url,
                        bool* answered = nullptr) {
  ChainState chain(store);
  return syncFromServer(chain, ctx, client, url, answered);
}

}  // namespace kiv::test
