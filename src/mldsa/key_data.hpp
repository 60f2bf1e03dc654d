// What verification needs of a public key, computed once per key and kept in a bounded
// cache shared by every thread.
#pragma once

#include <memory>

#include "mldsa/kernel.hpp"
#include "mldsa/mldsa.hpp"

namespace kiv::mldsa {

struct KeyData {
  uint8_t pk[kPublicKeyLen];
  uint8_t tr[64];                     // H(pk)
  alignas(64) int32_t A[kK][kL][kN];  // the matrix, in the kernel's order, in [0, q)
  alignas(64) int32_t t1[kK][kN];     // NTT(t1 * 2^d), in [0, q)
  const Kernel* kernel;
};

// pk is kPublicKeyLen bytes.
std::shared_ptr<const KeyData> makeKeyData(const uint8_t* pk, const Kernel& k);
std::shared_ptr<const KeyData> cachedKeyData(const uint8_t* pk, const Kernel& k);

}  // namespace kiv::mldsa
