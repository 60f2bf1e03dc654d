// The AVX-512 kernel cannot run on every test machine. This runs its eight-lane search loop
// with a software model of the instructions it uses (vpternlogq with the same selector
// bytes, vprolq, the 32-bit rotations of its byte swap, vpcmpuq) and the same choices (the
// round constant carried into the next round's three-input xors), so the 8-lane bookkeeping
// and the bit formulas are checked everywhere; the real kernel is checked where the CPU has
// AVX-512.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "keccak/keccak_core.hpp"
#include "reference.hpp"

namespace kiv::pow::test {
namespace {

// The operations stay out of line: the kernel's rounds are inlined by force, and inlining
// these loops into them as well makes the test slow to compile.
#define KIV_MODEL_OP __attribute__((noinline)) static
struct Model8Ops {
  struct V {
    uint64_t l[8];
  };
  static constexpr unsigned W = 8;
  static constexpr bool kLaneComplement = false;
  static constexpr bool kFoldIota = true;

  // Bit i of imm is the result for inputs (a, b, c) = (i >> 2 & 1, i >> 1 & 1, i & 1).
  KIV_MODEL_OP V ternlog(V a, V b, V c, int imm) {
    V r{};
    for (int k = 0; k < 8; ++k)
      for (int i = 0; i < 8; ++i)
        if (imm >> i & 1)
          r.l[k] |= ((i & 4) ? a.l[k] : ~a.l[k]) & ((i & 2) ? b.l[k] : ~b.l[k]) & ((i & 1) ? c.l[k] : ~c.l[k]);
    return r;
  }
  KIV_MODEL_OP V xor2(V a, V b) {
    for (int k = 0; k < 8; ++k) a.l[k] ^= b.l[k];
    return a;
  }
  KIV_MODEL_OP V xor3(V a, V b, V c) { return ternlog(a, b, c, 0x96); }
  KIV_MODEL_OP V xor5(V a, V b, V c, V d, V e) { return ternlog(ternlog(a, b, c, 0x96), d, e, 0x96); }
  KIV_MODEL_OP uint64_t rol64(uint64_t x, int n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); }
  template <int n>
  KIV_MODEL_OP V rol(V x) {
    for (auto& v : x.l) v = rol64(v, n);
    return x;
  }
  KIV_MODEL_OP V chi(V a, V b, V c) { return ternlog(a, b, c, 0xD2); }
  KIV_MODEL_OP V set1(uint64_t x) {
    V r;
    for (auto& v : r.l) v = x;
    return r;
  }
  KIV_MODEL_OP V bcast(const uint64_t* p) { return set1(*p); }
  KIV_MODEL_OP V load(const uint64_t* p) {
    V r;
    std::memcpy(r.l, p, sizeof r.l);
    return r;
  }
  KIV_MODEL_OP void store(uint64_t* p, V v) { std::memcpy(p, v.l, sizeof v.l); }
  KIV_MODEL_OP uint32_t rol32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
  KIV_MODEL_OP V rot32(V x, int n) {  // n > 0 left, n < 0 right, on each 32-bit half
    for (auto& v : x.l) {
      const uint32_t lo = static_cast<uint32_t>(v), hi = static_cast<uint32_t>(v >> 32);
      const int s = n > 0 ? n : 32 + n;
      v = uint64_t{rol32(lo, s)} | uint64_t{rol32(hi, s)} << 32;
    }
    return x;
  }
  KIV_MODEL_OP unsigned candidates(V s0, uint64_t t0) {
    const V r = rot32(s0, -8);
    const V l = rot32(s0, 8);
    const V half = ternlog(set1(0xFF00FF00FF00FF00ULL), r, l, 0xCA);
    const V be = rol<32>(half);
    unsigned m = 0;
    for (int k = 0; k < 8; ++k)
      if (be.l[k] <= t0) m |= 1u << k;
    return m;
  }
};

TEST(PowEightLaneModel, DigestsMatchOpenSsl) {
  std::mt19937_64 rng(5);
  Digest none{};
  for (size_t len = 0; len <= 300; len += 1 + len % 7) {
    std::string prefix(len, '\0');
    for (auto& c : prefix) c = static_cast<char>(rng());
    Job job;
    prepareJob(job, reinterpret_cast<const uint8_t*>(prefix.data()), len, none.data());
    for (uint64_t first : {uint64_t{0}, uint64_t{995}, uint64_t{4503599627370000ULL}, uint64_t{9999999999999999914ULL},
                           UINT64_MAX - 90}) {
      const uint64_t steps = 11;
      const Walk walk{first, 10};
      std::vector<uint8_t> got(steps * 8 * 32);
      runWalk<Model8Ops>(job, walk, 0, steps, got.data(), true);
      for (uint64_t p = 0; p < steps * 8; ++p) {
        const uint64_t nonce = first + (p % 8) * walk.stride + p / 8;
        ASSERT_EQ(hexEncode(got.data() + 32 * p, 32), sha3Hex(prefix + std::to_string(nonce)))
            << "prefix length " << len << ", nonce " << nonce;
      }
    }
  }
}

TEST(PowEightLaneModel, SearchPicksTheLowestQualifyingLane) {
  const std::string prefix = "kivchain-v1|7|model|";
  constexpr uint64_t kSteps = 5;
  constexpr uint64_t kN = 8 * kSteps;
  const Walk walk{1000003, 100};
  std::vector<Digest> ref(kN);
  for (uint64_t k = 0; k < kN; ++k) ref[k] = sha3(prefix + std::to_string(walk.start + (k % 8) * walk.stride + k / 8));
  for (uint64_t pick = 0; pick < kN; ++pick) {
    uint64_t want = pick;
    for (uint64_t k = 0; k < pick; ++k)
      if (ref[k] <= ref[pick]) {
        want = k;
        break;
      }
    Job job;
    prepareJob(job, reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size(), ref[pick].data());
    Digest d{};
    ASSERT_EQ((runWalk<Model8Ops>(job, walk, 0, kSteps, d.data(), false)), want) << "target = digest " << pick;
    EXPECT_EQ(d, ref[want]);
  }
}

}  // namespace
}  // namespace kiv::pow::test
