// mineHeader: target text, worker counts and ranges, counters, cancellation and deadlines.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reference.hpp"

using namespace std::chrono_literals;

namespace kiv::pow::test {
namespace {

const std::string kPrefix =
    "kivchain-v1|42|3f1c0a9e8b7d6c5f4e3d2c1b0a9f8e7d6c5b4a3928170615f4e3d2c1b0a998877|"
    "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12|kiv3xYzQ7pLmN2vR8sT5uW9aB4cD6eF1gH3jK5mN7pQ9rS2tU4vW|";
// As 64 hex digits these are the two extremes: no digest can exceed the first, so the first nonce
// tried wins, while the second is met only by a digest of zeros, so a search runs until its
// context ends.
const std::string kFull(64, 'f');
const std::string kZero(64, '0');

// What the workers did, as the batch hook saw it.
struct Batches {
  // Guards byWorker, since workers call the hook from their own threads.
  std::mutex m;
  std::map<unsigned, std::vector<std::pair<uint64_t, uint64_t>>> byWorker;  // (first, count)
  // Takes the options by value, so a caller's kernel and base are kept and its own copy gets no
  // hook. The returned options point back to this object, which must outlive any search run with
  // them.
  SearchOptions hook(SearchOptions o = {}) {
    o.onBatch = [this](unsigned w, uint64_t first, uint64_t count) {
      std::lock_guard lk(m);
      byWorker[w].push_back({first, count});
    };
    return o;
  }
  // Takes the lock itself, so calling it while already holding m would deadlock.
  uint64_t hashes() {
    std::lock_guard lk(m);
    uint64_t n = 0;
    for (auto& [w, v] : byWorker)
      for (auto& b : v) n += b.second;
    return n;
  }
};

// The counters here are increases made by one search, not the raw values of the atomics.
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
  // A run of one hash leaves 1001 and gives 1. Had the search reset the counter rather than added
  // to it, this unsigned subtraction would wrap to a huge number and the comparisons would fail.
  r.total = total.load() - 1000;
  r.search = fresh.load();
  return r;
}

// An ASSERT in here leaves only this helper, not the calling test. The target must be 64
// lower-case hex digits, as it is compared as text.
void expectValidSolution(const Solution& s, std::string_view prefix, const std::string& target) {
  // Has to stop here on an empty nonce, because std::stoull throws on one.
  ASSERT_FALSE(s.Nonce.empty());
  EXPECT_EQ(std::to_string(std::stoull(s.Nonce)), s.Nonce) << "decimal without sign or leading zeros";
  EXPECT_EQ(s.Hash.size(), 64u);
  EXPECT_EQ(s.Hash.find_first_not_of("0123456789abcdef"), std::string::npos) << s.Hash;
  EXPECT_EQ(s.Hash, sha3Hex(std::string(prefix) + s.Nonce));
  // Text order equals numeric order here: both sides have 64 digits, and in ASCII 0-9 sort before
  // a-f.
  EXPECT_LE(s.Hash, target);
}

// First nonce from `first` on whose digest is <= target (scan with OpenSSL).
uint64_t firstHit(std::string_view prefix, uint64_t first, const std::string& targetHex) {
  // Has no upper bound, so pass only targets that are met often; with kZero it would not come
  // back.
  for (uint64_t n = first;; ++n)
    if (sha3Hex(std::string(prefix) + std::to_string(n)) <= targetHex) return n;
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
  // Only hashes up to the winner count, not the rest of the batch it was found in.
  EXPECT_EQ(r.search, 1u);
  EXPECT_EQ(r.total, 1u);

  // Several workers: whichever runs first wins at once; every hash made is counted.
  o.base.reset();
  r = search(Context(), kFull, 4, o);
  ASSERT_TRUE(r.res.ok()) << r.res.error().message();
  expectValidSolution(*r.res, kPrefix, kFull);
  // Other workers may have hashed before they saw the win, so the exact number depends on timing.
  EXPECT_GE(r.search, 1u);
  EXPECT_EQ(r.total, r.search);
}

// With a known base, worker i tries base + i*1e9, +1, ... in 16,384-hash batches; the
// solution is the first hit of one worker's sequence. The base sits just below a digit
// roll-over and the prefix is sized so that the longer nonce texts need a second block.
TEST_P(PowSearchKernel, WorkersSearchTheirOwnRangesInOrder) {
  KIV_KERNEL_OR_SKIP(kernel, GetParam());
  std::string prefix = kPrefix;  // 136 + 122 bytes; tail 122: 13 digits fit in one block, 14 do not
  // Fixes the length at 258 whatever kPrefix holds. SHA3-256 needs at least one padding byte in
  // its 136-byte block: 122 + 13 digits leaves exactly one, 122 + 14 leaves none and spills over.
  prefix.resize(136 + 122, 'z');
  // Twelve leading zero bits are needed, so about one nonce in 4,096 qualifies and the scan with
  // OpenSSL stays short.
  const std::string target = "000f" + std::string(60, 'f');
  const uint64_t base = 9999999999002ULL;  // 13 digits, 14 after 998 nonces (inside a lane group)

  SearchOptions o;
  o.kernel = kernel;
  o.base = base;
  {
    Batches b;
    Outcome r = search(Context(), target, 1, b.hook(o), prefix);
    ASSERT_TRUE(r.res.ok()) << r.res.error().message();
    const uint64_t want = firstHit(prefix, base, target);
    EXPECT_EQ(r.res->Nonce, std::to_string(want));
    expectValidSolution(*r.res, prefix, target);
    // Both ends are included: a win at 10000000000000, which is base + 998, means 999 hashes.
    EXPECT_EQ(r.search, want - base + 1) << "hashes up to and including the winner";
    EXPECT_EQ(r.total, r.search);
  }
  {
    Batches b;
    Outcome r = search(Context(), target, 3, b.hook(o), prefix);
    ASSERT_TRUE(r.res.ok()) << r.res.error().message();
    expectValidSolution(*r.res, prefix, target);
    std::set<std::string> firsts;
    // Which worker wins is a matter of timing, so each one's first hit is accepted. Only worker 0
    // crosses the roll-over; worker 1 starts at 10000999999002, already 14 digits long.
    for (uint64_t i = 0; i < 3; ++i) firsts.insert(std::to_string(firstHit(prefix, base + i * kWorkerStride, target)));
    EXPECT_TRUE(firsts.count(r.res->Nonce)) << r.res->Nonce << " is no worker's first hit";
    std::lock_guard lk(b.m);
    // A worker that had no batch before another won has no entry, which is allowed.
    for (auto& [w, v] : b.byWorker) {
      ASSERT_LT(w, 3u);
      for (size_t j = 0; j < v.size(); ++j) {
        // For example, worker 2's second batch (j = 1) starts at 9999999999002 + 2000000000 +
        // 16384 = 10002000015386.
        EXPECT_EQ(v[j].first, base + w * kWorkerStride + j * kCheckEvery) << "worker " << w << " batch " << j;
        // The hook is given the full batch size even for the batch with the hit, so its sum
        // matches the counters only in searches that find nothing.
        EXPECT_EQ(v[j].second, kCheckEvery);
      }
    }
  }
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
  // The second worker starts one stride above the base, so the bound leaves it a whole stride to
  // search.
  EXPECT_LT(std::stoull(res->Nonce), (1ULL << 52) + 2 * kWorkerStride);
  EXPECT_GE(fresh.load(), 1u);
  EXPECT_EQ(total.load(), fresh.load());
}

// A new base is drawn on every call, below 2^52.
TEST(PowSearch, EachCallDrawsANewBaseBelow2To52) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 4; ++i) {
    // One worker with a full target wins on its first nonce, so the nonce returned is the base
    // itself.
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
  // A fixed base and a single worker make the search repeatable, so any difference comes from the
  // target's text.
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
  // Wrong lengths, odd and even, come first, then 64 characters with a non-hex one, including a 0x
  // prefix. Blanks are dropped only at the ends: one in the middle is refused, and blanks alone
  // count as empty.
  for (std::string t : {std::string(62, 'f'), std::string(66, 'f'), std::string(63, 'f'), std::string(),
                        std::string(63, 'f') + "g", "0x" + std::string(62, 'f'), std::string(32, 'f') + " " +
                        std::string(32, 'f'), std::string("   ")}) {
    Batches b;
    // Distinct non-zero starts show up a counter that was reset as well as one that was added to.
    std::atomic<uint64_t> total{5};
    std::atomic<uint64_t> fresh{7};
    auto res = mineHeaderWith(Context(), kPrefix, t, 2, total, fresh, b.hook());
    ASSERT_FALSE(res.ok()) << "[" << t << "]";
    EXPECT_EQ(res.error().message(), "invalid targetHex");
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
    // With nothing to find, no worker is stopped early by a win, so each has the 100 ms to report
    // its first batch.
    Outcome r = search(Context().withTimeout(100ms), kZero, threads, o);
    ASSERT_FALSE(r.res.ok());
    std::set<unsigned> workers;
    std::lock_guard lk(b.m);
    for (auto& [w, v] : b.byWorker) {
      workers.insert(w);
      // front() is valid because an entry is only created by pushing a batch into it.
      EXPECT_EQ(v.front().first, 1000 + w * kWorkerStride);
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
  // Holds because a worker finishes the batch it is in before it stops for the deadline.
  EXPECT_EQ(r.search % kCheckEvery, 0u);
}

TEST(PowSearch, ContextEndedOnEntryStopsEveryWorkerBeforeItsFirstHash) {
  Context ctx = Context().withCancel();
  ctx.cancel();
  Batches b;
  // The full target would be met by the very first hash, so an error here shows that the context
  // is looked at before hashing.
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
  // Must come before the ASSERT below: that returns on failure, and destroying a thread still
  // joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(r.res.ok());
  EXPECT_EQ(r.res.error().message(), "context canceled");
  EXPECT_EQ(r.search, b.hashes());
  EXPECT_EQ(r.total, r.search);
}

}  // namespace
}  // namespace kiv::pow::test
