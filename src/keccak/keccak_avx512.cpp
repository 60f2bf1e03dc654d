// AVX-512 kernel: eight states side by side in 512-bit registers; rotations with vprolq,
// chi, the five-way xor of theta and the round constant with vpternlogq. Compiled with
// -mavx512f -mavx512vl and called only when the CPU reports both.
#if defined(__AVX512F__) && defined(__AVX512VL__)

#include <immintrin.h>

#include "keccak/keccak_core.hpp"

namespace kiv::pow {
namespace {

struct Avx512Ops {
  using V = __m512i;
  static constexpr unsigned W = 8;
  static constexpr bool kLaneComplement = false;  // chi is one vpternlogq
  static constexpr bool kFoldIota = true;         // the constant rides in three-input xors
  static KIV_POW_INLINE V xor2(V a, V b) { return _mm512_xor_si512(a, b); }
  static KIV_POW_INLINE V xor3(V a, V b, V c) { return _mm512_ternarylogic_epi64(a, b, c, 0x96); }
  static KIV_POW_INLINE V xor5(V a, V b, V c, V d, V e) { return xor3(xor3(a, b, c), d, e); }
  template <int n>
  static KIV_POW_INLINE V rol(V x) {
    return _mm512_rol_epi64(x, n);
  }
  // a ^ (~b & c)
  static KIV_POW_INLINE V chi(V a, V b, V c) { return _mm512_ternarylogic_epi64(a, b, c, 0xD2); }
  static KIV_POW_INLINE V set1(uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
  static KIV_POW_INLINE V bcast(const uint64_t* p) { return _mm512_set1_epi64(static_cast<long long>(*p)); }
  static KIV_POW_INLINE V load(const uint64_t* p) { return _mm512_loadu_si512(p); }
  static KIV_POW_INLINE void store(uint64_t* p, V v) { _mm512_storeu_si512(p, v); }
  // Lanes whose digest starts (big-endian) at or below t0. Byte swap without AVX512BW:
  // swap the bytes of each 32-bit half by two rotations and a select, then the halves.
  static KIV_POW_INLINE unsigned candidates(V s0, uint64_t t0) {
    const V r = _mm512_ror_epi32(s0, 8);  // bytes 1 2 3 0 of each half
    const V l = _mm512_rol_epi32(s0, 8);  // bytes 3 0 1 2
    const V half = _mm512_ternarylogic_epi64(set1(0xFF00FF00FF00FF00ULL), r, l, 0xCA);  // mask ? r : l
    const V be = _mm512_rol_epi64(half, 32);
    return static_cast<unsigned>(_mm512_cmple_epu64_mask(be, set1(t0)));
  }
};

}  // namespace

uint64_t searchAvx512(const Job& job, const Walk& walk, uint64_t j0, uint64_t steps, uint8_t* digest) {
  return runWalk<Avx512Ops>(job, walk, j0, steps, digest, false);
}

void hashesAvx512(const Job& job, const Walk& walk, uint64_t j0, uint64_t steps, uint8_t* out) {
  runWalk<Avx512Ops>(job, walk, j0, steps, out, true);
}

void rawAvx512(uint64_t* states, uint64_t iterations) { runRaw<Avx512Ops>(states, iterations); }

}  // namespace kiv::pow

#endif
