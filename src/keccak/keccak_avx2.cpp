// AVX2 kernel: four states side by side in 256-bit registers. Compiled with -mavx2 and
// called only when the CPU reports AVX2.
//
// Sixteen registers cannot hold a 25-lane state: each round reads its input from the stack
// (as memory operands of its xors) and writes its output once. AVX2 has no three-input
// logic op, so the round constant costs one xor with a broadcast it loads from memory.
#if defined(__AVX2__)

#include <immintrin.h>

#include "keccak/keccak_core.hpp"

namespace kiv::pow {
namespace {

struct Avx2Ops {
  using V = __m256i;
  static constexpr unsigned W = 4;
  static constexpr bool kLaneComplement = false;  // has and-not
  static constexpr bool kFoldIota = false;        // no three-input op
  static KIV_POW_INLINE V xor2(V a, V b) { return _mm256_xor_si256(a, b); }
  static KIV_POW_INLINE V xor3(V a, V b, V c) { return xor2(xor2(a, b), c); }
  static KIV_POW_INLINE V xor5(V a, V b, V c, V d, V e) { return xor2(xor2(xor2(a, b), xor2(c, d)), e); }
  template <int n>
  static KIV_POW_INLINE V rol(V x) {
    // Byte-sized rotations are one shuffle instead of two shifts and an or.
    if constexpr (n == 8) {
      return _mm256_shuffle_epi8(x, _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14, 7, 0, 1,
                                                     2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14));
    } else if constexpr (n == 56) {
      return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2, 3,
                                                     4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8));
    } else if constexpr (n == 1) {
      // x + x runs on more pipes than a shift.
      return _mm256_or_si256(_mm256_add_epi64(x, x), _mm256_srli_epi64(x, 63));
    } else {
      return _mm256_or_si256(_mm256_slli_epi64(x, n), _mm256_srli_epi64(x, 64 - n));
    }
  }
  static KIV_POW_INLINE V chi(V a, V b, V c) { return xor2(a, _mm256_andnot_si256(b, c)); }
  static KIV_POW_INLINE V set1(uint64_t x) { return _mm256_set1_epi64x(static_cast<long long>(x)); }
  static KIV_POW_INLINE V bcast(const uint64_t* p) {
    return _mm256_castpd_si256(_mm256_broadcast_sd(reinterpret_cast<const double*>(p)));
  }
  static KIV_POW_INLINE V load(const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
  static KIV_POW_INLINE void store(uint64_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
  // Lanes whose digest starts (big-endian) at or below t0. AVX2 compares only signed
  // 64-bit numbers: flipping the top bit of both sides turns that into unsigned order.
  static KIV_POW_INLINE unsigned candidates(V s0, uint64_t t0) {
    const V be = _mm256_shuffle_epi8(s0, _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6,
                                                          5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8));
    const V top = set1(0x8000000000000000ULL);
    const V gt = _mm256_cmpgt_epi64(xor2(be, top), set1(t0 ^ 0x8000000000000000ULL));
    return ~static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(gt))) & 0xFu;
  }
};

}  // namespace

uint64_t searchAvx2(const Job& job, const Walk& walk, uint64_t j0, uint64_t steps, uint8_t* digest) {
  return runWalk<Avx2Ops>(job, walk, j0, steps, digest, false);
}

void hashesAvx2(const Job& job, const Walk& walk, uint64_t j0, uint64_t steps, uint8_t* out) {
  runWalk<Avx2Ops>(job, walk, j0, steps, out, true);
}

void rawAvx2(uint64_t* states, uint64_t iterations) { runRaw<Avx2Ops>(states, iterations); }

}  // namespace kiv::pow

#endif
