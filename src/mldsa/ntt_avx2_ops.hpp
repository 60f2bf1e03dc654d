// The AVX2 NTT and products (see ntt_avx2.cpp), shared with the AVX-512 kernel, which
// compiles them again with its own flags. Internal linkage only: each file gets its own copy.
#pragma once

#include <immintrin.h>

#include "mldsa/kernel.hpp"

namespace kiv::mldsa::avx2ops {
namespace {

using V = __m256i;

inline V load(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
inline void store(int32_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }

// mont(a * b) per lane: the even lanes' and the odd lanes' 64-bit products apart.
inline V mont(V a, V b) {
  const V q = _mm256_set1_epi32(kQ), qinv = _mm256_set1_epi32(kQInv);
  const V pe = _mm256_mul_epi32(a, b);
  // _mm256_mul_epi32 reads only the low half of each 64-bit lane, so the odd lanes are shifted
  // down first.
  const V po = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
  // Subtracting this multiple of q clears the low 32 bits of each product, which leaves the
  // reduced value in the high half.
  const V te = _mm256_mul_epi32(_mm256_mul_epi32(pe, qinv), q);
  const V to = _mm256_mul_epi32(_mm256_mul_epi32(po, qinv), q);
  const V re = _mm256_sub_epi64(pe, te), ro = _mm256_sub_epi64(po, to);
  // Even results move down from the high halves; odd ones already sit in lanes 1, 3, 5 and 7,
  // which 0xAA picks.
  return _mm256_blend_epi32(_mm256_srli_epi64(re, 32), ro, 0xAA);
}

// Subtracts q times a / 2^23 rounded: a = q gives t = 1 and 0, while a = -1 gives t = 0 and stays
// -1, so results are signed. The rounding add overflows from a = 2^31 - 2^22 up.
inline V reduce32(V a) {
  const V t = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(1 << 22)), 23);
  return _mm256_sub_epi32(a, _mm256_mullo_epi32(t, _mm256_set1_epi32(kQ)));
}

// Moves lane g of r[v] to lane v of r[g], so a second call undoes the first. The unpacks stay
// inside 128-bit halves; the final permutes join them.
inline void transpose8(V* r) {
  const V t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const V t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const V t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const V t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const V u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const V u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const V u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const V u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Per-lane twiddles of the three transposed layers of each run of 64: for run c, the layer
// of distance 4 (one register), 2 (two) and 1 (four), forward and inverse.
struct Tables {
  alignas(32) int32_t fwd[4][7][8];
  alignas(32) int32_t inv[4][7][8];
  uint16_t order[kN];
  Tables() {
    const int32_t* z = montZetas();
    for (int c = 0; c < 4; ++c)
      for (int g = 0; g < 8; ++g) {
        const int grp = 8 * c + g;  // the group of 8 coefficients this lane walks
        // Block b of a layer of B blocks takes z[B + b], and -z[2B - 1 - b] on the way back. For c
        // = 1, g = 2, grp is 10 (coefficients 80 to 87): z[42] and -z[53].
        fwd[c][0][g] = z[32 + grp];
        inv[c][0][g] = -z[63 - grp];
        for (int h = 0; h < 2; ++h) {
          fwd[c][1 + h][g] = z[64 + 2 * grp + h];
          inv[c][1 + h][g] = -z[127 - (2 * grp + h)];
        }
        for (int h = 0; h < 4; ++h) {
          fwd[c][3 + h][g] = z[128 + 4 * grp + h];
          inv[c][3 + h][g] = -z[255 - (4 * grp + h)];
        }
      }
    // Maps a slot in kernel order to its coefficient: slot 10 (c = 0, v = 1, g = 2) holds
    // coefficient 17.
    for (int c = 0; c < 4; ++c)
      for (int v = 0; v < 8; ++v)
        for (int g = 0; g < 8; ++g) order[64 * c + 8 * v + g] = static_cast<uint16_t>(64 * c + 8 * g + v);
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

inline const uint16_t* transposedOrder() { return tables().order; }

// b is written first because it needs the old a. Sums are not reduced: each layer adds less than
// q, so inputs under q end under 9q after eight layers, which fits 32 bits.
inline void butterfly(V& a, V& b, V zeta) {
  const V t = mont(zeta, b);
  b = _mm256_sub_epi32(a, t);
  a = _mm256_add_epi32(a, t);
}

// The sum side can double in each layer, up to 256-fold over eight, so inputs must start small;
// row's final reduce32 sees to that.
inline void invButterfly(V& a, V& b, V zeta) {
  const V t = a;
  a = _mm256_add_epi32(t, b);
  b = mont(zeta, _mm256_sub_epi32(t, b));
}

void ntt(int32_t* a) {
  const int32_t* z = montZetas();
  const Tables& tb = tables();
  int m = 0;
  // Distances 128 .. 8: register j with register j + len/8.
  for (int len = 128; len >= 8; len >>= 1)
    for (int start = 0; start < kN; start += 2 * len) {
      // These layers use up z[1] to z[31]; the per-lane tables carry on from z[32].
      const V zeta = _mm256_set1_epi32(z[++m]);
      for (int j = start; j < start + len; j += 8) {
        V x = load(a + j), y = load(a + j + len);
        butterfly(x, y, zeta);
        store(a + j, x);
        store(a + j + len, y);
      }
    }
  for (int c = 0; c < 4; ++c) {
    V r[8];
    for (int v = 0; v < 8; ++v) r[v] = load(a + 64 * c + 8 * v);
    transpose8(r);
    const V z4 = load(tb.fwd[c][0]);
    for (int v = 0; v < 4; ++v) butterfly(r[v], r[v + 4], z4);
    for (int h = 0; h < 2; ++h) {
      const V z2 = load(tb.fwd[c][1 + h]);
      butterfly(r[4 * h], r[4 * h + 2], z2);
      butterfly(r[4 * h + 1], r[4 * h + 3], z2);
    }
    for (int h = 0; h < 4; ++h) butterfly(r[2 * h], r[2 * h + 1], load(tb.fwd[c][3 + h]));
    // Stored without transposing back: row works slot by slot, so its operands only have to share
    // this order.
    for (int v = 0; v < 8; ++v) store(a + 64 * c + 8 * v, r[v]);
  }
}

void invntt(int32_t* a) {
  const int32_t* z = montZetas();
  const Tables& tb = tables();
  for (int c = 0; c < 4; ++c) {
    V r[8];
    for (int v = 0; v < 8; ++v) r[v] = load(a + 64 * c + 8 * v);
    for (int h = 0; h < 4; ++h) invButterfly(r[2 * h], r[2 * h + 1], load(tb.inv[c][3 + h]));
    for (int h = 0; h < 2; ++h) {
      const V z2 = load(tb.inv[c][1 + h]);
      invButterfly(r[4 * h], r[4 * h + 2], z2);
      invButterfly(r[4 * h + 1], r[4 * h + 3], z2);
    }
    const V z4 = load(tb.inv[c][0]);
    for (int v = 0; v < 4; ++v) invButterfly(r[v], r[v + 4], z4);
    // Back to coefficient order, which the layers of distance 8 and up need to pair whole
    // registers.
    transpose8(r);
    for (int v = 0; v < 8; ++v) store(a + 64 * c + 8 * v, r[v]);
  }
  // Distances 8 .. 128: block b of a layer of B blocks takes -zeta[2B - 1 - b].
  for (int len = 8; len < kN; len <<= 1) {
    const int blocks = kN / (2 * len);
    for (int b = 0; b < blocks; ++b) {
      const V zeta = _mm256_set1_epi32(-z[2 * blocks - 1 - b]);
      const int start = 2 * len * b;
      for (int j = start; j < start + len; j += 8) {
        V x = load(a + j), y = load(a + j + len);
        invButterfly(x, y, zeta);
        store(a + j, x);
        store(a + j + len, y);
      }
    }
  }
  const V f = _mm256_set1_epi32(kInvScale);
  // Besides scaling, this brings the grown sums back into (-q, q), the range in which verifyWith's
  // single conditional add of q is enough.
  for (int j = 0; j < kN; j += 8) store(a + j, mont(f, load(a + j)));
}

[[maybe_unused]] void row(int32_t* out, const int32_t* A, const int32_t* zz, const int32_t* c, const int32_t* t, int l) {
  for (int i = 0; i < kN; i += 8) {
    // A and zz each hold l polynomials back to back. The l + 1 products are each under q in size,
    // so for l = 5 the sum stays under 6q and one reduction at the end is enough.
    V acc = _mm256_sub_epi32(_mm256_setzero_si256(), mont(load(c + i), load(t + i)));
    for (int j = 0; j < l; ++j) acc = _mm256_add_epi32(acc, mont(load(A + j * kN + i), load(zz + j * kN + i)));
    store(out + i, reduce32(acc));
  }
}

}  // namespace
}  // namespace kiv::mldsa::avx2ops
