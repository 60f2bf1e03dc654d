// The console's account of a long sync, from several peers or from the hub: a line every
// few seconds while one runs (height of height, rate, time left) and one when it ends. A
// sync shorter than one interval says nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "core/context.hpp"
#include "driver/catalogue.hpp"

namespace kiv::driver {

// What the report reads at each look.
struct SyncView {
  bool running = false;
  SyncLineInfo line;
};

// A sync from the hub as the driver runs it: begun, told of each page it took, ended. One
// that starts more than kLongHubSync blocks behind the hub counts as running.
inline constexpr int64_t kLongHubSync = 200;
class HubSyncWatch {
 public:
  void begin(int64_t height);
  void page(int64_t height, int64_t hubHeight);
  void end();
  SyncView view() const;

 private:
  mutable std::mutex mu_;
  bool active_ = false;
  int64_t start_ = -1, height_ = -1, target_ = -1;
  std::chrono::steady_clock::time_point began_;
};

struct SyncReportConfig {
  std::chrono::steady_clock::duration every = std::chrono::seconds(5);
  std::function<SyncView()> progress;
  std::function<int64_t()> chainHeight;
  std::function<void(std::string_view)> writeErr;  // standard error unless a test replaces it
};

// Runs until ctx is cancelled.
void runSyncReport(const Context& ctx, const SyncReportConfig& cfg);

}  // namespace kiv::driver
