#include "driver/sync_report.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "driver/catalogue.hpp"
#include "driver/output.hpp"

namespace kiv::driver {

using Clock = std::chrono::steady_clock;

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
    const SyncProgress sp = cfg.progress();
    const Clock::time_point now = Clock::now();
    if (sp.running) {
      if (!since) {
        since = now;
        nextLine = now + cfg.every;
        told = false;
      }
      last.height = sp.next - 1;
      last.target = sp.target;
      last.blocksPerSecond = sp.blocksPerSecond;
      last.peers = sp.peers;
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
