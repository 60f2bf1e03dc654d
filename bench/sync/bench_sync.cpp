// Chain synchronisation between real nodes on loopback: an empty node dials one or four
// nodes that hold the same chain and syncs all of it over PQ-TLS. A chain of signed
// transfers is timed beside the verification-only rate of the same chain (loading it from
// its file on every core) measured in the same run; a chain of empty blocks from four
// peers beside the same chain from one. The peak of the reorder buffer is printed.
// Syncs from one peer are also timed over the standard protocol alone (the syncing node
// offers no node link, as a node of another implementation would): the baseline of the
// longer pages peers of this node use between them.
//
// KIV_BENCH_BLOCKS / KIV_BENCH_TXS: the signed chain (default 2000 x 100);
// KIV_BENCH_EMPTY_BLOCKS: the empty chain (default 1000000); KIV_BENCH_ROUNDS (default 3).
// The empty chain is synced in the interleaved rounds only: from one peer it takes over
// three minutes a time, at that peer's frame pace.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/bench_setup.hpp"
#include "p2p/p2p.hpp"
#include "sync/sync_node.hpp"
#include "support/signing.hpp"

namespace {

using namespace kiv;
using bench::Clock;
using bench::envInt;
using bench::median;

constexpr double kMinFee = bench::kSyncMinFee;
// One node serves the syncs from one peer, four others those from four: a source learns
// the addresses of the other sources from a node that dialled them all, and would hand
// them on to a node meant to sync from it alone.
constexpr int kSources = 5;

[[noreturn]] void die(const char* what) { bench::giveUp("bench_sync", what); }

P2PConfig nodeConfig(const std::string& dir) { return bench::syncNodeConfig(dir); }

// Five nodes that hold the same chain, each from its own data directory.
struct Sources {
  std::vector<Block> chain;
  size_t sigs = 0;
  std::vector<std::unique_ptr<bench::ChainDir>> dirs;
  std::vector<std::unique_ptr<ChainStore>> stores;
  std::vector<std::unique_ptr<P2PNode>> nodes;
  Context ctx;

  Sources(std::vector<Block> c, size_t signatures) : chain(std::move(c)), sigs(signatures) {
    for (int i = 0; i < kSources; ++i) {
      dirs.push_back(i == 0 ? std::make_unique<bench::ChainDir>(chain)
                            : std::make_unique<bench::ChainDir>(dirs[0]->chainFile()));
      stores.push_back(load(i));
      P2PConfig cfg = nodeConfig(dirs[i]->str());
      cfg.Public = true;
      cfg.ListenAddr = "127.0.0.1:0";
      auto n = newP2PNode(*stores[i], cfg);
      if (!n || !n.value()->Start(ctx).ok()) die("source node");
      nodes.push_back(std::move(n).value());
    }
  }
  ~Sources() {
    for (auto& n : nodes) n->Stop();
  }

  // Verification only: the whole chain loaded and checked on every core.
  std::unique_ptr<ChainStore> load(int i = 0) const {
    return bench::openStore(dirs[i]->str(), "", kMinFee, static_cast<int64_t>(chain.size()) - 1);
  }
  double timeLoad() const {
    auto t0 = Clock::now();
    auto keep = load();
    return bench::secondsSince(t0);
  }

  struct Run {
    double seconds;
    size_t peakBytes;
  };
  // A fresh empty node dials the source of one-peer syncs, or the four others, and syncs
  // everything; `standard`: over the standard protocol only.
  Run sync(int peers, bool standard = false) const {  // 1 or 4
    bench::ChainDir d;
    auto store = bench::openStore(d.str(), "", kMinFee);
    P2PConfig cfg = nodeConfig(d.str());
    cfg.StandardProtocolOnly = standard;
    if (peers == 1) cfg.Bootstrap.push_back(nodes[0]->ListenAddrString());
    else
      for (int i = 1; i <= 4; ++i) cfg.Bootstrap.push_back(nodes[i]->ListenAddrString());
    auto n = newP2PNode(*store, cfg);
    if (!n) die("syncing node");
    Context c;
    const int64_t want = static_cast<int64_t>(chain.size()) - 1;
    auto t0 = Clock::now();
    if (!(*n)->Start(c).ok()) die("syncing node start");
    while (store->height() < want) {
      if (Clock::now() - t0 > std::chrono::minutes(15)) die("sync (timed out)");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double s = bench::secondsSince(t0);
    if (store->headHash() != chain.back().Hash) die("sync (wrong head)");
    size_t peak = (*n)->syncProgress().peakBytes;
    (*n)->Stop();
    return {s, peak};
  }
};

Sources& signedChain() {
  static Sources s = [] {
    const int nBlocks = envInt("KIV_BENCH_BLOCKS", 2000), perBlock = envInt("KIV_BENCH_TXS", 100);
    std::fprintf(stderr, "generating %d blocks of %d signed transfers...\n", nBlocks, perBlock);
    return Sources(test::makeSignedChain(nBlocks, perBlock, 2000, "sync", kMinFee),
                   static_cast<size_t>(nBlocks) * static_cast<size_t>(perBlock));
  }();
  return s;
}

Sources& emptyChain() {
  static Sources s = [] {
    const int n = envInt("KIV_BENCH_EMPTY_BLOCKS", 1000000);
    std::fprintf(stderr, "generating %d empty blocks...\n", n);
    return Sources(test::makeChain(n), 0);
  }();
  return s;
}

void BM_SyncSigned(benchmark::State& state) {
  Sources& f = signedChain();
  for (auto _ : state) state.SetIterationTime(f.sync(static_cast<int>(state.range(0))).seconds);
  state.counters["sigs_per_s"] =
      benchmark::Counter(static_cast<double>(f.sigs), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_VerifyOnly_LoadAllCores(benchmark::State& state) {
  Sources& f = signedChain();
  for (auto _ : state) state.SetIterationTime(f.timeLoad());
  state.counters["sigs_per_s"] =
      benchmark::Counter(static_cast<double>(f.sigs), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_VerifyOnly_LoadAllCores)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_SyncSigned)->ArgName("peers")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Sources& s = signedChain();
  Sources& e = emptyChain();
  std::printf("signed chain: %zu blocks, %zu signed transfers; empty chain: %zu blocks; %u threads\n",
              s.chain.size() - 1, s.sigs, e.chain.size() - 1, std::max(1u, std::thread::hardware_concurrency()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Interleaved rounds, medians of the rounds' ratios: other load on the machine falls on
  // both sides alike.
  const int rounds = envInt("KIV_BENCH_ROUNDS", 3);
  std::vector<double> loadRate, rate4, rate1, ratio4, ratio1, empty1, empty4, emptyRatio;
  std::vector<double> rate1std, ratio1std, empty1std, emptyLink;
  size_t peakSigned = 0, peakEmpty = 0;
  for (int r = 0; r < rounds; ++r) {
    double tl = 0;
    Sources::Run s4{}, s1{}, s1std{};
    if (r % 2) {
      s4 = s.sync(4);
      s1std = s.sync(1, true);
      s1 = s.sync(1);
      tl = s.timeLoad();
    } else {
      tl = s.timeLoad();
      s1 = s.sync(1);
      s1std = s.sync(1, true);
      s4 = s.sync(4);
    }
    loadRate.push_back(s.sigs / tl);
    rate4.push_back(s.sigs / s4.seconds);
    rate1.push_back(s.sigs / s1.seconds);
    rate1std.push_back(s.sigs / s1std.seconds);
    ratio4.push_back(tl / s4.seconds);
    ratio1.push_back(tl / s1.seconds);
    ratio1std.push_back(tl / s1std.seconds);
    peakSigned = std::max({peakSigned, s4.peakBytes, s1.peakBytes});
    Sources::Run e1{}, e4{}, e1std{};
    if (r % 2) {
      e4 = e.sync(4);
      e1std = e.sync(1, true);
      e1 = e.sync(1);
    } else {
      e1 = e.sync(1);
      e1std = e.sync(1, true);
      e4 = e.sync(4);
    }
    empty1.push_back((e.chain.size() - 1) / e1.seconds);
    empty4.push_back((e.chain.size() - 1) / e4.seconds);
    empty1std.push_back((e.chain.size() - 1) / e1std.seconds);
    emptyRatio.push_back(e1.seconds / e4.seconds);
    emptyLink.push_back(e1std.seconds / e1.seconds);
    peakEmpty = std::max({peakEmpty, e4.peakBytes, e1.peakBytes});
  }
  std::printf("interleaved rounds (%d), medians:\n", rounds);
  std::printf("verification only (load, all cores):   %10.0f signatures/s\n", median(loadRate));
  std::printf("signed chain from 4 peers:             %10.0f signatures/s\n", median(rate4));
  std::printf("signed chain from 1 peer:              %10.0f signatures/s\n", median(rate1));
  std::printf("ratio 4 peers / verification only:     %.3f (goal >= 0.80)\n", median(ratio4));
  std::printf("ratio 1 peer / verification only:      %.3f (goal >= 0.80)\n", median(ratio1));
  std::printf("  baseline, standard protocol only:    %10.0f signatures/s, ratio %.3f\n", median(rate1std),
              median(ratio1std));
  std::printf("empty chain from 4 peers:              %10.0f blocks/s\n", median(empty4));
  std::printf("empty chain from 1 peer:               %10.0f blocks/s\n", median(empty1));
  std::printf("  baseline, standard protocol only:    %10.0f blocks/s, speed-up %.2f (goal >= 5)\n", median(empty1std),
              median(emptyLink));
  std::printf("speed-up 4 peers / 1 peer (empty):     %.2f (goal >= 3)\n", median(emptyRatio));
  std::printf("reorder buffer peak: signed %.1f MiB, empty %.1f MiB (bound 64 MiB)\n", peakSigned / 1048576.0,
              peakEmpty / 1048576.0);
  return 0;
}
