// Scalar arithmetic kernel; runs on any CPU.
#include "mldsa/kernel.hpp"

namespace kiv::mldsa {
namespace {

void ntt(int32_t* a) {
  const int32_t* z = montZetas();
  int m = 0;
  for (int len = 128; len > 0; len >>= 1)
    for (int start = 0; start < kN; start += 2 * len) {
      const int64_t zeta = z[++m];
      for (int j = start; j < start + len; ++j) {
        const int32_t t = montReduce(zeta * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
}

void invntt(int32_t* a) {
  const int32_t* z = montZetas();
  int m = kN;
  for (int len = 1; len < kN; len <<= 1)
    for (int start = 0; start < kN; start += 2 * len) {
      const int64_t zeta = -z[--m];
      for (int j = start; j < start + len; ++j) {
        const int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = montReduce(zeta * (t - a[j + len]));
      }
    }
  for (int j = 0; j < kN; ++j) a[j] = montReduce(static_cast<int64_t>(kInvScale) * a[j]);
}

void row(int32_t* out, const int32_t* A, const int32_t* z, const int32_t* c, const int32_t* t, int l) {
  for (int i = 0; i < kN; ++i) {
    int32_t acc = -montReduce(static_cast<int64_t>(c[i]) * t[i]);
    for (int j = 0; j < l; ++j) acc += montReduce(static_cast<int64_t>(A[j * kN + i]) * z[j * kN + i]);
    out[i] = reduce32(acc);
  }
}

const Kernel kScalar{"scalar", ntt, invntt, row, nullptr, "scalar"};

// Wrong on purpose (every row comes out negated), for the test that watches the self-test
// catch a faulty kernel and the node fall back to OpenSSL.
void faultyRow(int32_t* out, const int32_t* A, const int32_t* z, const int32_t* c, const int32_t* t, int l) {
  row(out, A, z, c, t, l);
  for (int i = 0; i < kN; ++i) out[i] = -out[i];
}

const Kernel kFaulty{"faulty-for-tests", ntt, invntt, faultyRow, nullptr, "scalar"};

}  // namespace

const Kernel& scalarKernel() { return kScalar; }
const Kernel& faultyKernel() { return kFaulty; }

}  // namespace kiv::mldsa
