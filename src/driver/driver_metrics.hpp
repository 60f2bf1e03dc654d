// The driver's figures for the bridge API's "/metrics": the start-up load, and in miner
// mode the nonce search and the blocks it found.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "ledger/ledger.hpp"
#include "mining/mining_state.hpp"
#include "bridge/bridge.hpp"

namespace kiv::driver {

struct StartupFigures {
  int64_t blocksTotal = -1;  // blocks of the chain file, estimated until the load ends; -1 before
  int64_t blocksChecked = 0;
  double seconds = 0;        // the whole chain store opening (read, checked, repaired), or so far
};

// The chain load at start, watched while it runs: the console's progress line and the
// bridge API's "/metrics" (from its own threads) read it.
class StartupWatch {
 public:
  void begin() { start_ = std::chrono::steady_clock::now(); }
  void end();
  // Live while the load runs (the seconds so far), final once it has ended.
  StartupFigures figures() const;
  LoadProgress progress;

 private:
  std::chrono::steady_clock::time_point start_{};  // set before any reader exists
  std::atomic<int64_t> tookNs_{-1};                // -1 while the load runs
};

// miner is null in seed-only mode (and before the miner has been set up).
std::vector<MetricSample> driverMetrics(const StartupFigures& startup, const MiningState* miner,
                                        std::chrono::steady_clock::duration uptime);

}  // namespace kiv::driver
