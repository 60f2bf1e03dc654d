// The long differential run of the own ML-DSA-65 verifier against OpenSSL's, by hand (not
// part of make bench or the suite):
//
//   build/bench-helpers/mldsa_differential [cases (10000000)] [threads (all)]
//
// Each case is one verification by both, on every kernel this CPU runs, of a valid
// signature or of a mutation of it: a byte of the signature or of the key changed, a hint
// section mutated, a z coefficient at or past its bound, another message or context. The
// keys and messages are drawn afresh every few cases. Prints the cases, the accepted and
// rejected counts and every disagreement (the run fails on one); ends at the given count.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mldsa/mldsa.hpp"
#include "support/mldsa_oracle.hpp"

namespace {

using namespace kiv;
namespace oracle = test::mldsa_oracle;
using oracle::Bytes;

std::vector<const mldsa::Kernel*> gKernels;
std::atomic<uint64_t> gDone{0}, gAccepted{0}, gDisagree{0};
std::mutex gPrintMu;

std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) s += d[x >> 4], s += d[x & 15];
  return s;
}

void check(const Bytes& pk, const std::string& msg, const Bytes& sig, const std::string& ctx, const char* what) {
  const auto* m = reinterpret_cast<const uint8_t*>(msg.data());
  const bool want = oracle::verify(pk.data(), pk.size(), m, msg.size(), sig.data(), sig.size(), ctx);
  for (const auto* k : gKernels) {
    const bool got = mldsa::verifyWith({k, true}, pk.data(), pk.size(), m, msg.size(), sig.data(), sig.size(), ctx);
    if (got != want) {
      ++gDisagree;
      std::lock_guard<std::mutex> lk(gPrintMu);
      std::printf("DISAGREEMENT (%s) on %s: OpenSSL %d, own %d\npk %s\nmsg %s\nctx %s\nsig %s\n", what,
                  mldsa::kernelName(*k), want, got, hex(pk).c_str(), hex(Bytes(msg.begin(), msg.end())).c_str(),
                  hex(Bytes(ctx.begin(), ctx.end())).c_str(), hex(sig).c_str());
    }
  }
  gAccepted += want;
  ++gDone;
}

void worker(uint64_t seed, uint64_t cases) {
  std::mt19937_64 rng(seed);
  auto text = [&](size_t max) {
    std::string s(rng() % (max + 1), '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  uint64_t done = 0;
  while (done < cases) {
    auto kp = oracle::randomKey(rng);
    for (int s = 0; s < 8 && done < cases; ++s) {
      const std::string msg = text(200), ctx = (rng() & 3) == 0 ? text(255) : std::string();
      const Bytes sig = oracle::sign(kp, msg, ctx);
      check(kp.pk, msg, sig, ctx, "valid");
      ++done;
      // Mutations of this signature: mostly of the signature, some of the key.
      for (int m = 0; m < 120 && done < cases; ++m, ++done) {
        Bytes sg = sig, p = kp.pk;
        std::string mm = msg, cc = ctx;
        const char* what;
        switch (rng() % 8) {
          case 0:
          case 1:
            sg[rng() % sg.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
            what = "signature byte";
            break;
          case 2:
            p[rng() % p.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
            what = "key byte";
            break;
          case 3:
          case 4:
            oracle::mutateHints(sg, static_cast<int>(rng() % oracle::kHintMutations), rng);
            what = "hints";
            break;
          case 5:
            oracle::setZ(sg, static_cast<int>(rng() % 1280), oracle::kZEdges[rng() % std::size(oracle::kZEdges)]);
            what = "z bound";
            break;
          case 6:
            if (mm.empty() || (rng() & 1)) {
              mm.push_back(static_cast<char>(rng()));
            } else {
              mm[rng() % mm.size()] ^= 1;
            }
            what = "message";
            break;
          default:
            cc = (rng() & 1) ? cc + "x" : text(300);
            what = "context";
            break;
        }
        check(p, mm, sg, cc, what);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t cases = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::thread::hardware_concurrency();
  for (const char* n : {"scalar", "avx2", "avx512"})
    if (const auto* k = mldsa::kernelFor(n)) gKernels.push_back(k);
  std::printf("differential run: %llu cases on %u threads, kernels:", static_cast<unsigned long long>(cases), threads);
  for (const auto* k : gKernels) std::printf(" %s", mldsa::kernelName(*k));
  std::printf("\n");
  std::fflush(stdout);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  const uint64_t seed0 = std::random_device{}();
  for (unsigned t = 0; t < threads; ++t)
    ts.emplace_back(worker, seed0 + t, cases / threads + (t < cases % threads ? 1 : 0));
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool finished = false;
  std::thread progress([&] {
    std::unique_lock<std::mutex> lk(doneMu);
    while (!doneCv.wait_for(lk, std::chrono::seconds(30), [&] { return finished; })) {
      std::printf("... %llu cases, %llu disagreements\n", static_cast<unsigned long long>(gDone.load()),
                  static_cast<unsigned long long>(gDisagree.load()));
      std::fflush(stdout);
    }
  });
  for (auto& t : ts) t.join();
  {
    std::lock_guard<std::mutex> lk(doneMu);
    finished = true;
  }
  doneCv.notify_all();
  progress.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("seed %llu: %llu cases (%llu accepted, %llu rejected by OpenSSL), %llu disagreements, %.0f s\n",
              static_cast<unsigned long long>(seed0), static_cast<unsigned long long>(gDone.load()),
              static_cast<unsigned long long>(gAccepted.load()),
              static_cast<unsigned long long>(gDone.load() - gAccepted.load()),
              static_cast<unsigned long long>(gDisagree.load()), secs);
  return gDisagree.load() == 0 ? 0 : 1;
}
