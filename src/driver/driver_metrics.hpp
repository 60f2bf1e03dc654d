// The driver's figures for the bridge API's "/metrics": the start-up load, and in miner
// mode the nonce search and the blocks it found.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "mining/mining_state.hpp"
#include "p2p/p2p.hpp"

namespace kiv::driver {

struct StartupFigures {
  int64_t blocksTotal = -1;  // lines of the chain file; -1 when they could not be counted
  int64_t blocksChecked = 0;
  double seconds = 0;        // the whole chain store opening: read, checked, repaired
};

// miner is null in seed-only mode (and before the miner has been set up).
std::vector<MetricSample> driverMetrics(const StartupFigures& startup, const MiningState* miner,
                                        std::chrono::steady_clock::duration uptime);

}  // namespace kiv::driver
