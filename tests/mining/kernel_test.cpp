// Every kernel against OpenSSL's SHA3-256: digests, the search's choice of nonce, and the
// raw permutation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "reference.hpp"

namespace kiv::pow::test {
namespace {

class PowKernel : public ::testing::TestWithParam<KernelId> {};

std::string randomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

Job jobFor(const std::string& prefix, const Digest& target) {
  Job job;
  prepareJob(job, reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size(), target.data());
  return job;
}

uint64_t pow10(int e) {
  uint64_t v = 1;
  while (e-- > 0) v *= 10;
  return v;
}

// The nonce at position p of a kernel call: step j0 + p / lanes, lane p % lanes.
uint64_t nonceAt(const Walk& walk, unsigned lanes, uint64_t j0, uint64_t p) {
  return walk.start + (p % lanes) * walk.stride + j0 + p / lanes;
}

// Prefixes of every length 0..500 (so the tail plus digits falls everywhere around the
// 136-byte block edge, one block or two), nonces of 1 to 20 digits, and each run crossing a
// digit-count roll-over (9..9 -> 10..0) at a different place. The strides share 0 to 3 low
// digits between the lanes, so the calls cross the boundaries where the shared digits wrap
// (every 10^k steps) and the lanes reach the roll-over at different steps.
TEST_P(PowKernel, DigestsMatchOpenSslForEveryPrefixLengthAndDigitCount) {
  KIV_KERNEL_OR_SKIP(kernel, GetParam());
  const unsigned w = kernel->lanes;
  std::mt19937_64 rng(20240531);
  const Digest anyTarget{};
  std::vector<uint8_t> got;
  size_t failures = 0;
  for (size_t len = 0; len <= 500 && failures < 5; ++len) {
    const std::string prefix = randomBytes(rng, len);
    const Job job = jobFor(prefix, anyTarget);
    for (int d = 1; d <= 21 && failures < 5; ++d) {
      const uint64_t steps = 16 + len % 3;
      const uint64_t stride = pow10(static_cast<int>((len + static_cast<size_t>(d)) % 4)) + (d == 7 ? 3 : 0);
      uint64_t first;
      if (d == 1) {
        first = 0;
      } else if (d == 21) {
        first = UINT64_MAX - (w - 1) * stride - steps + 1;  // the top of the range, 20 digits
      } else {
        first = pow10(d - 1) - 1 - (len + static_cast<size_t>(d)) % 9 - (len % 2) * (w - 1) * stride;
      }
      const Walk walk{first, stride};
      got.assign(steps * w * 32, 0);
      kernel->hashes(job, walk, 0, steps, got.data());
      for (uint64_t p = 0; p < steps * w; ++p) {
        const uint64_t nonce = nonceAt(walk, w, 0, p);
        const Digest want = sha3(prefix + std::to_string(nonce));
        if (std::memcmp(want.data(), got.data() + 32 * p, 32) != 0) {
          ADD_FAILURE() << "prefix length " << len << ", stride " << stride << ", nonce " << nonce << ": got "
                        << hexEncode(got.data() + 32 * p, 32) << ", want " << hexEncode(want.data(), 32);
          ++failures;
        }
      }
    }
  }
}

// A walk of `stride` steps visits start .. start + lanes * stride - 1 exactly once: the
// digests it reports are those of that range, each once (checked as sets, independent of
// the order), and each sits at the position of its nonce. Cases: strides that share 1 to 3
// digits and one that shares none, digit roll-overs inside a lane's run, texts of two
// blocks, and a call that starts in the middle of the walk.
TEST_P(PowKernel, WalkCoversItsRangeExactlyOnce) {
  KIV_KERNEL_OR_SKIP(kernel, GetParam());
  const unsigned w = kernel->lanes;
  struct Case {
    size_t prefixLen;
    uint64_t start;
    uint64_t stride;
    uint64_t j0;
  };
  const Case cases[] = {
      {204, 4503599627370000ULL, 100, 0},  // the usual header shape, 16 digits
      {204, 99999 - 150, 100, 0},          // lanes roll over from 5 to 6 digits at different steps
      {130, 9999999999002ULL, 1000, 0},    // two blocks, the digits across their edge; 13 and 14 digits
      {122, 9999999999990ULL, 10, 0},      // 13 digits in one block; 14 end exactly at its edge
      {77, 123456, 7, 0},                  // a stride that shares no digit
      {271, 10, 10, 0},                    // every digit in the second block
      {204, 0, 10, 0},                     // lanes of 1 and of 2 digits
      {204, 1000, 1000, 400},              // the walk entered at step 400
  };
  for (const Case& c : cases) {
    std::mt19937_64 rng(c.prefixLen * 31 + c.stride);
    const std::string prefix = randomBytes(rng, c.prefixLen);
    const Job job = jobFor(prefix, Digest{});
    const Walk walk{c.start, c.stride};
    const uint64_t steps = c.stride - c.j0;
    std::vector<uint8_t> got(steps * w * 32);
    kernel->hashes(job, walk, c.j0, steps, got.data());
    std::set<Digest> seen, want;
    for (uint64_t p = 0; p < steps * w; ++p) {
      Digest g;
      std::memcpy(g.data(), got.data() + 32 * p, 32);
      seen.insert(g);
      ASSERT_EQ(g, sha3(prefix + std::to_string(nonceAt(walk, w, c.j0, p))))
          << "prefix length " << c.prefixLen << ", start " << c.start << ", stride " << c.stride << ", position " << p;
    }
    for (unsigned l = 0; l < w; ++l)
      for (uint64_t j = c.j0; j < c.stride; ++j) want.insert(sha3(prefix + std::to_string(c.start + l * c.stride + j)));
    EXPECT_EQ(seen.size(), steps * w) << "a nonce was visited twice, start " << c.start;
    EXPECT_EQ(seen, want) << "start " << c.start << ", stride " << c.stride;
  }
}

// The search must return the first position in the walk's order (step by step, lanes in
// order) whose digest is <= the target, and its digest, wherever it sits: in any lane, at
// the last lane of a step or the first of the next, at the edge of a lane's run, where the
// shared digits wrap; ties on the first 8 bytes are settled by the remaining bytes.
TEST_P(PowKernel, SearchReturnsFirstPositionAtOrBelowTarget) {
  KIV_KERNEL_OR_SKIP(kernel, GetParam());
  const unsigned w = kernel->lanes;
  std::mt19937_64 rng(7);
  for (size_t len : {0, 1, 77, 119, 127, 135, 136, 137, 200, 271, 272, 400}) {
    const std::string prefix = randomBytes(rng, len);
    for (uint64_t first : {uint64_t{0}, uint64_t{997}, uint64_t{99999995}, uint64_t{123456789012345}}) {
      for (uint64_t stride : {uint64_t{10}, uint64_t{16}, uint64_t{1000}}) {
        const uint64_t steps = 16;
        const Walk walk{first, stride};
        const uint64_t n = steps * w;
        std::vector<Digest> ref(n);
        for (uint64_t p = 0; p < n; ++p) ref[p] = sha3(prefix + std::to_string(nonceAt(walk, w, 0, p)));
        std::vector<Digest> targets;
        targets.push_back(Digest{});  // nothing qualifies
        Digest full;
        full.fill(0xff);
        targets.push_back(full);
        for (uint64_t p : {uint64_t{0}, uint64_t{1}, uint64_t{w - 1}, uint64_t{w}, uint64_t{w + 1}, uint64_t{2 * w - 1},
                           uint64_t{5 * w + 2}, uint64_t{9 * w + w - 1}, uint64_t{10 * w}, n - 1}) {
          if (p >= n) continue;
          targets.push_back(ref[p]);
          Digest below = ref[p];  // same first 8 bytes, one less at the end
          if (below[31] != 0) {
            --below[31];
            targets.push_back(below);
          }
        }
        for (const Digest& target : targets) {
          uint64_t want = n;
          for (uint64_t p = 0; p < n; ++p)
            if (std::memcmp(ref[p].data(), target.data(), 32) <= 0) {
              want = p;
              break;
            }
          const Job job = jobFor(prefix, target);
          Digest digest{};
          const uint64_t got = kernel->search(job, walk, 0, steps, digest.data());
          ASSERT_EQ(got, want) << "prefix length " << len << ", first " << first << ", stride " << stride
                               << ", target " << hexEncode(target.data(), 32);
          if (want < n) {
            EXPECT_EQ(digest, ref[want]);
          }
        }
      }
    }
  }
}

TEST_P(PowKernel, RawPermutationMatchesScalarPermutation) {
  KIV_KERNEL_OR_SKIP(kernel, GetParam());
  std::mt19937_64 rng(99);
  const unsigned w = kernel->lanes;
  std::vector<uint64_t> states(25 * w);
  for (auto& x : states) x = rng();
  std::vector<uint64_t> want = states;
  kernel->raw(states.data(), 3);
  for (unsigned l = 0; l < w; ++l) {
    uint64_t st[25];
    for (int k = 0; k < 25; ++k) st[k] = want[k * w + l];
    for (int i = 0; i < 3; ++i) keccakF1600(st);
    for (int k = 0; k < 25; ++k) EXPECT_EQ(states[k * w + l], st[k]) << "lane " << l << " word " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, PowKernel, ::testing::Values(KernelId::scalar, KernelId::avx2, KernelId::avx512),
                         [](const auto& info) { return kernelParamName(info.param); });

// The dispatch never hands out a kernel the CPU lacks, and KIV_POW_KERNEL forces one.
TEST(PowKernelChoice, EnvironmentForcesOnlyKernelsTheCpuHas) {
  struct Case {
    const char* value;
    KernelId id;
  };
  for (Case c : {Case{"scalar", KernelId::scalar}, Case{"avx2", KernelId::avx2}, Case{"avx512", KernelId::avx512}}) {
    ASSERT_EQ(setenv("KIV_POW_KERNEL", c.value, 1), 0);
    const KernelChoice got = chooseKernel();
    ASSERT_NE(got.kernel, nullptr);
    EXPECT_TRUE(cpuSupports(got.kernel->id));
    if (cpuSupports(c.id)) {
      EXPECT_EQ(got.kernel->id, c.id) << c.value;
      EXPECT_EQ(got.note, "");
    } else {
      EXPECT_EQ(got.kernel, &widestKernel()) << c.value;
      EXPECT_NE(got.note.find("lacks"), std::string::npos) << got.note;
    }
  }
  ASSERT_EQ(setenv("KIV_POW_KERNEL", "sse9", 1), 0);
  KernelChoice bad = chooseKernel();
  EXPECT_EQ(bad.kernel, &widestKernel());
  EXPECT_NE(bad.note.find("not a kernel"), std::string::npos) << bad.note;
  ASSERT_EQ(unsetenv("KIV_POW_KERNEL"), 0);
  KernelChoice def = chooseKernel();
  EXPECT_EQ(def.kernel, &widestKernel());
  EXPECT_EQ(def.note, "");
  EXPECT_TRUE(cpuSupports(widestKernel().id));
}

}  // namespace
}  // namespace kiv::pow::test
