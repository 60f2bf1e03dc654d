// ML-DSA-65 verifications a second, the own verifier on each kernel against OpenSSL, on
// fresh keys (every signature by another key: the key is expanded for each) and on the
// repeated keys of a chain (KIV_BENCH_SENDERS senders, 100 by default), on one thread
// and on every thread. Rates come from interleaved rounds, each figure the median of its
// rounds, each ratio the median of the ratios of the rounds' pairs.
//
// KIV_BENCH_SIGS: signatures per set (2000). Last, each wide kernel's transform (an NTT and
// an inverse) against the AVX2 one's, in interleaved rounds on one thread.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>

#include "common/bench_setup.hpp"
#include "mldsa/kernel.hpp"
#include "mldsa/mldsa.hpp"
#include "support/mldsa_oracle.hpp"

namespace {

using namespace kiv;
namespace oracle = test::mldsa_oracle;

struct Item {
  const oracle::KeyPair* key;
  std::string msg;
  oracle::Bytes sig;
};

struct Set {
  std::vector<oracle::KeyPair> keys;
  std::vector<Item> items;
};

Set makeSet(size_t sigs, size_t senders, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Set s;
  s.keys.reserve(senders);
  for (size_t i = 0; i < senders; ++i) s.keys.push_back(oracle::randomKey(rng));
  for (size_t i = 0; i < sigs; ++i) {
    const auto& k = s.keys[i % senders];
    std::string msg = "dravo-pq-transfer:bench:" + std::to_string(i) + ":" + std::to_string(rng());
    s.items.push_back({&k, msg, oracle::sign(k, msg)});
  }
  std::shuffle(s.items.begin(), s.items.end(), rng);
  return s;
}

// Runs verify(i) for every item on `threads` threads; returns signatures a second.
double rate(const Set& s, unsigned threads, const std::function<bool(const Item&)>& verify) {
  std::atomic<size_t> next{0}, bad{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < s.items.size();)
      if (!verify(s.items[i])) ++bad;
  };
  auto t0 = bench::Clock::now();
  std::vector<std::thread> ts;
  for (unsigned t = 1; t < threads; ++t) ts.emplace_back(work);
  work();
  for (auto& t : ts) t.join();
  const double secs = bench::secondsSince(t0);
  if (bad) {
    std::fprintf(stderr, "%zu signatures did not verify\n", bad.load());
    std::exit(1);
  }
  return static_cast<double>(s.items.size()) / secs;
}

bool opensslFresh(const Item& it) {
  const auto* m = reinterpret_cast<const uint8_t*>(it.msg.data());
  return oracle::verify(it.key->pk.data(), it.key->pk.size(), m, it.msg.size(), it.sig.data(), it.sig.size());
}

// With the key parsed once, as the node keeps its senders' keys.
bool opensslParsed(const Item& it) {
  static EVP_SIGNATURE* alg = EVP_SIGNATURE_fetch(nullptr, "ML-DSA-65", nullptr);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, it.key->key, nullptr);
  const bool ok = EVP_PKEY_verify_message_init(ctx, alg, nullptr) == 1 &&
                  EVP_PKEY_verify(ctx, it.sig.data(), it.sig.size(), reinterpret_cast<const uint8_t*>(it.msg.data()),
                                  it.msg.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

std::function<bool(const Item&)> own(const mldsa::Kernel* k, bool cache) {
  return [k, cache](const Item& it) {
    const auto* m = reinterpret_cast<const uint8_t*>(it.msg.data());
    return mldsa::verifyWith({k, cache}, it.key->pk.data(), it.key->pk.size(), m, it.msg.size(), it.sig.data(),
                             it.sig.size());
  };
}

struct Pair {
  double base, ours, ratio;
};
Pair pairs(int rounds, const Set& s, unsigned threads, const std::function<bool(const Item&)>& baseline,
           const std::function<bool(const Item&)>& ours) {
  std::vector<double> b, o, r;
  for (int i = 0; i < rounds; ++i) {
    double rb, ro;
    if (i % 2) {
      ro = rate(s, threads, ours);
      rb = rate(s, threads, baseline);
    } else {
      rb = rate(s, threads, baseline);
      ro = rate(s, threads, ours);
    }
    b.push_back(rb), o.push_back(ro), r.push_back(ro / rb);
  }
  return {bench::median(b), bench::median(o), bench::median(r)};
}

// Nanoseconds of one NTT and one inverse by kernel k on one thread, each on a fresh copy of
// poly (the transforms' inputs have bounds that their outputs do not keep).
double transformNs(const mldsa::Kernel& k, const std::vector<int32_t>& poly) {
  constexpr int reps = 20000;
  alignas(64) int32_t a[mldsa::kN], b[mldsa::kN];
  int64_t sink = 0;
  auto t0 = bench::Clock::now();
  for (int i = 0; i < reps; ++i) {
    std::copy(poly.begin(), poly.end(), a);
    std::copy(poly.begin(), poly.end(), b);
    k.ntt(a);
    k.invntt(b);
    sink += a[i & 255] + b[i & 255];
  }
  const double ns = bench::secondsSince(t0) * 1e9 / reps;
  benchmark::DoNotOptimize(sink);
  return ns;
}

void transforms() {
  const mldsa::Kernel* base = mldsa::kernelFor("avx2");
  if (!base) return;
  const std::vector<int32_t> poly = [] {
    std::vector<int32_t> p(mldsa::kN);
    for (int i = 0; i < mldsa::kN; ++i) p[i] = (i * 7919) % 100000 - 50000;
    return p;
  }();
  for (const char* name : {"scalar", "avx512"}) {
    const mldsa::Kernel* k = mldsa::kernelFor(name);
    if (!k) continue;
    std::vector<double> b, o, r;
    for (int round = 0; round < 9; ++round) {
      const double tb = transformNs(*base, poly), to = transformNs(*k, poly);
      b.push_back(tb), o.push_back(to), r.push_back(tb / to);
    }
    std::printf("NTT + inverse, 1 thread: %-6s %6.0f ns  avx2 %6.0f ns  speed-up %.2f\n", name, bench::median(o),
                bench::median(b), bench::median(r));
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const size_t sigs = static_cast<size_t>(bench::envInt("KIV_BENCH_SIGS", 2000));
  const size_t senders = static_cast<size_t>(bench::envInt("KIV_BENCH_SENDERS", 100));
  const unsigned all = std::max(1u, std::thread::hardware_concurrency());
  std::fprintf(stderr, "signing %zu transfers by fresh keys and %zu by %zu senders...\n", sigs, sigs, senders);
  const Set fresh = makeSet(sigs, sigs, 1), repeated = makeSet(sigs, senders, 2);
  std::printf("ML-DSA-65 verifications/s, own against OpenSSL; %zu signatures a set, %u threads, default kernel %s\n",
              sigs, all, mldsa::kernelName(mldsa::defaultKernel()));
  for (const char* name : {"scalar", "avx2", "avx512"}) {
    const mldsa::Kernel* k = mldsa::kernelFor(name);
    if (!k) {
      std::printf("kernel %s: this CPU lacks it, skipped\n", name);
      continue;
    }
    for (unsigned threads : {1u, all}) {
      mldsa::clearCache();
      const Pair f = pairs(threads == 1 ? 3 : 5, fresh, threads, opensslFresh, own(k, false));
      const Pair r = pairs(threads == 1 ? 3 : 5, repeated, threads, opensslParsed, own(k, true));
      std::printf("%-6s %2u thread(s)  fresh keys:    own %9.0f/s (%7.0f/s a thread)  OpenSSL %9.0f/s  ratio %.2f%s\n",
                  name, threads, f.ours, f.ours / threads, f.base, f.ratio,
                  std::string(name) == "avx2" ? " (goal >= 2)" : "");
      std::printf("%-6s %2u thread(s)  %3zu senders:   own %9.0f/s (%7.0f/s a thread)  OpenSSL %9.0f/s  ratio %.2f%s\n",
                  name, threads, senders, r.ours, r.ours / threads, r.base, r.ratio,
                  std::string(name) == "avx2" ? " (goal >= 3)" : "");
    }
  }
  transforms();
  return 0;
}
