// An honest sync beside peers that announce a chain they never deliver: an empty node on
// loopback dials a node holding the honest chain (empty blocks) and syncs it, beside eight
// connections whose hello (and every pong) announces height 1,000,000 and which never
// answer a request, connected before the dial or once the sync runs. The same sync without
// them is the baseline; the rounds interleave the three, and the figures are the medians of
// the rounds' ratios (baseline time over the time beside the liars: 1 means no cost).
//
// KIV_BENCH_LIAR_BLOCKS (default 20000), KIV_BENCH_LIARS (default 8), KIV_BENCH_ROUNDS
// (default 3).
#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/bench_setup.hpp"
#include "p2p/p2p.hpp"
#include "sync/sync_node.hpp"
#include "support/p2p_peer.hpp"
#include "support/signing.hpp"

namespace {

using namespace kiv;
using bench::Clock;
using namespace std::chrono_literals;

constexpr double kMinFee = bench::kSyncMinFee;

[[noreturn]] void die(const char* what) { bench::giveUp("bench_liars", what); }

P2PConfig nodeConfig(const std::string& dir) {
  P2PConfig cfg = bench::syncNodeConfig(dir);
  cfg.Public = true;
  cfg.ListenAddr = "127.0.0.1:0";
  return cfg;
}

// A peer that announces a far higher chain, answers pings with the same claim, and sends
// nothing else, until stopped.
class Liar {
 public:
  Liar(const std::string& addr, double work) : work_(work) {
    conn_ = test::P2PTestConn::join(addr, test::testHello(test::testPeerID(), "", kClaim, std::string(64, 'f'), work));
    if (!conn_) return;
    th_ = std::thread([this] {
      while (!stop_) {
        std::string err;
        auto f = conn_->readFrame(100ms, &err);
        if (!f) {
          if (err != "timeout") return;
          continue;
        }
        if (f->Type != "ping") continue;
        P2PFrame pong;
        pong.Type = "pong";
        pong.Nonce = f->Nonce;
        pong.Height = kClaim;
        pong.HeadHash = std::string(64, 'f');
        pong.CumWork = work_;
        (void)conn_->send(pong);
      }
    });
  }
  ~Liar() {
    stop_ = true;
    if (th_.joinable()) th_.join();
  }
  bool joined() const { return conn_ != nullptr; }

 private:
  static constexpr int64_t kClaim = 1000000;
  double work_;
  std::unique_ptr<test::P2PTestConn> conn_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

struct Source {
  std::vector<Block> chain;
  bench::ChainDir dir;
  std::unique_ptr<ChainStore> store;
  std::unique_ptr<P2PNode> node;
  Context ctx;

  explicit Source(std::vector<Block> c) : chain(std::move(c)), dir(chain) {
    store = bench::openStore(dir.str(), "", kMinFee, static_cast<int64_t>(chain.size()) - 1);
    auto n = newP2PNode(*store, nodeConfig(dir.str()));
    if (!n || !n.value()->Start(ctx).ok()) die("source node");
    node = std::move(n).value();
  }
  ~Source() { node->Stop(); }

  // Seconds from the dial to the whole chain, with `liars` of them connected before the
  // dial, or once the sync is under way (late).
  double sync(int liars, bool late = false) const {
    bench::ChainDir d;
    auto st = bench::openStore(d.str(), "", kMinFee);
    auto n = newP2PNode(*st, nodeConfig(d.str()));
    Context c;
    if (!n || !(*n)->Start(c).ok()) die("syncing node");
    std::vector<std::unique_ptr<Liar>> held;
    auto connectLiars = [&] {
      for (int i = 0; i < liars; ++i) {
        held.push_back(std::make_unique<Liar>((*n)->ListenAddrString(), test::chainWork(chain) * 1000));
        if (!held.back()->joined()) die("liar hello");
      }
    };
    if (!late) {
      connectLiars();
      for (auto until = Clock::now() + 10s; (*n)->PeerCount() < liars;)
        if (Clock::now() > until) die("liars registered");
        else std::this_thread::sleep_for(1ms);
    }
    const int64_t want = static_cast<int64_t>(chain.size()) - 1;
    auto t0 = Clock::now();
    if (!(*n)->DialPeer(node->ListenAddrString()).ok()) die("dial");
    if (late) {
      while (st->height() < 0 && Clock::now() - t0 < std::chrono::minutes(1)) std::this_thread::sleep_for(1ms);
      connectLiars();
    }
    while (st->height() < want) {
      if (Clock::now() - t0 > std::chrono::minutes(5)) die("sync (timed out)");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double s = bench::secondsSince(t0);
    if (st->headHash() != chain.back().Hash) die("sync (wrong head)");
    (*n)->Stop();
    return s;
  }
};

Source& source() {
  static Source s(test::makeChain(bench::envInt("KIV_BENCH_LIAR_BLOCKS", 20000)));
  return s;
}

void BM_SyncBesideLiars(benchmark::State& state) {
  Source& s = source();
  for (auto _ : state) state.SetIterationTime(s.sync(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_SyncBesideLiars)->ArgName("liars")->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a liar's write after the node closed it must fail, not end the run
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Source& s = source();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const int rounds = bench::envInt("KIV_BENCH_ROUNDS", 3), liars = bench::envInt("KIV_BENCH_LIARS", 8);
  std::vector<double> alone, first, late, firstRatio, lateRatio;
  for (int r = 0; r < rounds; ++r) {
    double a = 0, b = 0, l = 0;
    if (r % 2) l = s.sync(liars, true), b = s.sync(liars), a = s.sync(0);
    else a = s.sync(0), b = s.sync(liars), l = s.sync(liars, true);
    alone.push_back(a), first.push_back(b), late.push_back(l);
    firstRatio.push_back(a / b), lateRatio.push_back(a / l);
  }
  std::printf("interleaved rounds (%d), medians: sync of %zu empty blocks alone %.2f s; beside %d peers announcing a "
              "chain they never deliver, connected before it %.2f s (pace %.2f of the baseline), connected once it "
              "runs %.2f s (pace %.2f; goal >= 0.80)\n",
              rounds, s.chain.size() - 1, bench::median(alone), liars, bench::median(first),
              bench::median(firstRatio), bench::median(late), bench::median(lateRatio));
  return 0;
}
