// Start-up verification speed: loading a chain of thousands of signed transfers on one
// thread and on every core, beside OpenSSL's own ML-DSA-65 verification of the same
// signatures on one thread and on every thread, and the load with the own verifier (the
// default) against the load with OpenSSL's.
//
// KIV_BENCH_BLOCKS / KIV_BENCH_TXS change the chain's size (default 400 x 100: a load of
// about a second on 15 cores; a load of a tenth of a second mostly measures the pipeline
// of the load filling and draining, not its rate).
//
// KIV_BENCH_HEAVY_BLOCKS=N (e.g. 20000) measures instead the start-up of the real kiv-node
// on a chain of N blocks of KIV_BENCH_TXS transfers, with the own verifier against
// KIV_VERIFY=openssl in interleaved rounds (KIV_BENCH_HEAVY_ROUNDS pairs, 3 by default),
// with each start's peak memory. The chain (about 7.5 KB a transfer: 15 GB at 20,000 x 100)
// is written once into KIV_BENCH_CACHE (default ~/.cache/kiv-bench), a few blocks at a
// time, and kept there for later runs; this program never holds it in memory.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/attack_bench.hpp"
#include "common/bench_setup.hpp"
#include "core/text.hpp"
#include "ledger/ledger_internal.hpp"
#include "support/signing.hpp"

namespace {

using namespace kiv;
using bench::envInt;
using bench::secondsSince;

struct Signed {
  EVP_PKEY* key;
  std::string msg;
  std::vector<uint8_t> sig;
};

std::vector<Block> benchChain() {
  const int nBlocks = envInt("KIV_BENCH_BLOCKS", 400), perBlock = envInt("KIV_BENCH_TXS", 100);
  return test::makeSignedChain(nBlocks, perBlock, 1000, "bench", 0.001);
}

struct Fixture {
  int64_t height;
  bench::ChainDir dir;
  size_t sigs = 0;
  std::vector<Signed> items;
  std::map<std::string, EVP_PKEY*> parsed;

  Fixture() : Fixture(benchChain()) {}
  explicit Fixture(const std::vector<Block>& chain) : height(static_cast<int64_t>(chain.size()) - 1), dir(chain) {
    for (const auto& blk : chain) {
      for (const auto& tx : blk.P2PTxs) {
        auto& k = parsed[tx.FromPublicKeyBase64];
        if (!k) {
          auto raw = base64Decode(tx.FromPublicKeyBase64).value();
          k = EVP_PKEY_new_raw_public_key_ex(nullptr, "ML-DSA-65", nullptr, raw.data(), raw.size());
        }
        std::string from = stripKivPrefix(tx.FromAddress), to = stripKivPrefix(tx.ToAddress);
        items.push_back({k, test::signingMessage(from, to, tx.Symbol, tx.Amount, tx.Timestamp, tx.Nonce),
                         base64Decode(tx.SignatureBase64).value()});
      }
    }
    sigs = items.size();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::mutex gRatesMu;
struct Tally {
  double sigs = 0, seconds = 0;
};
std::map<std::string, Tally> gTallies;  // signatures and wall time per figure, over all iterations

void record(const std::string& name, double sigs, double seconds) {
  std::lock_guard<std::mutex> lk(gRatesMu);
  gTallies[name].sigs += sigs;
  gTallies[name].seconds += seconds;
}

template <class F>
void timed(benchmark::State& state, const std::string& name, F&& body) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto t0 = bench::Clock::now();
    auto keep = body(f);  // a loaded store is freed after the clock stops, as at start-up
    double s = secondsSince(t0);
    record(name, static_cast<double>(f.sigs), s);
  }
  state.counters["sigs_per_s"] =
      benchmark::Counter(static_cast<double>(f.sigs), benchmark::Counter::kIsIterationInvariantRate);
}

std::unique_ptr<ChainStore> loadChain(Fixture& f, int threads) {
  return bench::openStore(f.dir.str(), kDefaultGenesisHash, 0.001, f.height, threads);
}

bool opensslVerify(const Signed& s) {
  static EVP_SIGNATURE* alg = EVP_SIGNATURE_fetch(nullptr, "ML-DSA-65", nullptr);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, s.key, nullptr);
  bool ok = EVP_PKEY_verify_message_init(ctx, alg, nullptr) == 1 &&
            EVP_PKEY_verify(ctx, s.sig.data(), s.sig.size(), reinterpret_cast<const unsigned char*>(s.msg.data()),
                            s.msg.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

std::unique_ptr<ChainStore> opensslRun(Fixture& f, unsigned threads) {
  std::atomic<size_t> next{0}, bad{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < f.items.size();)
      if (!opensslVerify(f.items[i])) ++bad;
  };
  std::vector<std::thread> ts;
  for (unsigned t = 1; t < threads; ++t) ts.emplace_back(work);
  work();
  for (auto& t : ts) t.join();
  if (bad) {
    std::fprintf(stderr, "%zu signatures did not verify\n", bad.load());
    std::exit(1);
  }
  return nullptr;
}

double processCpu() {
  rusage u;
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double loadAverage() {
  double l = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}

unsigned allThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

void BM_StartupLoad_Serial(benchmark::State& state) {
  timed(state, "startup_serial", [](Fixture& f) { return loadChain(f, 1); });
}
void BM_StartupLoad_AllCores(benchmark::State& state) {
  timed(state, "startup_all", [](Fixture& f) { return loadChain(f, 0); });
}
void BM_OpenSSLVerify_OneThread(benchmark::State& state) {
  timed(state, "openssl_1", [](Fixture& f) { return opensslRun(f, 1); });
}
void BM_OpenSSLVerify_AllThreads(benchmark::State& state) {
  timed(state, "openssl_all", [](Fixture& f) { return opensslRun(f, allThreads()); });
}

// ---- the real node's start-up on a chain written once into the cache folder ----

std::filesystem::path heavyChainDir(int blocks, int perBlock) {
  std::filesystem::path cache;
  if (const char* c = std::getenv("KIV_BENCH_CACHE"); c && *c) cache = c;
  else if (const char* h = std::getenv("HOME"); h && *h) cache = std::filesystem::path(h) / ".cache" / "kiv-bench";
  else cache = "/tmp/kiv-bench-cache";
  auto dir = cache / ("signed-" + std::to_string(blocks) + "x" + std::to_string(perBlock));
  if (!std::filesystem::exists(dir / "complete")) {
    std::filesystem::create_directories(dir);
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency() / 2);
    std::fprintf(stderr, "writing %d blocks of %d signed transfers into %s on %u threads...\n", blocks, perBlock,
                 dir.c_str(), threads);
    auto t0 = bench::Clock::now();
    test::writeSignedChain(dir / "chain.jsonl", blocks, perBlock, 1000, "heavy", 0.001, threads);
    std::ofstream(dir / "complete") << blocks << "\n";
    std::printf("(chain of %d x %d written in %.0f s, %.2f GB)\n", blocks, perBlock, secondsSince(t0),
                static_cast<double>(std::filesystem::file_size(dir / "chain.jsonl")) / 1e9);
  }
  return dir;
}

struct NodeStart {
  double secs = 0, cpu = 0, peakMiB = 0;
  long long height = -1;
};

// CPU seconds the process has used so far (user and system).
double processCpuOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
  unsigned long long ut = 0, st = 0;
  std::istringstream rest(stat.substr(at + 2));
  std::string skip;
  for (int f = 3; f < 14; ++f) rest >> skip;
  rest >> ut >> st;
  return static_cast<double>(ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// From the node's start to its banner, which comes once the chain is loaded and checked.
NodeStart startNode(const std::string& dir, const char* verifier) {
  auto launch = bench::soloNodeSpec(dir, {});
  launch.env["KIV_VERIFY"] = verifier;
  NodeStart r;
  auto t0 = bench::Clock::now();
  test::Process p(launch);
  for (;;) {
    auto line = p.readLine(test::Stream::Out, std::chrono::minutes(30));
    if (!line) {
      std::fprintf(stderr, "kiv-node (KIV_VERIFY=%s) gave no banner: %s\n", verifier,
                   p.text(test::Stream::Err).c_str());
      std::exit(1);
    }
    if (line->find(" seed started ") == std::string::npos) continue;
    r.secs = secondsSince(t0);
    if (size_t h = line->rfind("height="); h != std::string::npos) r.height = std::atoll(line->c_str() + h + 7);
    break;
  }
  r.cpu = processCpuOf(p.pid());
  r.peakMiB = static_cast<double>(bench::procStatusKiB(p.pid(), "VmHWM:")) / 1024.0;
  p.signal(SIGTERM);
  if (p.wait(std::chrono::minutes(1)) != 0) {
    std::fprintf(stderr, "kiv-node (KIV_VERIFY=%s) did not end cleanly\n", verifier);
    std::exit(1);
  }
  return r;
}

int heavyStartup(int blocks) {
  const int perBlock = envInt("KIV_BENCH_TXS", 100), rounds = envInt("KIV_BENCH_HEAVY_ROUNDS", 3);
  const auto dir = heavyChainDir(blocks, perBlock).string();
  const double sigs = static_cast<double>(blocks) * perBlock;
  std::printf("kiv-node start-up on %d blocks x %d signed transfers (%.0f signatures), %u threads, load average %.1f\n",
              blocks, perBlock, sigs, allThreads(), loadAverage());
  std::vector<double> own, ossl, ratio, ownPeak, osslPeak, ownBusy, osslBusy;
  for (int r = 0; r < rounds; ++r) {
    NodeStart a, b;
    if (r % 2) {
      a = startNode(dir, "own");
      b = startNode(dir, "openssl");
    } else {
      b = startNode(dir, "openssl");
      a = startNode(dir, "own");
    }
    if (a.height != blocks || b.height != blocks) {
      std::fprintf(stderr, "started at heights %lld (own) / %lld (openssl), not %d\n", a.height, b.height, blocks);
      return 1;
    }
    std::printf("  round %d: own %.1f s (%.0f MiB peak, %.0f s CPU)   openssl %.1f s (%.0f MiB peak, %.0f s CPU)   "
                "load average %.1f\n",
                r + 1, a.secs, a.peakMiB, a.cpu, b.secs, b.peakMiB, b.cpu, loadAverage());
    own.push_back(a.secs), ossl.push_back(b.secs), ratio.push_back(b.secs / a.secs);
    ownPeak.push_back(a.peakMiB), osslPeak.push_back(b.peakMiB);
    ownBusy.push_back(a.cpu / a.secs), osslBusy.push_back(b.cpu / b.secs);
  }
  using bench::median;
  std::printf("start-up, own verifier:        %8.1f s  %9.0f signatures/s  peak %5.0f MiB  cores busy %.1f\n",
              median(own), sigs / median(own), median(ownPeak), median(ownBusy));
  std::printf("start-up, KIV_VERIFY=openssl:  %8.1f s  %9.0f signatures/s  peak %5.0f MiB  cores busy %.1f\n",
              median(ossl), sigs / median(ossl), median(osslPeak), median(osslBusy));
  std::printf("start-up ratio openssl / own: %.2f (goal >= 2; load average %.1f)\n", median(ratio), loadAverage());
  return 0;
}

BENCHMARK(BM_OpenSSLVerify_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_StartupLoad_Serial)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_OpenSSLVerify_AllThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_StartupLoad_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (const int heavy = envInt("KIV_BENCH_HEAVY_BLOCKS", 0); heavy > 0) return heavyStartup(heavy);
  std::fprintf(stderr, "generating a chain of signed transfers...\n");
  Fixture& f = fixture();
  std::printf("chain: %zu signed transfers, %u threads\n", f.sigs, allThreads());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The ratios come from interleaved pairs of rounds, the median of the pairs' ratios, so
  // that other load on the machine falls on both sides alike.
  auto timeOf = [&](auto&& body) {
    auto t0 = bench::Clock::now();
    auto keep = body();
    return secondsSince(t0);
  };
  using bench::median;
  struct Pairs {
    std::vector<double> base, ours, ratio;
  };
  auto pairs = [&](int n, auto&& baseline, auto&& load) {
    Pairs p;
    for (int r = 0; r < n; ++r) {
      double tb, to;
      if (r % 2) {
        to = timeOf(load);
        tb = timeOf(baseline);
      } else {
        tb = timeOf(baseline);
        to = timeOf(load);
      }
      p.base.push_back(f.sigs / tb);
      p.ours.push_back(f.sigs / to);
      p.ratio.push_back(tb / to);
    }
    return p;
  };
  Pairs one = pairs(3, [&] { return opensslRun(f, 1); }, [&] { return loadChain(f, 1); });
  Pairs all = pairs(15, [&] { return opensslRun(f, allThreads()); }, [&] { return loadChain(f, 0); });
  const auto was = ledger_detail::verifier();
  auto withVerifier = [&](ledger_detail::Verifier v, int threads) {
    ledger_detail::setVerifier(v);
    auto s = loadChain(f, threads);
    ledger_detail::setVerifier(was);
    return s;
  };
  using ledger_detail::Verifier;
  Pairs byVerifier1 = pairs(3, [&] { return withVerifier(Verifier::openssl, 1); },
                            [&] { return withVerifier(Verifier::own, 1); });
  Pairs byVerifier = pairs(5, [&] { return withVerifier(Verifier::openssl, 0); },
                           [&] { return withVerifier(Verifier::own, 0); });
  std::printf("interleaved rounds, medians:\n");
  std::printf("start-up load, 1 thread:        %10.0f signatures/s\n", median(one.ours));
  std::printf("start-up load, all cores:       %10.0f signatures/s\n", median(all.ours));
  std::printf("OpenSSL verify, 1 thread:       %10.0f signatures/s\n", median(one.base));
  std::printf("OpenSSL verify, %2u threads:     %10.0f signatures/s\n", allThreads(), median(all.base));
  std::printf("ratio start-up 1 thread / OpenSSL 1 thread:    %.3f\n", median(one.ratio));
  std::printf("ratio start-up all cores / OpenSSL all threads: %.3f (goal >= 1.0)\n", median(all.ratio));
  std::printf("OpenSSL scaling, all threads / 1 thread:        %.2fx\n", median(all.base) / median(one.base));
  // The share of the cores the load kept busy: its CPU time over its wall time on every core.
  std::vector<double> busy;
  for (int r = 0; r < 5; ++r) {
    double c0 = processCpu();
    double secs = timeOf([&] { return loadChain(f, 0); });
    busy.push_back((processCpu() - c0) / secs / allThreads());
  }
  std::printf("cores busy in the all-core load: %.0f %% of %u (goal >= 90 %%; load average %.1f)\n", median(busy) * 100,
              allThreads(), loadAverage());
  std::printf("start-up scaling, all cores / 1 thread:         %.2fx\n", median(all.ours) / median(one.ours));
  std::printf("start-up load, 1 thread, own verifier (%s) / OpenSSL's:  %10.0f / %10.0f signatures/s, ratio %.3f\n",
              ledger_detail::verifierName().c_str(), median(byVerifier1.ours), median(byVerifier1.base),
              median(byVerifier1.ratio));
  std::printf("start-up load, all cores, own verifier / OpenSSL's:       %10.0f / %10.0f signatures/s, ratio %.3f "
              "(goal >= 2)\n",
              median(byVerifier.ours), median(byVerifier.base), median(byVerifier.ratio));
  return 0;
}
