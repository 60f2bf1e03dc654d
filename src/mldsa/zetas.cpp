// The NTT's twiddle factors, computed once from the 512th root of unity 1753.
#include "mldsa/kernel.hpp"

namespace kiv::mldsa {
namespace {

struct Zetas {
  int32_t z[kN];
  Zetas() {
    auto mulmod = [](uint64_t a, uint64_t b) { return a * b % kQ; };
    const uint64_t r = (uint64_t{1} << 32) % kQ;
    for (int m = 0; m < kN; ++m) {
      int e = 0;
      for (int b = 0; b < 8; ++b) e |= ((m >> b) & 1) << (7 - b);
      uint64_t p = 1;
      for (int i = 0; i < e; ++i) p = mulmod(p, 1753);
      int64_t v = static_cast<int64_t>(mulmod(p, r));
      if (v > kQ / 2) v -= kQ;
      z[m] = static_cast<int32_t>(v);
    }
  }
};

}  // namespace

const int32_t* montZetas() {
  static const Zetas zetas;
  return zetas.z;
}

}  // namespace kiv::mldsa
