// AVX-512 arithmetic kernel: the AVX2 kernel's NTT in the same order, compiled with the
// AVX-512 flags (32 registers, three-operand encodings), and the pointwise products of a
// row, most of the arithmetic of a verification, sixteen coefficients a register.
// Called only when the CPU reports AVX512F, VL and BW.
#if defined(__AVX512F__) && defined(__AVX512VL__) && defined(__AVX512BW__)

#include <immintrin.h>

#include "mldsa/ntt_avx2_ops.hpp"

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

void row16(int32_t* out, const int32_t* A, const int32_t* z, const int32_t* c, const int32_t* t, int l) {
  const W q = _mm512_set1_epi32(kQ), half = _mm512_set1_epi32(1 << 22);
  for (int i = 0; i < kN; i += 16) {
    W acc = _mm512_sub_epi32(_mm512_setzero_si512(), mont16(load16(c + i), load16(t + i)));
    for (int j = 0; j < l; ++j) acc = _mm512_add_epi32(acc, mont16(load16(A + j * kN + i), load16(z + j * kN + i)));
    const W r = _mm512_srai_epi32(_mm512_add_epi32(acc, half), 23);
    _mm512_storeu_si512(out + i, _mm512_sub_epi32(acc, _mm512_mullo_epi32(r, q)));
  }
}

}  // namespace

const Kernel& avx512Kernel() {
  static const Kernel k{"avx512", avx2ops::ntt, avx2ops::invntt, row16, avx2ops::transposedOrder(), "avx512"};
  return k;
}

}  // namespace kiv::mldsa

#endif
