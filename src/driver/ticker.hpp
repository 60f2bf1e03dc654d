// The status ticker: every 2 seconds it measures the hash rate and, in JSON mode,
// reports it with the tallies and the node's counters in a "hashrate" event; in console
// mode it writes a status line to standard error every consoleEvery instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/context.hpp"
#include "driver/catalogue.hpp"
#include "mining/mining_state.hpp"

namespace kiv::driver {

// The hashes since the previous tick per second; an interval of zero or less divides
// by 1 instead.
double tickRate(uint64_t hashesSince, double seconds);
// Nearest whole number, halves away from zero.
double roundHalfAway(double v);

// What the ticker reads of the chain and the node at each tick.
struct NodeCounters {
  int64_t chainHeight = -1;
  bool chainVerified = false;
  int64_t mempoolCount = 0;
  int64_t peers = 0;
  int64_t banned = 0;
  int64_t verifiedTxs = 0;
};

struct TickerConfig {
  bool noHub = false;
  bool json = false;
  int64_t finalityDepth = 0;
  std::chrono::steady_clock::time_point start;  // for the uptime
  std::chrono::steady_clock::duration period = std::chrono::seconds(2);
  std::function<NodeCounters()> counters;
  std::function<void(const json::SortedObject&)> emit;  // emitJSON unless a test replaces it
  std::chrono::steady_clock::duration consoleEvery = std::chrono::seconds(30);
  std::function<void(std::string_view)> writeErr;  // standard error unless a test replaces it
};

// The event of one tick.
HashrateInfo hashrateAt(const TickerConfig& cfg, MiningState& st, double rate,
                        std::chrono::steady_clock::time_point tick);

// Runs until ctx is cancelled.
void runStatusTicker(const Context& ctx, MiningState& st, const TickerConfig& cfg);

}  // namespace kiv::driver
