// AVX-512 arithmetic kernel: the NTT sixteen coefficients a register, the whole polynomial
// in sixteen of the 32 registers, and the pointwise products of a row, most of the
// arithmetic of a verification, sixteen at a time. Called only when the CPU reports
// AVX512F, VL and BW.
//
// The NTT does the same butterflies on the same values as the scalar one: the four layers
// of distance 128 .. 16 between registers, then (after a 16 x 16 transpose) the four of
// distance 8 .. 1 between registers again, each lane with its own twiddles. Its results stay
// in the transposed order: lane g of register v holds coefficient 16 g + v.
#if defined(__AVX512F__) && defined(__AVX512VL__) && defined(__AVX512BW__)

#include <immintrin.h>

#include "mldsa/kernel.hpp"

namespace kiv::mldsa {
namespace {

using W = __m512i;

inline W load16(const int32_t* p) { return _mm512_loadu_si512(p); }

inline W mont16(W a, W b) {
  const W q = _mm512_set1_epi32(kQ), qinv = _mm512_set1_epi32(kQInv);
  const W pe = _mm512_mul_epi32(a, b);
  const W po = _mm512_mul_epi32(_mm512_srli_epi64(a, 32), _mm512_srli_epi64(b, 32));
  const W te = _mm512_mul_epi32(_mm512_mul_epi32(pe, qinv), q);
  const W to = _mm512_mul_epi32(_mm512_mul_epi32(po, qinv), q);
  const W re = _mm512_sub_epi64(pe, te), ro = _mm512_sub_epi64(po, to);
  return _mm512_mask_blend_epi32(0xAAAA, _mm512_srli_epi64(re, 32), ro);
}

inline W reduce16(W a) {
  const W t = _mm512_srai_epi32(_mm512_add_epi32(a, _mm512_set1_epi32(1 << 22)), 23);
  return _mm512_sub_epi32(a, _mm512_mullo_epi32(t, _mm512_set1_epi32(kQ)));
}

inline void butterfly(W& a, W& b, W zeta) {
  const W t = mont16(zeta, b);
  b = _mm512_sub_epi32(a, t);
  a = _mm512_add_epi32(a, t);
}

inline void invButterfly(W& a, W& b, W zeta) {
  const W t = a;
  a = _mm512_add_epi32(t, b);
  b = mont16(zeta, _mm512_sub_epi32(t, b));
}

// r[v] lane g <-> r[g] lane v.
inline void transpose16(W* r) {
  W t[16], u[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    u[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  // Each 128-bit block of u[i] now holds a 4 x 4 tile; gather the tiles.
  for (int i = 0; i < 16; i += 8)
    for (int j = 0; j < 4; ++j) {
      t[i + j] = _mm512_shuffle_i32x4(u[i + j], u[i + j + 4], 0x88);
      t[i + j + 4] = _mm512_shuffle_i32x4(u[i + j], u[i + j + 4], 0xDD);
    }
  for (int j = 0; j < 8; ++j) {
    r[j] = _mm512_shuffle_i32x4(t[j], t[j + 8], 0x88);
    r[j + 8] = _mm512_shuffle_i32x4(t[j], t[j + 8], 0xDD);
  }
}

// Per-lane twiddles of the layers after the transpose: lane g walks coefficients
// 16 g .. 16 g + 15; the layer of distance d has 8 / d blocks in it, block h with its own.
struct Tables {
  alignas(64) int32_t fwd[15][16];  // distance 8: [0], 4: [1..2], 2: [3..6], 1: [7..14]
  alignas(64) int32_t inv[15][16];
  uint16_t order[kN];
  Tables() {
    const int32_t* z = montZetas();
    for (int g = 0; g < 16; ++g)
      for (int blocks = 1, at = 0; blocks <= 8; at += blocks, blocks *= 2)
        for (int h = 0; h < blocks; ++h) {
          const int b = blocks * g + h, layerBlocks = 16 * blocks;  // the block's index in its layer
          fwd[at + h][g] = z[layerBlocks + b];
          inv[at + h][g] = -z[2 * layerBlocks - 1 - b];
        }
    for (int v = 0; v < 16; ++v)
      for (int g = 0; g < 16; ++g) order[16 * v + g] = static_cast<uint16_t>(16 * g + v);
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

inline W twiddle(const int32_t* lanes) { return _mm512_load_si512(lanes); }

void ntt16(int32_t* a) {
  const int32_t* z = montZetas();
  const Tables& tb = tables();
  W r[16];
  for (int v = 0; v < 16; ++v) r[v] = load16(a + 16 * v);
  int m = 0;
  for (int d = 8; d >= 1; d >>= 1)  // distance 16 d: register v with v + d
    for (int start = 0; start < 16; start += 2 * d) {
      const W zeta = _mm512_set1_epi32(z[++m]);
      for (int v = start; v < start + d; ++v) butterfly(r[v], r[v + d], zeta);
    }
  transpose16(r);
  for (int d = 8, at = 0; d >= 1; at += 8 / d, d >>= 1)
    for (int h = 0; h < 8 / d; ++h) {
      const W zeta = twiddle(tb.fwd[at + h]);
      for (int v = 2 * d * h; v < 2 * d * h + d; ++v) butterfly(r[v], r[v + d], zeta);
    }
  for (int v = 0; v < 16; ++v) _mm512_storeu_si512(a + 16 * v, r[v]);
}

void invntt16(int32_t* a) {
  const int32_t* z = montZetas();
  const Tables& tb = tables();
  W r[16];
  for (int v = 0; v < 16; ++v) r[v] = load16(a + 16 * v);
  for (int d = 1, at = 7; d <= 8; d <<= 1, at -= 8 / d)
    for (int h = 0; h < 8 / d; ++h) {
      const W zeta = twiddle(tb.inv[at + h]);
      for (int v = 2 * d * h; v < 2 * d * h + d; ++v) invButterfly(r[v], r[v + d], zeta);
    }
  transpose16(r);
  // Distance 16 d: block b of a layer of B blocks takes -zeta[2B - 1 - b].
  for (int d = 1; d <= 8; d <<= 1) {
    const int blocks = 8 / d;
    for (int b = 0; b < blocks; ++b) {
      const W zeta = _mm512_set1_epi32(-z[2 * blocks - 1 - b]);
      for (int v = 2 * d * b; v < 2 * d * b + d; ++v) invButterfly(r[v], r[v + d], zeta);
    }
  }
  const W f = _mm512_set1_epi32(kInvScale);
  for (int v = 0; v < 16; ++v) _mm512_storeu_si512(a + 16 * v, mont16(f, r[v]));
}

void row16(int32_t* out, const int32_t* A, const int32_t* z, const int32_t* c, const int32_t* t, int l) {
  for (int i = 0; i < kN; i += 16) {
    W acc = _mm512_sub_epi32(_mm512_setzero_si512(), mont16(load16(c + i), load16(t + i)));
    for (int j = 0; j < l; ++j) acc = _mm512_add_epi32(acc, mont16(load16(A + j * kN + i), load16(z + j * kN + i)));
    _mm512_storeu_si512(out + i, reduce16(acc));
  }
}

}  // namespace

const Kernel& avx512Kernel() {
  static const Kernel k{"avx512", ntt16, invntt16, row16, tables().order, "avx512"};
  return k;
}

}  // namespace kiv::mldsa

#endif
