#include "driver/ticker.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "driver/output.hpp"

namespace kiv::driver {

using Clock = std::chrono::steady_clock;

double tickRate(uint64_t hashesSince, double seconds) {
  if (seconds <= 0) seconds = 1;
  return static_cast<double>(hashesSince) / seconds;
}

double roundHalfAway(double v) { return std::round(v); }

HashrateInfo hashrateAt(const TickerConfig& cfg, MiningState& st, double rate, Clock::time_point tick) {
  HashrateInfo h;
  h.hps = roundHalfAway(rate);
  h.uptimeSec = std::chrono::duration_cast<std::chrono::seconds>(tick - cfg.start).count();
  auto t = st.readTallies();  // the four tallies of one moment
  h.haveEarnings = t.haveEarnings;
  h.earnedSession = t.earnedSession;
  h.balanceDravo = t.balanceDravo;
  h.acceptedBlocks = t.acceptedBlocks;
  NodeCounters n = cfg.counters ? cfg.counters() : NodeCounters{};
  h.chainHeight = n.chainHeight;
  h.chainVerified = n.chainVerified;
  h.mempoolCount = n.mempoolCount;
  h.peers = n.peers;
  h.banned = n.banned;
  h.verifiedTxs = n.verifiedTxs;
  h.mode = hashrateMode(cfg.noHub, st.fallback.load() == 1);
  h.finalityDepth = cfg.finalityDepth;
  int64_t found = st.blocksFound.load();
  h.sessionAccepted = st.blocksAccepted.load();
  h.sessionRefused = found > h.sessionAccepted ? found - h.sessionAccepted : 0;
  return h;
}

void runStatusTicker(const Context& ctx, MiningState& st, const TickerConfig& cfg) {
  Clock::time_point prevTick = Clock::now();
  uint64_t prevCount = 0;
  // A console interval shorter than the period shortens the period, so that it is kept.
  const Clock::duration period = cfg.json ? cfg.period : std::min(cfg.period, cfg.consoleEvery);
  Clock::time_point next = prevTick + period;
  Clock::time_point nextLine = prevTick + cfg.consoleEvery;
  for (;;) {
    auto wait = next - Clock::now();
    if (ctx.waitFor(wait > Clock::duration::zero() ? wait : Clock::duration::zero())) return;
    Clock::time_point tick = Clock::now();
    uint64_t count = st.totalHashes.load();
    double seconds = std::chrono::duration<double>(tick - prevTick).count();
    double rate = tickRate(count - prevCount, seconds);
    st.hashrate.store(rate);  // for "/metrics", in both output modes
    prevTick = tick;
    prevCount = count;
    if (cfg.json) {
      auto ev = hashrateEvent(hashrateAt(cfg, st, rate, tick));
      if (cfg.emit) cfg.emit(ev);
      else emitJSON(ev);
    } else if (tick >= nextLine) {
      std::string line = minerStatusLine(std::chrono::system_clock::now(), hashrateAt(cfg, st, rate, tick));
      if (cfg.writeErr) cfg.writeErr(line);
      else writeStderr(line);
      nextLine = tick + cfg.consoleEvery;
    }
    // Ticks missed while busy are dropped, as a periodic ticker does.
    next += period;
    if (next <= tick) next = tick + period;
  }
}

}  // namespace kiv::driver
