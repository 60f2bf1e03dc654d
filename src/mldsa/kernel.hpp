// The arithmetic kernels behind the verifier, one per instruction set, and what they share.
//
// Polynomials are 256 int32 coefficients. Products are Montgomery products: mont(a * b)
// is a * b / 2^32 mod q, in (-q, q) for |a * b| < 2^31 * q. The NTT takes its twiddles in
// Montgomery form, so ntt(a) holds the plain transform; row() multiplies in Montgomery form,
// and invntt() scales by 2^32 / 256 to make up for it.
//
// A kernel may keep the transform's coefficients in an order of its own (`order`): the
// matrix, sampled in the standard order, is put into that order once per key.
#pragma once

#include <cstdint>

#include "mldsa/params.hpp"

namespace kiv::mldsa {

struct Kernel {
  const char* name;
  // In place; input |a| < 2^23, output |a| < 9q, in the kernel's order.
  void (*ntt)(int32_t* a);
  // In place, from the kernel's order to the natural one; input |a| < 2^23, output (-q, q).
  void (*invntt)(int32_t* a);
  // out = Σ_{j<l} mont(A[j] * z[j]) - mont(c * t), reduced to |out| < 2^23; A and z hold l
  // polynomials one after the other.
  void (*row)(int32_t* out, const int32_t* A, const int32_t* z, const int32_t* c, const int32_t* t, int l);
  // order[i]: the standard position of the kernel's coefficient i (nullptr: the same order).
  const uint16_t* order;
  // The Keccak kernel of the same instruction set, for the matrix expansion.
  const char* keccak;
};

const Kernel& scalarKernel();
// A kernel that gets every row wrong, so that a test can make the node's self-test fail;
// only KIV_MLDSA_KERNEL=faulty-for-tests selects it, never kernelFor().
const Kernel& faultyKernel();
#if defined(KIV_MLDSA_X86)
const Kernel& avx2Kernel();
const Kernel& avx512Kernel();
#endif

// The twiddles of the standard NTT: zeta^brv8(m) * 2^32 mod q, centred; computed once.
const int32_t* montZetas();

inline constexpr int32_t kQInv = [] {  // q^-1 mod 2^32
  uint32_t x = 1;
  for (int i = 0; i < 5; ++i) x *= 2u - static_cast<uint32_t>(kQ) * x;
  return static_cast<int32_t>(x);
}();
static_assert(static_cast<uint32_t>(kQ) * static_cast<uint32_t>(kQInv) == 1u);

// 2^64 / 256 mod q: mont() of it times x is x * 2^32 / 256, the inverse NTT's scale.
inline constexpr int32_t kInvScale = [] {
  uint64_t r = (uint64_t{1} << 32) % kQ;
  r = r * r % kQ;
  uint64_t half = (kQ + 1) / 2, inv = 1;  // 256^-1 = 2^-8
  for (int i = 0; i < 8; ++i) inv = inv * half % kQ;
  return static_cast<int32_t>(r * inv % kQ);
}();

inline int32_t montReduce(int64_t a) {
  const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(kQInv));
  return static_cast<int32_t>((a - static_cast<int64_t>(t) * kQ) >> 32);
}

// a - round(a / 2^23) * q: |result| <= 6283009 for |a| < 2^31 - 2^22.
inline int32_t reduce32(int32_t a) {
  const int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

}  // namespace kiv::mldsa
