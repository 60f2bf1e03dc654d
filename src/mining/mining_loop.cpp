#include "mining/mining_loop.hpp"

#include "ledger/ledger.hpp"

namespace kiv {

void runMiningLoop(const Context& runCtx, const MiningLoopConfig& cfg, MiningState& state, ChainStore& store,
                   NodeLink& node, HttpClient& client, BlockFeed& feed, MiningEvents& events) {
  runCtx.wait();
}

}  // namespace kiv
