#include "driver/ticker.hpp"

#include <cmath>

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
  return h;
}

void runStatusTicker(const Context& ctx, MiningState& st, const TickerConfig& cfg) {
  Clock::time_point prevTick = Clock::now();
  uint64_t prevCount = 0;
  Clock::time_point next = prevTick + cfg.period;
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
    }
    // Ticks missed while busy are dropped, as a periodic ticker does.
    next += cfg.period;
    if (next <= tick) next = tick + cfg.period;
  }
}

}  // namespace kiv::driver
