// The miner's state: written by the mining loops, read by the status ticker and events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace kiv {

struct MiningState {
  std::atomic<uint64_t> totalHashes{0};
  std::atomic<int32_t> fallback{0};      // 1 while mining autonomously instead of with the hub
  std::atomic<int32_t> hubFailures{0};   // consecutive failed hub requests
  std::atomic<int64_t> blocksFound{0};    // solutions found: sealed blocks and hub submissions
  std::atomic<int64_t> blocksAccepted{0};  // of those, stored here (sealed) or accepted by the hub
  std::atomic<int64_t> hubBlocksRefused{0};  // blocks the hub accepted that the local store refused
  std::atomic<int64_t> hubPartings{0};       // partings of the hub's chain from the local one
  std::atomic<double> hashrate{0};  // hashes per second over the status ticker's last period

  std::mutex tallyMu;  // guards the four tallies below
  double earnedSession = 0;
  double balanceDravo = 0;
  int64_t acceptedBlocks = 0;
  bool haveEarnings = false;

  struct Tallies {
    double earnedSession;
    double balanceDravo;
    int64_t acceptedBlocks;
    bool haveEarnings;
  };
  Tallies readTallies() {
    std::lock_guard lk(tallyMu);
    return {earnedSession, balanceDravo, acceptedBlocks, haveEarnings};
  }
};

}  // namespace kiv
