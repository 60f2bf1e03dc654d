// Chain synchronisation between two real nodes on loopback: an empty node dials a node
// that holds a chain of thousands of signed transfers and syncs all of it over PQ-TLS,
// beside the verification-only rate of the same chain (loading it from its file on every
// core) measured in the same run.
//
// KIV_BENCH_BLOCKS / KIV_BENCH_TXS change the chain's size (default 40 x 100).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "p2p/p2p.hpp"
#include "support/signing.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace kiv;
using Clock = std::chrono::steady_clock;

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : def;
}

constexpr double kMinFee = 0.001;

struct Fixture {
  test::TempDir srcDir;
  std::vector<Block> chain;
  size_t sigs = 0;
  std::unique_ptr<ChainStore> srcStore;
  std::unique_ptr<P2PNode> srcNode;
  Context ctx;

  Fixture() {
    const int nBlocks = envInt("KIV_BENCH_BLOCKS", 40), perBlock = envInt("KIV_BENCH_TXS", 100);
    chain = test::makeSignedChain(nBlocks, perBlock, 2000, "sync", kMinFee);
    sigs = static_cast<size_t>(nBlocks) * static_cast<size_t>(perBlock);
    test::writeChainFile(srcDir / "chain.jsonl", chain);
    srcStore = load();
    P2PConfig cfg;
    cfg.DataDir = srcDir.str();
    cfg.Public = true;
    cfg.ListenAddr = "127.0.0.1:0";
    cfg.MinFeeDravo = kMinFee;
    cfg.FinalityDepth = 6;
    auto n = newP2PNode(*srcStore, cfg);
    if (!n || !n.value()->Start(ctx).ok()) die("source node");
    srcNode = std::move(n).value();
  }
  ~Fixture() { srcNode->Stop(); }

  [[noreturn]] static void die(const char* what) {
    std::fprintf(stderr, "bench_sync: %s failed\n", what);
    std::exit(1);
  }

  // Verification only: the whole chain loaded and checked on every core.
  std::unique_ptr<ChainStore> load() const {
    auto s = openChainStore(srcDir.str(), "", 6, kMinFee);
    if (!s || (*s)->height() != static_cast<int64_t>(chain.size()) - 1) die("chain load");
    return std::move(s).value();
  }

  // A fresh empty node dials the source and syncs everything; the seconds it took.
  double sync() const {
    test::TempDir d;
    auto store = openChainStore(d.str(), "", 6, kMinFee);
    if (!store) die("empty store");
    P2PConfig cfg;
    cfg.DataDir = d.str();
    cfg.MinFeeDravo = kMinFee;
    cfg.FinalityDepth = 6;
    cfg.Bootstrap = {srcNode->ListenAddrString()};
    auto n = newP2PNode(**store, cfg);
    if (!n) die("syncing node");
    Context c;
    const int64_t want = static_cast<int64_t>(chain.size()) - 1;
    auto t0 = Clock::now();
    if (!(*n)->Start(c).ok()) die("syncing node start");
    while ((*store)->height() < want) {
      if (Clock::now() - t0 > std::chrono::minutes(5)) die("sync (timed out)");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if ((*store)->headHash() != chain.back().Hash) die("sync (wrong head)");
    (*n)->Stop();
    return s;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SyncFromPeer(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) state.SetIterationTime(f.sync());
  state.counters["blocks_per_s"] =
      benchmark::Counter(static_cast<double>(f.chain.size() - 1), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["sigs_per_s"] =
      benchmark::Counter(static_cast<double>(f.sigs), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_VerifyOnly_LoadAllCores(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto keep = f.load();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["sigs_per_s"] =
      benchmark::Counter(static_cast<double>(f.sigs), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_VerifyOnly_LoadAllCores)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_SyncFromPeer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::fprintf(stderr, "generating a chain of signed transfers...\n");
  Fixture& f = fixture();
  std::printf("chain: %zu blocks, %zu signed transfers, %u threads\n", f.chain.size() - 1, f.sigs,
              std::max(1u, std::thread::hardware_concurrency()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Interleaved pairs, median of the pairs' ratios: other load on the machine falls on
  // both sides alike.
  std::vector<double> loadRate, syncRate, syncBlocks, ratio;
  for (int r = 0; r < 7; ++r) {
    double tl, ts;
    auto timeLoad = [&] {
      auto t0 = Clock::now();
      auto keep = f.load();
      return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    if (r % 2) {
      ts = f.sync();
      tl = timeLoad();
    } else {
      tl = timeLoad();
      ts = f.sync();
    }
    loadRate.push_back(f.sigs / tl);
    syncRate.push_back(f.sigs / ts);
    syncBlocks.push_back((f.chain.size() - 1) / ts);
    ratio.push_back(tl / ts);
  }
  std::printf("interleaved rounds, medians:\n");
  std::printf("sync from a peer:                 %10.1f blocks/s\n", median(syncBlocks));
  std::printf("sync from a peer:                 %10.0f signatures/s\n", median(syncRate));
  std::printf("verification only (load, all cores): %7.0f signatures/s\n", median(loadRate));
  std::printf("ratio sync / verification only:   %.3f (goal >= 0.70)\n", median(ratio));
  return 0;
}
