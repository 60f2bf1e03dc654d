// The wide kernels' transforms against the scalar one: the same butterflies on the same
// values, so the results must match value for value once put in the same order.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "mldsa/kernel.hpp"
#include "mldsa/mldsa.hpp"

namespace kiv::mldsa {
namespace {

// Coefficients across the whole input range (|a| < 2^23), with its ends among them.
std::vector<int32_t> randomPoly(std::mt19937_64& rng) {
  std::vector<int32_t> p(kN);
  const int32_t top = (1 << 23) - 1;
  for (auto& c : p) c = static_cast<int32_t>(rng() % (2 * static_cast<uint64_t>(top) + 1)) - top;
  p[0] = top, p[1] = -top, p[kN - 1] = 0;
  return p;
}

TEST(MldsaKernels, TransformsMatchTheScalarOneValueForValue) {
  const Kernel& scalar = *kernelFor("scalar");
  std::mt19937_64 rng(7);
  int wide = 0;
  for (const char* name : {"avx2", "avx512"}) {
    const Kernel* k = kernelFor(name);
    if (!k) continue;
    ++wide;
    ASSERT_NE(k->order, nullptr) << name;
    for (int round = 0; round < 200; ++round) {
      // Forward: the kernel's coefficient i is the standard coefficient order[i].
      std::vector<int32_t> want = randomPoly(rng), got = want;
      scalar.ntt(want.data());
      k->ntt(got.data());
      for (int i = 0; i < kN; ++i) ASSERT_EQ(got[i], want[k->order[i]]) << name << " ntt, coefficient " << i;
      // Inverse: from the kernel's order back to the standard one.
      std::vector<int32_t> in = randomPoly(rng), inK(kN);
      for (int i = 0; i < kN; ++i) inK[i] = in[k->order[i]];
      scalar.invntt(in.data());
      k->invntt(inK.data());
      ASSERT_EQ(inK, in) << name << " invntt";
    }
  }
  if (wide == 0) GTEST_SKIP() << "this CPU runs no wide kernel";
}

}  // namespace
}  // namespace kiv::mldsa
