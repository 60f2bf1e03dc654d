#include "driver/driver_metrics.hpp"

namespace kiv::driver {

namespace {
MetricSample gauge(const char* name, const char* help, double v) { return MetricSample{name, help, false, v}; }
MetricSample counter(const char* name, const char* help, double v) { return MetricSample{name, help, true, v}; }
}  // namespace

void StartupWatch::end() {
  tookNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count());
}

StartupFigures StartupWatch::figures() const {
  StartupFigures f;
  int64_t took = tookNs_.load();
  f.seconds = took >= 0 ? static_cast<double>(took) / 1e9
                        : std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  f.blocksTotal = progress.total.load();
  f.blocksChecked = progress.checked.load();
  return f;
}

std::vector<MetricSample> driverMetrics(const StartupFigures& s, const MiningState* miner,
                                        std::chrono::steady_clock::duration uptime) {
  std::vector<MetricSample> out = {
      gauge("kiv_uptime_seconds", "Seconds since the node started.", std::chrono::duration<double>(uptime).count()),
      gauge("kiv_startup_blocks",
            "Blocks of chain.jsonl: estimated from the bytes read while the load runs, exact at its end (-1 before "
            "its first blocks).",
            static_cast<double>(s.blocksTotal)),
      gauge("kiv_startup_blocks_checked", "Blocks whose transfers were checked while loading the chain at start.",
            static_cast<double>(s.blocksChecked)),
      gauge("kiv_startup_duration_seconds", "Seconds the chain load and check at start took (so far, while it runs).",
            s.seconds),
  };
  if (!miner) return out;
  out.push_back(gauge("kiv_miner_hashrate_hashes_per_second", "Nonce search rate over the last status tick.",
                      miner->hashrate.load()));
  out.push_back(counter("kiv_miner_hashes_total", "Hashes computed by the nonce search since start.",
                        static_cast<double>(miner->totalHashes.load())));
  out.push_back(counter("kiv_miner_blocks_found_total",
                        "Solutions found: blocks sealed here and solutions sent to the hub.",
                        static_cast<double>(miner->blocksFound.load())));
  out.push_back(counter("kiv_miner_blocks_accepted_total",
                        "Solutions that counted: sealed blocks stored here and solutions the hub accepted.",
                        static_cast<double>(miner->blocksAccepted.load())));
  out.push_back(gauge("kiv_miner_autonomous", "1 while mining on the local chain instead of with the hub.",
                      miner->fallback.load() == 1 ? 1 : 0));
  out.push_back(counter("kiv_miner_hub_blocks_refused_total",
                        "Blocks the hub accepted that this node's chain refused (never relayed).",
                        static_cast<double>(miner->hubBlocksRefused.load())));
  out.push_back(counter("kiv_miner_hub_partings_total",
                        "Times the hub's chain parted from this node's below the finality checkpoint (or was left).",
                        static_cast<double>(miner->hubPartings.load())));
  return out;
}

}  // namespace kiv::driver
