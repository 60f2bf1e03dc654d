// The console's account of a long sync from several peers: a line every few seconds while
// one runs (height of height, rate, time left) and one when it ends. A sync shorter than
// one interval says nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/context.hpp"
#include "p2p/p2p.hpp"

namespace kiv::driver {

struct SyncReportConfig {
  std::chrono::steady_clock::duration every = std::chrono::seconds(5);
  std::function<SyncProgress()> progress;
  std::function<int64_t()> chainHeight;
  std::function<void(std::string_view)> writeErr;  // standard error unless a test replaces it
};

// Runs until ctx is cancelled.
void runSyncReport(const Context& ctx, const SyncReportConfig& cfg);

}  // namespace kiv::driver
