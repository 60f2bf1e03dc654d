// Start-up verification speed: loading a chain of thousands of signed transfers on one
// thread and on every core, beside OpenSSL's own ML-DSA-65 verification of the same
// signatures on one thread and on every thread, and the load with the own verifier (the
// default) against the load with OpenSSL's.
//
// KIV_BENCH_BLOCKS / KIV_BENCH_TXS change the chain's size (default 400 x 100: a load of
// about a second on 15 cores; a load of a tenth of a second mostly measures the pipeline
// of the load filling and draining, not its rate).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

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

BENCHMARK(BM_OpenSSLVerify_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_StartupLoad_Serial)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_OpenSSLVerify_AllThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_StartupLoad_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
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
