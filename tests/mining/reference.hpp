// Reference digests from OpenSSL's one-shot SHA3-256, and the kernels to run in a test.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "mining/pow_internal.hpp"

namespace kiv::pow::test {

using Digest = std::array<uint8_t, 32>;

// Hashes text with OpenSSL, apart from the kernels under test, so that their digests can be
// checked against it, as raw bytes or as hex. Digests are byte arrays that compare from the first
// byte on, which is the order of big-endian numbers, so <= between two of them works as a target
// check. The two name functions give a kernel's label for messages and for test names.
inline Digest sha3(std::string_view text) {
  Digest d{};
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), d.data(), &len, EVP_sha3_256(), nullptr);
  return d;
}

inline std::string sha3Hex(std::string_view text) {
  const Digest d = sha3(text);
  return hexEncode(d.data(), d.size());
}

inline const char* cpuName(KernelId id) {
  switch (id) {
    case KernelId::avx2:
      return "AVX2";
    case KernelId::avx512:
      return "AVX-512";
    default:
      return "scalar";
  }
}

// Lower case without the hyphen of "AVX-512", since GoogleTest does not accept one in a
// parameterized test's name. A new KernelId needs a case in both switches, or it is reported as
// scalar.
inline std::string kernelParamName(KernelId id) {
  switch (id) {
    case KernelId::avx2:
      return "avx2";
    case KernelId::avx512:
      return "avx512";
    default:
      return "scalar";
  }
}

}  // namespace kiv::pow::test

// In a test body: the kernel under test, or skip when the CPU lacks it.
#define KIV_KERNEL_OR_SKIP(var, id)                                                                        \
  const ::kiv::pow::Kernel* var = ::kiv::pow::kernelFor(id);                                               \
  if (var == nullptr) {                                                                                    \
    GTEST_SKIP() << "CPU lacks " << ::kiv::pow::test::cpuName(id) << ": kernel "                          \
                 << ::kiv::pow::test::kernelParamName(id) << " not tested";                               \
  }                                                                                                        \
  static_assert(true)
