// Every kernel against OpenSSL's SHA3-256: digests, the search's choice of nonce, and the
// raw permutation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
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

// Prefixes of every length 0..500 (so the tail plus digits falls everywhere around the
// 136-byte block edge, one block or two), nonces of 1 to 20 digits, and each range crossing
// a digit-count roll-over (9..9 -> 10..0) at a different place inside a lane group.
TEST_P(PowKernel, DigestsMatchOpenSslForEveryPrefixLengthAndDigitCount) {
  KIV_KERNEL_OR_SKIP(kernel, GetParam());
  std::mt19937_64 rng(20240531);
  const Digest anyTarget{};
  std::vector<uint8_t> got;
  size_t failures = 0;
  for (size_t len = 0; len <= 500 && failures < 5; ++len) {
    const std::string prefix = randomBytes(rng, len);
    const Job job = jobFor(prefix, anyTarget);
    for (int d = 1; d <= 21 && failures < 5; ++d) {
      uint64_t first;
      uint64_t count = 16 + len % 3;  // not always whole lane groups
      if (d == 1) {
        first = 0;
      } else if (d == 21) {
        first = UINT64_MAX - count + 1;  // the top of the range, 20 digits
      } else {
        first = pow10(d - 1) - 1 - (len + static_cast<size_t>(d)) % 9;
      }
      got.assign(count * 32, 0);
      kernel->hashes(job, first, count, got.data());
      for (uint64_t k = 0; k < count; ++k) {
        const uint64_t nonce = first + k;
        const Digest want = sha3(prefix + std::to_string(nonce));
        if (std::memcmp(want.data(), got.data() + 32 * k, 32) != 0) {
          ADD_FAILURE() << "prefix length " << len << ", nonce " << nonce << ": got "
                        << hexEncode(got.data() + 32 * k, 32) << ", want " << hexEncode(want.data(), 32);
          ++failures;
        }
      }
    }
  }
}

// The search must return the lowest nonce in the range whose digest is <= the target,
// whichever lane of a group it sits in, and its digest; ties on the first 8 bytes must be
// settled by the remaining bytes.
TEST_P(PowKernel, SearchReturnsFirstNonceAtOrBelowTarget) {
  KIV_KERNEL_OR_SKIP(kernel, GetParam());
  std::mt19937_64 rng(7);
  for (size_t len : {0, 1, 77, 119, 127, 135, 136, 137, 200, 271, 272, 400}) {
    const std::string prefix = randomBytes(rng, len);
    for (uint64_t first : {uint64_t{0}, uint64_t{997}, uint64_t{99999995}, uint64_t{123456789012345}}) {
      constexpr uint64_t kN = 64;
      std::vector<Digest> ref(kN);
      for (uint64_t k = 0; k < kN; ++k) ref[k] = sha3(prefix + std::to_string(first + k));
      std::vector<Digest> targets;
      targets.push_back(Digest{});  // nothing qualifies
      Digest full;
      full.fill(0xff);
      targets.push_back(full);
      for (uint64_t k : {0, 1, 2, 3, 5, 7, 8, 9, 15, 33, 63}) {
        targets.push_back(ref[k]);
        Digest below = ref[k];  // same first 8 bytes, one less at the end
        if (below[31] != 0) {
          --below[31];
          targets.push_back(below);
        }
      }
      for (const Digest& target : targets) {
        uint64_t want = kN;
        for (uint64_t k = 0; k < kN; ++k)
          if (std::memcmp(ref[k].data(), target.data(), 32) <= 0) {
            want = k;
            break;
          }
        const Job job = jobFor(prefix, target);
        Digest digest{};
        const uint64_t got = kernel->search(job, first, kN, digest.data());
        ASSERT_EQ(got, want) << "prefix length " << len << ", first " << first << ", target "
                             << hexEncode(target.data(), 32);
        if (want < kN) {
          EXPECT_EQ(digest, ref[want]);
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
