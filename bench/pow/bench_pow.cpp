// Nonce-search rates against baselines measured in the same run: one-shot OpenSSL SHA3-256
// per nonce on one thread, each kernel's raw permutation rate, and what the core can do:
// its clock (a dependent add chain) and the cycles of a synthetic loop of one round's
// operation mix, from which each kernel's bound in cycles per lane group follows.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <openssl/evp.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core_limits.hpp"
#include "mining/pow_internal.hpp"

namespace {

using kiv::pow::Kernel;
using kiv::pow::KernelId;

// A header prefix of the usual shape, 204 bytes: one full block plus a 68-byte tail.
const std::string kPrefix =
    "kivchain-v1|123456|9c1e5b7a3f0d2e4c6b8a9d0f1e2c3b4a5d6e7f8091a2b3c4d5e6f708192a3b4c|"
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855|"
    "kiv4Ujt6WbUm6tQWJnB8h1Ypx5Vt8rWnGk2dT3sQ9cX7eZfR1aHyM|";
const std::string kZeroTarget(64, '0');

// benchmark name -> hashes (or permutations) per second, the best of its repetitions: the
// machine may be shared, and the best run is the closest to the uncontended rate.
std::map<std::string, double> g_rate;
std::map<std::string, double> g_cpuRate;  // the same for hashes per CPU-second
constexpr int kRepetitions = 3;

const Kernel* kernelOf(KernelId id) { return kiv::pow::kernelFor(id); }

void naiveSearch(benchmark::State& state) {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  std::vector<char> buf(kPrefix.size() + 24);
  std::memcpy(buf.data(), kPrefix.data(), kPrefix.size());
  uint8_t target[32] = {};
  uint64_t nonce = 1234567890123ULL;
  uint64_t found = 0;
  for (auto _ : state) {
    char* end = std::to_chars(buf.data() + kPrefix.size(), buf.data() + buf.size(), nonce).ptr;
    uint8_t d[32];
    unsigned len = 0;
    EVP_Digest(buf.data(), static_cast<size_t>(end - buf.data()), d, &len, md, nullptr);
    found += std::memcmp(d, target, 32) <= 0;
    ++nonce;
  }
  benchmark::DoNotOptimize(found);
  EVP_MD_free(md);
  state.counters["rate"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void rawPermutations(benchmark::State& state, KernelId id) {
  const Kernel* k = kernelOf(id);
  if (k == nullptr) {
    state.SkipWithError("CPU lacks this kernel's instructions");
    return;
  }
  constexpr uint64_t kPerCall = 1000;
  std::vector<uint64_t> states(25 * k->lanes, 0x0123456789abcdefULL);
  for (auto _ : state) {
    k->raw(states.data(), kPerCall);
    benchmark::DoNotOptimize(states.data());
  }
  state.counters["rate"] = benchmark::Counter(static_cast<double>(state.iterations() * kPerCall * k->lanes),
                                              benchmark::Counter::kIsRate);
}

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// mineHeader itself with a target nothing meets, until a deadline; the rate is the search
// counter over the wall time of the call. The rate per CPU-second of the process tells a
// shared machine (fewer CPU-seconds) from workers that get in each other's way.
void searchRun(benchmark::State& state, const Kernel* k, int64_t threads, std::chrono::milliseconds run) {
  double hashes = 0;
  double secs = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double c0 = processCpuSeconds();
    std::atomic<uint64_t> total{0};
    std::atomic<uint64_t> fresh{0};
    kiv::pow::SearchOptions o;
    o.kernel = k;
    const auto t0 = std::chrono::steady_clock::now();
    auto res = kiv::pow::mineHeaderWith(kiv::Context().withTimeout(run), kPrefix, kZeroTarget, threads, total, fresh, o);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(res);
    state.SetIterationTime(s);
    cpu += processCpuSeconds() - c0;
    hashes += static_cast<double>(fresh.load());
    secs += s;
  }
  state.counters["rate"] = benchmark::Counter(hashes / secs);
  state.counters["cpu_rate"] = benchmark::Counter(cpu > 0 ? hashes / cpu : 0);
  state.counters["threads"] = benchmark::Counter(static_cast<double>(threads));
}

void searchOneThread(benchmark::State& state, KernelId id) {
  const Kernel* k = kernelOf(id);
  if (k == nullptr) {
    state.SkipWithError("CPU lacks this kernel's instructions");
    return;
  }
  searchRun(state, k, 1, std::chrono::milliseconds(700));
}

int64_t logicalCpus() { return std::max<int64_t>(1, std::thread::hardware_concurrency()); }

void searchAllThreads(benchmark::State& state) {
  searchRun(state, &kiv::pow::widestKernel(), logicalCpus(), std::chrono::milliseconds(1000));
}

// The kernel alone on this thread, as a worker calls it (its walk, batches of 16,384
// hashes) with a target nothing meets: nonces per CPU-second of the thread, the best of
// several runs.
double kernelAloneRate(const Kernel& k, const std::string& prefix = kPrefix) {
  kiv::pow::Job job;
  const uint8_t zero[32] = {};
  kiv::pow::prepareJob(job, reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size(), zero);
  const kiv::pow::Walk walk{4503599627370000ULL, kiv::pow::kWorkerStride / k.lanes};
  const uint64_t perBatch = kiv::pow::kCheckEvery / k.lanes;
  double best = 0;
  uint64_t j = 0;
  for (int run = 0; run < 2; ++run) {
    const double t0 = kiv::bench::threadCpuSeconds();
    uint64_t hashes = 0;
    double t = 0;
    while ((t = kiv::bench::threadCpuSeconds() - t0) < 0.1) {
      uint8_t digest[32];
      benchmark::DoNotOptimize(k.search(job, walk, j, perBatch, digest));
      j += perBatch;
      hashes += perBatch * k.lanes;
    }
    best = std::max(best, static_cast<double>(hashes) / t);
  }
  return best;
}

// Raw permutations of the kernel per CPU-second of this thread, the best of several runs.
double rawAloneRate(const Kernel& k) {
  std::vector<uint64_t> states(25 * k.lanes, 0x0123456789abcdefULL);
  double best = 0;
  for (int run = 0; run < 2; ++run) {
    const double t0 = kiv::bench::threadCpuSeconds();
    uint64_t perms = 0;
    double t = 0;
    while ((t = kiv::bench::threadCpuSeconds() - t0) < 0.1) {
      k.raw(states.data(), 1000);
      benchmark::DoNotOptimize(states.data());
      perms += 1000 * k.lanes;
    }
    best = std::max(best, static_cast<double>(perms) / t);
  }
  return best;
}

// Each worker of a search seen from its own thread between kernel calls: the hashes of the
// calls it finished, the CPU time they took (the clock readings left out), and its clock
// read every few batches while the other workers go on searching.
struct alignas(64) WorkerPace {
  uint64_t hashes = 0;
  uint64_t pending = 0;  // the hashes of the call about to run
  uint64_t batches = 0;
  double firstCpu = -1;
  double kernelCpu = 0;
  double readingCpu = 0;
  long firstPreempted = 0;  // involuntary context switches of the thread at the first call
  long preempted = 0;       // since then
  std::vector<double> hz;
};

long involuntarySwitches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nivcsw;
}

struct Pace {
  double ratePerCpu = 0;  // hashes per CPU-second of one worker, the mean over the workers
  double hz = 0;          // the workers' clock: the mean of each one's median reading
  double preemptedPerSec = 0;  // times a worker was put off its CPU per CPU-second, the mean
  double perCycle() const { return hz > 0 ? ratePerCpu / hz : 0; }
};

constexpr uint64_t kClockEveryBatches = 8;  // a reading of about 1 ms per 8 batches of 16,384 hashes

Pace pacedSearch(const Kernel& k, int64_t threads, std::chrono::milliseconds run) {
  std::vector<WorkerPace> pace(static_cast<size_t>(threads));
  kiv::pow::SearchOptions o;
  o.kernel = &k;
  o.onBatch = [&pace](const kiv::pow::Batch& b) {
    WorkerPace& p = pace[b.worker];
    const double now = kiv::bench::threadCpuSeconds();
    if (p.firstCpu < 0) {
      p.firstCpu = now;
      p.firstPreempted = involuntarySwitches();
    } else {
      p.hashes += p.pending;
      p.kernelCpu = now - p.firstCpu - p.readingCpu;
      p.preempted = involuntarySwitches() - p.firstPreempted;
    }
    p.pending = b.hashes();
    if (++p.batches % kClockEveryBatches == 0) {
      p.hz.push_back(kiv::bench::sampleClock().hz);
      p.readingCpu += kiv::bench::threadCpuSeconds() - now;
    }
  };
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> fresh{0};
  auto res = kiv::pow::mineHeaderWith(kiv::Context().withTimeout(run), kPrefix, kZeroTarget, threads, total, fresh, o);
  benchmark::DoNotOptimize(res);
  Pace out;
  int counted = 0;
  for (WorkerPace& p : pace) {
    if (p.kernelCpu <= 0 || p.hz.empty()) continue;
    std::nth_element(p.hz.begin(), p.hz.begin() + static_cast<long>(p.hz.size() / 2), p.hz.end());
    out.ratePerCpu += static_cast<double>(p.hashes) / p.kernelCpu;
    out.hz += p.hz[p.hz.size() / 2];
    out.preemptedPerSec += static_cast<double>(p.preempted) / (p.kernelCpu + p.readingCpu);
    ++counted;
  }
  if (counted == 0) return {};
  out.ratePerCpu /= counted;
  out.hz /= counted;
  out.preemptedPerSec /= counted;
  return out;
}

class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("rate");
      if (it == r.counters.end()) continue;
      double& best = g_rate[r.run_name.function_name];
      best = std::max(best, it->second.value);
      auto cr = r.counters.find("cpu_rate");
      if (cr != r.counters.end()) {
        double& bestCpu = g_cpuRate[r.run_name.function_name];
        bestCpu = std::max(bestCpu, cr->second.value);
      }
    }
  }
};

double rateOf(const std::string& name) {
  auto it = g_rate.find(name);
  return it == g_rate.end() ? 0 : it->second;
}

const char* const kNames[] = {"scalar", "avx2", "avx512"};
const KernelId kIds[] = {KernelId::scalar, KernelId::avx2, KernelId::avx512};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("naive_openssl_1thread", naiveSearch)->MinTime(0.3)->Repetitions(kRepetitions);
  for (int i = 0; i < 3; ++i)
    benchmark::RegisterBenchmark((std::string("raw_permute_") + kNames[i]).c_str(), rawPermutations, kIds[i])
        ->MinTime(0.3)
        ->Repetitions(kRepetitions);
  for (int i = 0; i < 3; ++i)
    benchmark::RegisterBenchmark((std::string("search_1thread_") + kNames[i]).c_str(), searchOneThread, kIds[i])
        ->Iterations(1)
        ->Repetitions(kRepetitions)
        ->UseManualTime();
  benchmark::RegisterBenchmark("search_all_threads_widest", searchAllThreads)
      ->Iterations(1)
      ->Repetitions(kRepetitions)
      ->UseManualTime();
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double naive = rateOf("naive_openssl_1thread");
  const std::string widest = kiv::pow::widestKernel().name;
  const int64_t cpus = logicalCpus();
  std::printf("\nnonce search, %zu-byte prefix; widest kernel here: %s; logical CPUs: %lld; best of %d runs\n",
              kPrefix.size(), widest.c_str(), static_cast<long long>(cpus), kRepetitions);
  std::printf("naive one-shot OpenSSL SHA3-256, 1 thread: %.3f Mhash/s\n", naive / 1e6);
  for (int i = 0; i < 3; ++i) {
    if (kiv::pow::kernelFor(kIds[i]) == nullptr) {
      std::printf("kernel %s: skipped, CPU lacks its instructions\n", kNames[i]);
      continue;
    }
    const double raw = rateOf(std::string("raw_permute_") + kNames[i]);
    const double one = rateOf(std::string("search_1thread_") + kNames[i]);
    std::printf("raw permutations %s, 1 thread: %.3f Mperm/s\n", kNames[i], raw / 1e6);
    std::printf("search %s, 1 thread: %.3f Mhash/s (%.3f per CPU-second: the worker runs in the idle class and "
                "waits while other work holds every core)\n",
                kNames[i], one / 1e6, g_cpuRate[std::string("search_1thread_") + kNames[i]] / 1e6);
    std::printf("ratio search/raw %s, 1 thread: %.3f\n", kNames[i], raw > 0 ? one / raw : 0.0);
    std::printf("ratio search/naive %s, 1 thread: %.2f\n", kNames[i], naive > 0 ? one / naive : 0.0);
  }
  const double oneWidest = rateOf("search_1thread_" + widest);
  const double all = rateOf("search_all_threads_widest");
  std::printf("search %s, %lld threads: %.3f Mhash/s\n", widest.c_str(), static_cast<long long>(cpus), all / 1e6);
  std::printf("ratio all-threads/(1 thread x %lld CPUs) %s: %.3f (goal >= 0.95)\n", static_cast<long long>(cpus),
              widest.c_str(), oneWidest > 0 ? all / (oneWidest * static_cast<double>(cpus)) : 0.0);
  const double oneCpu = g_cpuRate["search_1thread_" + widest];
  const double allCpu = g_cpuRate["search_all_threads_widest"];
  std::printf("search %s, %lld threads, per CPU-second: %.3f Mhash/s\n", widest.c_str(), static_cast<long long>(cpus),
              allCpu / 1e6);
  std::printf("ratio all-threads/1 thread per CPU-second %s: %.3f\n", widest.c_str(), oneCpu > 0 ? allCpu / oneCpu : 0.0);
  // The same search with each worker reading its clock now and then: one thread, then all
  // at once, alternating, the best run of each by hashes per cycle.
  Pace paceOne, paceAll;
  for (int r = 0; r < kRepetitions; ++r) {
    const Pace one = pacedSearch(kiv::pow::widestKernel(), 1, std::chrono::milliseconds(700));
    if (one.perCycle() > paceOne.perCycle()) paceOne = one;
    const Pace every = pacedSearch(kiv::pow::widestKernel(), cpus, std::chrono::milliseconds(1000));
    if (every.perCycle() > paceAll.perCycle()) paceAll = every;
  }
  const double perCycle = paceOne.perCycle() > 0 ? paceAll.perCycle() / paceOne.perCycle() : 0.0;
  std::printf("clock of the search threads while they search (add chain read by each worker between its batches):\n"
              "  1 thread: %.3f GHz, %.3f Mhash/s per CPU-second, %.0f hashes per million cycles; "
              "put off its CPU %.1f times per CPU-second\n"
              "  %lld threads: %.3f GHz on average (%.3f of one thread's), %.3f Mhash/s per CPU-second of a thread, "
              "%.0f hashes per million cycles; each put off its CPU %.1f times per CPU-second (other work of the "
              "machine: each time the worker comes back to cold caches)\n",
              paceOne.hz / 1e9, paceOne.ratePerCpu / 1e6, paceOne.perCycle() * 1e6, paceOne.preemptedPerSec,
              static_cast<long long>(cpus), paceAll.hz / 1e9, paceOne.hz > 0 ? paceAll.hz / paceOne.hz : 0.0,
              paceAll.ratePerCpu / 1e6, paceAll.perCycle() * 1e6, paceAll.preemptedPerSec);
  std::printf("ratio all-threads/1 thread per cycle %s: %.3f (%s)\n", widest.c_str(), perCycle,
              perCycle >= 0.95 ? ">= 0.95: what the threads lose together is the lower all-core clock (or time "
                                 "the hypervisor takes), not the search"
                               : "below 0.95: the threads lose more than the clock");
  std::printf("ratio search/raw widest (%s), 1 thread: %.3f (goal >= 0.75)\n", widest.c_str(),
              rateOf("raw_permute_" + widest) > 0 ? oneWidest / rateOf("raw_permute_" + widest) : 0.0);
  std::printf("ratio search/naive widest (%s), 1 thread: %.2f\n", widest.c_str(), naive > 0 ? oneWidest / naive : 0.0);

  // Cycles per lane group against the core's bound, all on this thread's CPU time. The
  // core may be shared (other processes, or a sibling hardware thread of the host): each
  // figure is measured in several rounds, each beside its own clock reading, and the
  // fewest cycles of each is kept.
  constexpr int kRounds = 7;
  std::printf("\ncycles on one thread (CPU time; clock from a dependent add chain; fewest of %d rounds):\n", kRounds);
  for (int i = 0; i < 3; ++i) {
    const Kernel* k = kiv::pow::kernelFor(kIds[i]);
    if (k == nullptr) {
      std::printf("kernel %s: not measured, CPU lacks its instructions (its cycles cannot be measured here)\n",
                  kNames[i]);
      continue;
    }
    const double lanes = static_cast<double>(k->lanes);
    double searchCycles = 1e30, rawCycles = 1e30, perRound = 1e30, hzSeen = 0;
    for (int r = 0; r < kRounds; ++r) {
      const double hz = kiv::bench::measureClockHz();
      hzSeen = std::max(hzSeen, hz);
      perRound = std::min(perRound, kiv::bench::measureRoundCycles(kIds[i], hz));
      searchCycles = std::min(searchCycles, hz * lanes / kernelAloneRate(*k));
      rawCycles = std::min(rawCycles, hz * lanes / rawAloneRate(*k));
    }
    const kiv::bench::RoundMix mix = kiv::bench::roundMix(kIds[i]);
    const double bound = 24 * perRound;
    std::printf("kernel %s, %u lanes (clock up to %.3f GHz): search %.0f cycles per %u nonces (%.2f Mhash/s at "
                "that clock); raw permutation %.0f cycles per %u\n",
                kNames[i], k->lanes, hzSeen / 1e9, searchCycles, k->lanes, hzSeen * lanes / searchCycles / 1e6,
                rawCycles, k->lanes);
    std::printf("  op-mix bound: %d ops per round (%s) take %.2f cycles per round in a synthetic loop "
                "(%.2f ops per cycle) -> %.0f cycles per %u permutations\n",
                mix.ops, mix.text.c_str(), perRound, mix.ops / perRound, bound, k->lanes);
    // The share goal is set for the vector kernels; the scalar kernel's is for information.
    std::printf("  share bound/search %s: %.3f (%s); share bound/raw permutation: %.3f\n", kNames[i],
                bound / searchCycles, kIds[i] == KernelId::scalar ? "information: the goal is the vector kernels'" : "goal >= 0.85",
                bound / rawCycles);
    // The lanes share the digits in the last word of the text: from 1 to 8 by prefix
    // length, so a segment lasts 10 to 10^6 steps (the stride allows 6 or 7 digits).
    std::printf("  search %s by digits in the text's last word (prefix %zu + x bytes, 16-digit nonces; fewest of 3):",
                kNames[i], kPrefix.size());
    for (int extra = 0; extra < 8; ++extra) {
      const std::string p = kPrefix + std::string(static_cast<size_t>(extra), 'x');
      const unsigned k1 = static_cast<unsigned>((p.size() % 136 + 16 - 1) % 8 + 1);
      double fewest = 1e30;
      for (int r = 0; r < 3; ++r) fewest = std::min(fewest, kiv::bench::measureClockHz() * lanes / kernelAloneRate(*k, p));
      std::printf(" %u: %.0f", k1, fewest);
    }
    std::printf(" cycles per %u\n", k->lanes);
  }
  return 0;
}
