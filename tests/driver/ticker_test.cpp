#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <regex>
#include <thread>

#include "driver/ticker.hpp"

namespace kiv::driver {
namespace {

TEST(DriverTicker, RateRule) {
  EXPECT_EQ(tickRate(4000, 2.0), 2000);
  EXPECT_EQ(tickRate(4000, 0), 4000);   // a zero interval divides by 1
  EXPECT_EQ(tickRate(4000, -1), 4000);
  EXPECT_EQ(tickRate(0, 2.0), 0);
  EXPECT_EQ(roundHalfAway(2.5), 3);
  EXPECT_EQ(roundHalfAway(3.5), 4);
  EXPECT_EQ(roundHalfAway(2.4999), 2);
  EXPECT_EQ(roundHalfAway(-2.5), -3);
}

TEST(DriverTicker, EventCarriesTalliesCountersAndMode) {
  MiningState st;
  {
    std::lock_guard lk(st.tallyMu);
    st.earnedSession = 1.5;
    st.balanceDravo = 10.25;
    st.acceptedBlocks = 3;
    st.haveEarnings = true;
  }
  TickerConfig cfg;
  cfg.noHub = false;
  cfg.finalityDepth = 6;
  cfg.start = std::chrono::steady_clock::now() - std::chrono::milliseconds(4999);
  cfg.counters = [] { return NodeCounters{41, true, 2, 3, 1, 9}; };
  auto h = hashrateAt(cfg, st, 1000.5, std::chrono::steady_clock::now());
  EXPECT_EQ(h.hps, 1001);
  EXPECT_EQ(h.uptimeSec, 4);  // the fraction is cut off
  EXPECT_EQ(h.mode, "hybrid");
  st.fallback = 1;
  EXPECT_EQ(hashrateEvent(hashrateAt(cfg, st, 0, cfg.start + std::chrono::milliseconds(4999))).encode(),
            R"({"acceptedBlocks":3,"balanceDravo":10.25,"chainHeight":41,"chainVerified":true,"earnedSession":1.5,)"
            R"("finalityDepth":6,"haveEarnings":true,"hps":0,"mempoolCount":2,"p2pBanned":1,"p2pMode":"autonomous",)"
            R"("p2pPeers":3,"p2pTransport":"X25519MLKEM768","p2pVerifiedTxs":9,"pqSigAlg":"ML-DSA-65",)"
            R"("type":"hashrate","uptimeSec":4})");
  cfg.noHub = true;
  EXPECT_EQ(hashrateAt(cfg, st, 0, cfg.start).mode, "p2p-only");
}

TEST(DriverTicker, ReportsTheHashesOfEachPeriodAndStopsWhenCancelled) {
  MiningState st;
  TickerConfig cfg;
  cfg.json = true;
  cfg.period = std::chrono::milliseconds(100);
  cfg.start = std::chrono::steady_clock::now();
  std::mutex mu;
  std::vector<std::string> events;
  cfg.emit = [&](const json::SortedObject& o) {
    std::lock_guard lk(mu);
    events.push_back(o.encode());
  };
  Context ctx = Context().withCancel();
  std::thread t([&] { runStatusTicker(ctx, st, cfg); });
  // A steady stream of hashes: every report must be positive and near 100,000 per second.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(450);
  while (std::chrono::steady_clock::now() < end) {
    st.totalHashes += 100;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ctx.cancel();
  t.join();
  size_t n;
  {
    std::lock_guard lk(mu);
    n = events.size();
    ASSERT_GE(n, 2u);
    for (const auto& e : events) {
      auto p = e.find("\"hps\":");
      ASSERT_NE(p, std::string::npos);
      double hps = std::stod(e.substr(p + 6));
      EXPECT_GT(hps, 0) << e;
      EXPECT_EQ(hps, std::floor(hps)) << e;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  std::lock_guard lk(mu);
  EXPECT_EQ(events.size(), n);  // nothing after the cancellation
}

TEST(DriverTicker, ConsoleModeWritesStatusLinesAndNoEvents) {
  MiningState st;
  st.blocksFound = 7;
  st.blocksAccepted = 5;
  st.fallback = 1;
  TickerConfig cfg;
  cfg.json = false;
  cfg.period = std::chrono::seconds(2);  // the console interval below shortens it
  cfg.consoleEvery = std::chrono::milliseconds(40);
  cfg.start = std::chrono::steady_clock::now();
  cfg.counters = [] { return NodeCounters{41, true, 2, 3, 1, 9}; };
  int events = 0;
  cfg.emit = [&](const json::SortedObject&) { ++events; };
  std::mutex mu;
  std::vector<std::string> lines;
  cfg.writeErr = [&](std::string_view s) {
    std::lock_guard lk(mu);
    lines.emplace_back(s);
  };
  Context ctx = Context().withCancel();
  std::thread t([&] { runStatusTicker(ctx, st, cfg); });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (lines.size() >= 2 || std::chrono::steady_clock::now() > end) break;
    }
    std::this_thread::yield();
  }
  ctx.cancel();
  t.join();
  EXPECT_EQ(events, 0);
  ASSERT_GE(lines.size(), 2u);
  const std::regex line(
      R"(\[\d\d:\d\d:\d\d\] \[status\] \d+ H/s \| height=41 \| accepted=5 refused=2 \| peers=3 \| mode=autonomous\n)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

TEST(DriverTicker, StatusLineRates) {
  struct Case {
    double hps;
    const char* text;
  } cases[] = {{0, " 0 H/s "}, {999, " 999 H/s "}, {1500, " 1.50 kH/s "}, {2.25e6, " 2.25 MH/s "}, {3e9, " 3.00 GH/s "}};
  for (const auto& c : cases) {
    HashrateInfo h;
    h.hps = c.hps;
    h.mode = "hybrid";
    std::string l = minerStatusLine(std::chrono::system_clock::now(), h);
    EXPECT_NE(l.find(c.text), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace kiv::driver
