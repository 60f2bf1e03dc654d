// mineHeader: target text, worker counts and ranges, counters, cancellation and deadlines.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/node_work.hpp"
#include "reference.hpp"

using namespace std::chrono_literals;

namespace kiv::pow::test {
namespace {

const std::string kPrefix =
    "kivchain-v1|42|3f1c0a9e8b7d6c5f4e3d2c1b0a9f8e7d6c5b4a3928170615f4e3d2c1b0a998877|"
    "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12|kiv3xYzQ7pLmN2vR8sT5uW9aB4cD6eF1gH3jK5mN7pQ9rS2tU4vW|";
const std::string kFull(64, 'f');
const std::string kZero(64, '0');

// What the workers did, as the batch hook saw it.
struct Batches {
  std::mutex m;
  std::map<unsigned, std::vector<Batch>> byWorker;
  std::set<int> policies;  // scheduling policies of the worker threads
  SearchOptions hook(SearchOptions o = {}) {
    o.onBatch = [this](const Batch& b) {
      const int policy = sched_getscheduler(0);
      std::lock_guard lk(m);
      byWorker[b.worker].push_back(b);
      policies.insert(policy);
    };
    return o;
  }
  uint64_t hashes() {
    std::lock_guard lk(m);
    uint64_t n = 0;
    for (auto& [w, v] : byWorker)
      for (auto& b : v) n += b.hashes();
    return n;
  }
};

struct Outcome {
  Result<Solution> res = Error("not run");
  uint64_t total = 0;
  uint64_t search = 0;
};

Outcome search(const Context& ctx, std::string_view target, int64_t threads, const SearchOptions& opts,
           std::string_view prefix = kPrefix) {
  std::atomic<uint64_t> total{1000};  // the process-wide counter is not fresh
  std::atomic<uint64_t> fresh{0};
  Outcome r;
  r.res = mineHeaderWith(ctx, prefix, target, threads, total, fresh, opts);
  r.total = total.load() - 1000;
  r.search = fresh.load();
  return r;
}

void expectValidSolution(const Solution& s, std::string_view prefix, const std::string& target) {
  ASSERT_FALSE(s.Nonce.empty());
  EXPECT_EQ(std::to_string(std::stoull(s.Nonce)), s.Nonce) << "decimal without sign or leading zeros";
  EXPECT_EQ(s.Hash.size(), 64u);
  EXPECT_EQ(s.Hash.find_first_not_of("0123456789abcdef"), std::string::npos) << s.Hash;
  EXPECT_EQ(s.Hash, sha3Hex(std::string(prefix) + s.Nonce));
  EXPECT_LE(s.Hash, target);
}

// A worker's first hit from `start` on, in its walk's order (step by step, its kernel's
// lanes in order, lane l taking the l-th part of the window), scanned with OpenSSL: the
// nonce and the number of hashes up to and including it.
struct Hit {
  uint64_t nonce;
  uint64_t hashes;
};
Hit firstHit(std::string_view prefix, uint64_t start, unsigned lanes, const std::string& targetHex) {
  const uint64_t stride = kWorkerStride / lanes;
  for (uint64_t p = 0;; ++p) {
    const uint64_t n = start + (p % lanes) * stride + p / lanes;
    if (sha3Hex(std::string(prefix) + std::to_string(n)) <= targetHex) return {n, p + 1};
  }
}

class PowSearchKernel : public ::testing::TestWithParam<KernelId> {};

TEST_P(PowSearchKernel, FullTargetIsMetByTheFirstHash) {
  KIV_KERNEL_OR_SKIP(kernel, GetParam());
  SearchOptions o;
  o.kernel = kernel;
  o.base = 4503599627370000ULL;
  Outcome r = search(Context(), kFull, 1, o);
  ASSERT_TRUE(r.res.ok()) << r.res.error().message();
  EXPECT_EQ(r.res->Nonce, "4503599627370000");
  expectValidSolution(*r.res, kPrefix, kFull);
  EXPECT_EQ(r.search, 1u);
  EXPECT_EQ(r.total, 1u);

  // Several workers: whichever runs first wins at once; every hash made is counted.
  o.base.reset();
  r = search(Context(), kFull, 4, o);
  ASSERT_TRUE(r.res.ok()) << r.res.error().message();
  expectValidSolution(*r.res, kPrefix, kFull);
  EXPECT_GE(r.search, 1u);
  EXPECT_EQ(r.total, r.search);
}

// With a known base, worker i walks the window base + i*1e9 .. +1e9-1, its kernel's lane l
// taking the l-th part of it, in batches of 16,384 hashes; the solution is the first hit
// in one worker's order. The bases sit just below a digit roll-over, and the tails are
// sized so that the longer nonce texts need a second block or end at the block edge.
TEST_P(PowSearchKernel, WorkersWalkTheirOwnWindows) {
  KIV_KERNEL_OR_SKIP(kernel, GetParam());
  const unsigned w = kernel->lanes;
  const std::string target = "000f" + std::string(60, 'f');
  struct Case {
    size_t tail;  // prefix bytes after its full block
    uint64_t base;
  };
  // 122: 13 digits fit in one block, 14 end at its edge; 130: two blocks; 68: the usual.
  for (Case c : {Case{122, 9999999999002ULL}, Case{130, 9999999999002ULL}, Case{68, 4503599627370000ULL}}) {
    std::string prefix = kPrefix;
    prefix.resize(136 + c.tail, 'z');
    SearchOptions o;
    o.kernel = kernel;
    o.base = c.base;
    {
      Batches b;
      Outcome r = search(Context(), target, 1, b.hook(o), prefix);
      ASSERT_TRUE(r.res.ok()) << r.res.error().message();
      const Hit want = firstHit(prefix, c.base, w, target);
      EXPECT_EQ(r.res->Nonce, std::to_string(want.nonce)) << "tail " << c.tail;
      expectValidSolution(*r.res, prefix, target);
      EXPECT_EQ(r.search, want.hashes) << "hashes up to and including the winner";
      EXPECT_EQ(r.total, r.search);
    }
    {
      Batches b;
      Outcome r = search(Context(), target, 3, b.hook(o), prefix);
      ASSERT_TRUE(r.res.ok()) << r.res.error().message();
      expectValidSolution(*r.res, prefix, target);
      std::set<std::string> firsts;
      for (uint64_t i = 0; i < 3; ++i)
        firsts.insert(std::to_string(firstHit(prefix, c.base + i * kWorkerStride, w, target).nonce));
      EXPECT_TRUE(firsts.count(r.res->Nonce)) << r.res->Nonce << " is no worker's first hit";
      std::lock_guard lk(b.m);
      for (auto& [wk, v] : b.byWorker) {
        ASSERT_LT(wk, 3u);
        for (size_t j = 0; j < v.size(); ++j) {
          EXPECT_EQ(v[j].walk.start, c.base + wk * kWorkerStride) << "worker " << wk << " batch " << j;
          EXPECT_EQ(v[j].walk.stride, kWorkerStride / w);
          EXPECT_EQ(v[j].lanes, w);
          EXPECT_EQ(v[j].j0, j * (kCheckEvery / w));
          EXPECT_EQ(v[j].hashes(), kCheckEvery);
        }
      }
    }
  }
}

// At the top of the range the last window is shorter than 1e9 nonces: it is walked in
// order by one lane up to 2^64 - 1, and then the worker's range is spent.
TEST_P(PowSearchKernel, TheLastWindowEndsAtTheTopOfTheRange) {
  KIV_KERNEL_OR_SKIP(kernel, GetParam());
  SearchOptions o;
  o.kernel = kernel;
  o.base = UINT64_MAX - 20000;  // 20,001 nonces left
  Batches b;
  Outcome r = search(Context().withTimeout(60s), kZero, 1, b.hook(o));
  ASSERT_FALSE(r.res.ok());
  EXPECT_EQ(r.res.error().message(), "nonce range exhausted");
  EXPECT_EQ(b.hashes(), 20001u);
  std::lock_guard lk(b.m);
  const auto& v = b.byWorker[0];
  ASSERT_FALSE(v.empty());
  const Batch& lastOne = v.back();
  EXPECT_EQ(lastOne.walk.start, *o.base);
  EXPECT_EQ(lastOne.lanes, 1u);
  EXPECT_EQ(lastOne.nonce(lastOne.j0 + lastOne.steps - 1, 0), UINT64_MAX);
  EXPECT_EQ(r.search, 20001u);
}

INSTANTIATE_TEST_SUITE_P(Kernels, PowSearchKernel, ::testing::Values(KernelId::scalar, KernelId::avx2, KernelId::avx512),
                         [](const auto& info) { return kernelParamName(info.param); });

TEST(PowSearch, PublicEntryFindsAValidSolution) {
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> fresh{0};
  const std::string target = "00ff" + std::string(60, 'f');
  auto res = mineHeader(Context().withTimeout(30s), kPrefix, target, 2, total, fresh);
  ASSERT_TRUE(res.ok()) << res.error().message();
  expectValidSolution(*res, kPrefix, target);
  EXPECT_LT(std::stoull(res->Nonce), (1ULL << 52) + 2 * kWorkerStride);
  EXPECT_GE(fresh.load(), 1u);
  EXPECT_EQ(total.load(), fresh.load());
}

// A new base is drawn on every call, below 2^52.
TEST(PowSearch, EachCallDrawsANewBaseBelow2To52) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 4; ++i) {
    Outcome r = search(Context(), kFull, 1, {});
    ASSERT_TRUE(r.res.ok());
    const uint64_t n = std::stoull(r.res->Nonce);
    EXPECT_LE(n, kBaseMask);
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST(PowSearch, TargetInUpperCaseOrPaddedGivesTheSameResult) {
  const std::string lower = "00ff" + std::string(60, 'f');
  SearchOptions o;
  o.base = 777;
  Outcome want = search(Context(), lower, 1, o);
  ASSERT_TRUE(want.res.ok());
  for (std::string t : {"00FF" + std::string(60, 'F'), "  " + lower + "\t\n", " 00Ff" + std::string(60, 'F') + " "}) {
    Outcome r = search(Context(), t, 1, o);
    ASSERT_TRUE(r.res.ok()) << "[" << t << "] " << r.res.error().message();
    EXPECT_EQ(r.res->Nonce, want.res->Nonce) << t;
    EXPECT_EQ(r.res->Hash, want.res->Hash) << t;
  }
}

TEST(PowSearch, BadTargetIsRefusedBeforeAnyHash) {
  for (std::string t : {std::string(62, 'f'), std::string(66, 'f'), std::string(63, 'f'), std::string(),
                        std::string(63, 'f') + "g", "0x" + std::string(62, 'f'), std::string(32, 'f') + " " +
                        std::string(32, 'f'), std::string("   ")}) {
    Batches b;
    std::atomic<uint64_t> total{5};
    std::atomic<uint64_t> fresh{7};
    auto res = mineHeaderWith(Context(), kPrefix, t, 2, total, fresh, b.hook());
    ASSERT_FALSE(res.ok()) << "[" << t << "]";
    EXPECT_EQ(res.error().message(), "invalid targetHex");
    EXPECT_EQ(res.error().code(), ErrorCode::InvalidTarget);  // what the hybrid loop counts as a failed work request
    EXPECT_EQ(total.load(), 5u);
    EXPECT_EQ(fresh.load(), 7u);
    EXPECT_EQ(b.hashes(), 0u);
  }
}

TEST(PowSearch, WorkerCountsBelowOneRunOneWorker) {
  for (int64_t threads : {int64_t{0}, int64_t{-3}, int64_t{1}, int64_t{3}}) {
    Batches b;
    SearchOptions o = b.hook();
    o.base = 1000;
    Outcome r = search(Context().withTimeout(100ms), kZero, threads, o);
    ASSERT_FALSE(r.res.ok());
    std::set<unsigned> workers;
    std::lock_guard lk(b.m);
    for (auto& [w, v] : b.byWorker) {
      workers.insert(w);
      EXPECT_EQ(v.front().walk.start, 1000 + w * kWorkerStride);
      EXPECT_EQ(v.front().j0, 0u);
    }
    const std::set<unsigned> want = threads == 3 ? std::set<unsigned>{0, 1, 2} : std::set<unsigned>{0};
    EXPECT_EQ(workers, want) << "threads " << threads;
  }
}

// Nothing meets an all-zero target: the search runs to the deadline, returns the context's
// error, and the counters then hold exactly the hashes made.
TEST(PowSearch, AllZeroTargetRunsUntilTheDeadlineAndCountsEveryHash) {
  Batches b;
  const auto t0 = std::chrono::steady_clock::now();
  Outcome r = search(Context().withTimeout(200ms), kZero, 2, b.hook());
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.res.ok());
  EXPECT_EQ(r.res.error().message(), "context deadline exceeded");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 10s);
  EXPECT_GT(r.search, 0u);
  EXPECT_EQ(r.search, b.hashes());
  EXPECT_EQ(r.total, r.search);
  EXPECT_EQ(r.search % kCheckEvery, 0u);
}

// The workers yield the CPU to every other thread of the node: they run in the idle class.
TEST(PowSearch, WorkersRunInTheIdleSchedulingClass) {
  Batches b;
  Outcome r = search(Context().withTimeout(100ms), kZero, 3, b.hook());
  ASSERT_FALSE(r.res.ok());
  std::lock_guard lk(b.m);
  EXPECT_EQ(b.byWorker.size(), 3u);
  EXPECT_EQ(b.policies, std::set<int>{SCHED_IDLE});
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER) << "the caller's own thread keeps its class";
}

TEST(PowSearch, ContextEndedOnEntryStopsEveryWorkerBeforeItsFirstHash) {
  Context ctx = Context().withCancel();
  ctx.cancel();
  Batches b;
  Outcome r = search(ctx, kFull, 4, b.hook());
  ASSERT_FALSE(r.res.ok());
  EXPECT_EQ(r.res.error().message(), "context canceled");
  EXPECT_EQ(r.search, 0u);
  EXPECT_EQ(r.total, 0u);
  EXPECT_EQ(b.hashes(), 0u);

  Outcome late = search(Context().withDeadline(std::chrono::steady_clock::now() - 1s), kFull, 2, {});
  ASSERT_FALSE(late.res.ok());
  EXPECT_EQ(late.res.error().message(), "context deadline exceeded");
  EXPECT_EQ(late.search, 0u);
}

TEST(PowSearch, CancellationDuringTheSearchEndsIt) {
  Context ctx = Context().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  Batches b;
  Outcome r = search(ctx, kZero, 3, b.hook());
  canceller.join();
  ASSERT_FALSE(r.res.ok());
  EXPECT_EQ(r.res.error().message(), "context canceled");
  EXPECT_EQ(r.search, b.hashes());
  EXPECT_EQ(r.total, r.search);
}

// While the node's threads keep noting work, the workers beyond the CPUs less those left
// free make way (never the first); with the node quiet, busy only for a moment, or enough
// CPUs left anyway, every worker searches.
TEST(PowSearch, WorkersBeyondTheFreeCpusParkWhileTheNodeIsBusy) {
  NodeWork busy;
  busy.note();
  struct Case {
    const char* what;
    bool signal;  // the search is given the node's busy signal
    int cpus;
    int freeCpus;
    std::chrono::nanoseconds window;
    std::chrono::nanoseconds busyFor;
    int64_t threads;
    std::set<unsigned> searching;
  };
  const Case cases[] = {
      {"busy: two CPUs left free", true, 4, 2, 1h, 0ns, 4, {0, 1}},
      {"busy, but the workers leave the CPUs free anyway", true, 8, 2, 1h, 0ns, 4, {0, 1, 2, 3}},
      {"busy, more CPUs asked than there are: the first worker still searches", true, 2, 3, 1h, 0ns, 3, {0}},
      {"busy, parking turned off", true, 4, 0, 1h, 0ns, 4, {0, 1, 2, 3}},
      {"busy, half the CPUs left by default (rounded up)", true, 5, -1, 1h, 0ns, 5, {0, 1}},
      {"quiet: the last note is older than the window", true, 4, 2, 0ns, 0ns, 4, {0, 1, 2, 3}},
      {"busy, but not for long enough yet", true, 4, 2, 1h, 1h, 4, {0, 1, 2, 3}},
      {"no busy signal given: nothing to make way for", false, 4, 2, 1h, 0ns, 4, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    Batches b;
    SearchOptions o = b.hook();
    if (c.signal) o.busy = &busy;
    o.cpus = c.cpus;
    if (c.freeCpus >= 0) o.freeCpusWhileBusy = c.freeCpus;  // -1: the default
    o.busyWindow = c.window;
    o.busyFor = c.busyFor;
    Outcome r = search(Context().withTimeout(200ms), kZero, c.threads, o);
    ASSERT_FALSE(r.res.ok()) << c.what;
    EXPECT_EQ(r.search, b.hashes()) << c.what;
    std::set<unsigned> searching;
    std::lock_guard lk(b.m);
    for (auto& [w, v] : b.byWorker)
      if (!v.empty()) searching.insert(w);
    EXPECT_EQ(searching, c.searching) << c.what;
  }
}

// Parked workers do not hold the search up: a solution, or the end of the context, ends
// it although some workers are parked for as long as the node stays busy.
TEST(PowSearch, ParkedWorkersEndWithTheSearch) {
  NodeWork busy;
  busy.note();
  SearchOptions o;
  o.busy = &busy;
  o.cpus = 2;
  o.freeCpusWhileBusy = 1;
  o.busyWindow = 1h;
  o.busyFor = 0ns;
  Outcome solved = search(Context().withTimeout(30s), kFull, 4, o);
  ASSERT_TRUE(solved.res.ok()) << solved.res.error().message();
  expectValidSolution(*solved.res, kPrefix, kFull);

  const auto t0 = std::chrono::steady_clock::now();
  Outcome timedOut = search(Context().withTimeout(100ms), kZero, 4, o);
  ASSERT_FALSE(timedOut.res.ok());
  EXPECT_EQ(timedOut.res.error().message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "a parked worker waits a slice at most";
}

// The node's sign of work: seen within the window after a note, gone once the window
// passed; a stretch of notes without long gaps counts as sustained once it lasted long
// enough, and a gap starts a new one.
TEST(NodeWork, ANoteIsSeenWithinItsWindowAndStretchesAddUp) {
  using Clock = std::chrono::steady_clock;
  auto spinFor = [](std::chrono::nanoseconds d) {
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < d) {
    }
  };
  NodeWork work;
  work.note();
  EXPECT_TRUE(work.recent(1h));
  EXPECT_FALSE(work.recent(0ns));
  EXPECT_FALSE(work.sustained(1h, 1h));
  spinFor(3ms);
  EXPECT_FALSE(work.recent(1ms)) << "a note is stored at most a millisecond late";
  EXPECT_TRUE(work.recent(1h));

  // Notes 2 ms apart make one stretch. A preempted test thread may leave a longer gap
  // between two of them: then the stretch is built again (a bounded number of times).
  Clock::time_point start;
  bool built = false;
  for (int attempt = 0; attempt < 20 && !built; ++attempt) {
    spinFor(NodeWork::kStretchGap + 1ms);  // after any earlier note: the next starts a stretch
    Clock::time_point before = Clock::now();
    work.note();
    start = Clock::now();  // the stretch began before this
    Clock::duration longest{};  // bounds every gap between two stored notes
    for (int i = 0; i < 6; ++i) {
      spinFor(2ms);
      const auto t = Clock::now();
      work.note();
      longest = std::max(longest, Clock::now() - before);
      before = t;
    }
    built = longest < NodeWork::kStretchGap - 3ms;
  }
  ASSERT_TRUE(built) << "no stretch without a long gap in 20 attempts";
  const auto lasted = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  EXPECT_TRUE(work.sustained(1h, lasted));
  EXPECT_FALSE(work.sustained(1h, lasted + 1h));
  EXPECT_FALSE(work.sustained(0ns, 0ns)) << "sustained needs a recent note too";

  spinFor(NodeWork::kStretchGap + 1ms);
  const auto before = Clock::now();
  work.note();
  EXPECT_FALSE(work.sustained(1h, Clock::now() - before + 5ms)) << "a gap ends the stretch";
  EXPECT_TRUE(work.sustained(1h, 0ns));
}

}  // namespace
}  // namespace kiv::pow::test
