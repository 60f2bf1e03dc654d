/*
 * Tracks a sync and reports long ones on the console. HubSyncWatch gathers heights through begin,
 * page and end under a mutex, and view returns a consistent snapshot. runSyncReport polls such
 * snapshots until its context ends, writing a line per interval and a closing line if it wrote any
 * before.
 */
#include "driver/sync_report.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "driver/output.hpp"

namespace kiv::driver {

using Clock = std::chrono::steady_clock;

void HubSyncWatch::begin(int64_t height) {
  std::lock_guard lk(mu_);
  active_ = true;
  start_ = height_ = height;
  target_ = -1;
  began_ = Clock::now();
}

void HubSyncWatch::page(int64_t height, int64_t hubHeight) {
  std::lock_guard lk(mu_);
  height_ = height;
  if (target_ < 0) target_ = hubHeight;
  target_ = std::max(target_, hubHeight);
}

void HubSyncWatch::end() {
  std::lock_guard lk(mu_);
  active_ = false;
}

SyncView HubSyncWatch::view() const {
  std::lock_guard lk(mu_);
  SyncView v;
  // Measured from the start height, not the current one, so a long sync still counts as running
  // when it nears its target.
  v.running = active_ && target_ - start_ > kLongHubSync;
  v.line.height = height_;
  v.line.target = target_;
  v.line.fromHub = true;
  const double secs = std::chrono::duration<double>(Clock::now() - began_).count();
  if (secs > 0) v.line.blocksPerSecond = static_cast<double>(height_ - start_) / secs;
  return v;
}

void runSyncReport(const Context& ctx, const SyncReportConfig& cfg) {
  const Clock::duration poll = std::min<Clock::duration>(cfg.every, std::chrono::milliseconds(500));
  auto write = [&](const std::string& line) {
    if (cfg.writeErr) cfg.writeErr(line);
    else writeStderr(line);
  };
  std::optional<Clock::time_point> since;  // the sync under way was first seen then
  Clock::time_point nextLine{};
  bool told = false;
  SyncLineInfo last;
  while (!ctx.waitFor(poll)) {
    const SyncView v = cfg.progress();
    const Clock::time_point now = Clock::now();
    if (v.running) {
      if (!since) {
        since = now;
        // The first line waits a full interval: with 5 seconds, a sync seen for 3 prints nothing,
        // not even an end line.
        nextLine = now + cfg.every;
        told = false;
      }
      // Kept for the end line, which is written once the sync is no longer running.
      last = v.line;
      if (now >= nextLine) {
        write(syncProgressLine(std::chrono::system_clock::now(), last));
        told = true;
        nextLine = now + cfg.every;
      }
    } else if (since) {
      if (told) {
        // The chain may hold more than the sync adopted by now (blocks that followed it).
        last.height = std::max(last.height, cfg.chainHeight ? cfg.chainHeight() : last.height);
        write(syncEndLine(std::chrono::system_clock::now(), last,
                          std::chrono::duration_cast<std::chrono::seconds>(now - *since)));
      }
      since.reset();
    }
  }
}

}  // namespace kiv::driver
