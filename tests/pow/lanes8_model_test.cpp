// The AVX-512 kernel cannot run on every test machine. This runs its eight-lane search loop
// with a software model of the instructions it uses (vpternlogq with the same selector
// bytes, vprolq, the 32-bit rotations of its byte swap, vpcmpuq), so the 8-lane bookkeeping
// and the bit formulas are checked everywhere; the real kernel is checked where the CPU has
// AVX-512.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mining/keccak_core.hpp"
#include "reference.hpp"

namespace kiv::pow::test {
namespace {

struct Model8Ops {
  struct V {
    uint64_t l[8];
  };
  static constexpr unsigned W = 8;
  static constexpr bool kLaneComplement = false;

  // Bit i of imm is the result for inputs (a, b, c) = (i >> 2 & 1, i >> 1 & 1, i & 1).
  static V ternlog(V a, V b, V c, int imm) {
    V r{};
    for (int k = 0; k < 8; ++k)
      for (int i = 0; i < 8; ++i)
        if (imm >> i & 1)
          r.l[k] |= ((i & 4) ? a.l[k] : ~a.l[k]) & ((i & 2) ? b.l[k] : ~b.l[k]) & ((i & 1) ? c.l[k] : ~c.l[k]);
    return r;
  }
  static V xor2(V a, V b) {
    for (int k = 0; k < 8; ++k) a.l[k] ^= b.l[k];
    return a;
  }
  static V xor5(V a, V b, V c, V d, V e) { return ternlog(ternlog(a, b, c, 0x96), d, e, 0x96); }
  static uint64_t rol64(uint64_t x, int n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); }
  template <int n>
  static V rol(V x) {
    for (auto& v : x.l) v = rol64(v, n);
    return x;
  }
  static V chi(V a, V b, V c) { return ternlog(a, b, c, 0xD2); }
  static V set1(uint64_t x) {
    V r;
    for (auto& v : r.l) v = x;
    return r;
  }
  static V load(const uint64_t* p) {
    V r;
    std::memcpy(r.l, p, sizeof r.l);
    return r;
  }
  static void store(uint64_t* p, V v) { std::memcpy(p, v.l, sizeof v.l); }
  static uint32_t rol32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
  static V rot32(V x, int n) {  // n > 0 left, n < 0 right, on each 32-bit half
    for (auto& v : x.l) {
      const uint32_t lo = static_cast<uint32_t>(v), hi = static_cast<uint32_t>(v >> 32);
      const int s = n > 0 ? n : 32 + n;
      v = uint64_t{rol32(lo, s)} | uint64_t{rol32(hi, s)} << 32;
    }
    return x;
  }
  static unsigned candidates(V s0, uint64_t t0) {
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
    for (uint64_t first : {uint64_t{0}, uint64_t{995}, uint64_t{9999999999999999994ULL}, UINT64_MAX - 20}) {
      const uint64_t count = 21;
      std::vector<uint8_t> got(count * 32);
      runLanes<Model8Ops, true>(job, first, count, got.data());
      for (uint64_t k = 0; k < count; ++k)
        ASSERT_EQ(hexEncode(got.data() + 32 * k, 32), sha3Hex(prefix + std::to_string(first + k)))
            << "prefix length " << len << ", nonce " << first + k;
    }
  }
}

TEST(PowEightLaneModel, SearchPicksTheLowestQualifyingLane) {
  const std::string prefix = "kivchain-v1|7|model|";
  constexpr uint64_t kN = 40;
  const uint64_t first = 1000003;
  std::vector<Digest> ref(kN);
  for (uint64_t k = 0; k < kN; ++k) ref[k] = sha3(prefix + std::to_string(first + k));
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
    ASSERT_EQ((runLanes<Model8Ops, false>(job, first, kN, d.data())), want) << "target = digest " << pick;
    EXPECT_EQ(d, ref[want]);
  }
}

}  // namespace
}  // namespace kiv::pow::test
