// AVX2 arithmetic kernel: eight coefficients a register. Compiled with -mavx2 and called
// only when the CPU reports AVX2.
//
// The layers of distance 128 down to 8 pair whole registers. For the last three, each run
// of 64 coefficients (eight registers) is transposed, so that those layers pair whole
// registers too, with a twiddle per lane. The transform stays in that transposed order (the
// kernel's order, which the matrix is put into once per key); the inverse starts from it
// and transposes back before its layers of distance 8 and up.
#if defined(__AVX2__)

#include <immintrin.h>

#include "mldsa/ntt_avx2_ops.hpp"

namespace kiv::mldsa {

const Kernel& avx2Kernel() {
  static const Kernel k{"avx2", avx2ops::ntt, avx2ops::invntt, avx2ops::row, avx2ops::transposedOrder(), "avx2"};
  return k;
}

}  // namespace kiv::mldsa

#endif
