// ML-DSA-65 signature verification (FIPS 204, pure, with a context string) of our own, with
// a bounded cache of each public key's precomputation shared by every thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::mldsa {

inline constexpr size_t kPublicKeyLen = 1952;
inline constexpr size_t kSignatureLen = 3309;
inline constexpr size_t kMaxContextLen = 255;

// The arithmetic kernel (NTT and pointwise products): "scalar", "avx2" or "avx512".
struct Kernel;
// The widest kernel this CPU runs, or the one KIV_MLDSA_KERNEL names when it runs here.
const Kernel& defaultKernel();
// The kernel of that name when this build and CPU run it, else nullptr.
const Kernel* kernelFor(std::string_view name);
const char* kernelName(const Kernel& k);

// True when sig is a valid signature of msg under pk with the context string ctx. Any
// length of pk or sig but the exact ones, and a context over 255 bytes, is a rejection.
bool verify(const uint8_t* pk, size_t pkLen, const uint8_t* msg, size_t msgLen, const uint8_t* sig, size_t sigLen,
            std::string_view ctx = {});

// Options of one call: the kernel, and whether the key cache is used (off: every call
// expands the key afresh, as for a key never seen before).
struct Options {
  const Kernel* kernel = nullptr;  // default: defaultKernel()
  bool useCache = true;
};
bool verifyWith(const Options& opts, const uint8_t* pk, size_t pkLen, const uint8_t* msg, size_t msgLen,
                const uint8_t* sig, size_t sigLen, std::string_view ctx = {});

// The key cache: at most this many keys (about 39 KB each; 256 by default) are kept; the
// oldest go first.
void setCacheCapacity(size_t keys);
size_t cacheCapacity();
size_t cachedKeys();
void clearCache();

}  // namespace kiv::mldsa
