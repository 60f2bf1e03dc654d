// ML-DSA-65 verification: decoding, the key's precomputation and the check itself.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "keccak/keccak.hpp"
#include "mldsa/key_data.hpp"
#include "mldsa/mldsa.hpp"

namespace kiv::mldsa {
namespace {

// Hints: the positions of the ones of each row, rows one after the other, then the end of
// each row's positions. Positions rise strictly within a row and unused slots are 0.
bool decodeHints(const uint8_t* y, uint8_t h[kK][kN]) {
  std::memset(h, 0, kK * kN);
  unsigned index = 0;
  for (int i = 0; i < kK; ++i) {
    const unsigned end = y[kOmega + i];
    // Ends may not fall or pass kOmega, which also keeps the position reads below inside their 55
    // slots. Positions 3 and 7 in row 0 and 1 in row 1 are stored as 3, 7, 1 with ends 2, 3, 3, 3,
    // 3, 3.
    if (end < index || end > kOmega) return false;
    const unsigned first = index;
    for (; index < end; ++index) {
      // The first position of a row is not compared with the previous row's last, as each row
      // starts its own rising run.
      if (index > first && y[index - 1] >= y[index]) return false;
      h[i][y[index]] = 1;
    }
  }
  for (unsigned i = index; i < kOmega; ++i)
    if (y[i] != 0) return false;
  return true;
}

// z: 20 bits per coefficient, stored as gamma1 - z. False when a coefficient is at or past
// the bound gamma1 - beta.
bool decodeZ(const uint8_t* p, int32_t* z) {
  constexpr int32_t bound = kGamma1 - kBeta;
  bool ok = true;
  for (int i = 0; i < kN; i += 2, p += 5) {
    // Five bytes hold two coefficients; the middle byte gives its low nibble to the top of a and
    // its high nibble to the bottom of b.
    const uint32_t a = p[0] | uint32_t{p[1]} << 8 | static_cast<uint32_t>(p[2] & 0x0F) << 16;
    const uint32_t b = p[2] >> 4 | uint32_t{p[3]} << 4 | uint32_t{p[4]} << 12;
    z[i] = kGamma1 - static_cast<int32_t>(a);
    z[i + 1] = kGamma1 - static_cast<int32_t>(b);
    // The bound is 524092: a stored 197 decodes to 524091 and passes, a stored 196 fails.
    ok &= z[i] < bound && z[i] > -bound && z[i + 1] < bound && z[i + 1] > -bound;
  }
  return ok;
}

void sampleInBall(const uint8_t* ctilde, int32_t* c) {
  keccak::Sponge s = keccak::shake256();
  s.absorb(ctilde, kCTildeLen);
  uint8_t buf[keccak::kShake256Rate];
  s.squeeze(buf, sizeof buf);
  uint64_t signs;
  std::memcpy(&signs, buf, 8);
  size_t pos = 8;
  std::memset(c, 0, kN * sizeof(int32_t));
  for (int i = kN - kTau; i < kN; ++i) {
    unsigned j;
    do {
      if (pos == sizeof buf) {
        s.squeeze(buf, sizeof buf);
        pos = 0;
      }
      // Bytes above i are drawn again rather than reduced, which keeps j uniform over 0 to i.
      j = buf[pos++];
    } while (j > static_cast<unsigned>(i));
    // The old c[j] must move to c[i] before the sign overwrites it. Slot i is still 0 here, so
    // each round adds one nonzero entry, 49 in the end.
    c[i] = c[j];
    c[j] = 1 - 2 * static_cast<int32_t>(signs & 1);
    signs >>= 1;
  }
}

// HighBits of r in [0, q), moved by its hint.
inline uint8_t useHint(int32_t r, bool hint) {
  constexpr int32_t twoG2 = 2 * kGamma2;
  int32_t r0 = r % twoG2;
  if (r0 > kGamma2) r0 -= twoG2;
  int32_t r1;
  // The top bucket wraps to 0: r = 8200000 gives r0 = -180416 and r - r0 = q - 1, so r1 is 0
  // instead of 16.
  if (r - r0 == kQ - 1) {
    r1 = 0;
    r0 -= 1;
  } else {
    r1 = (r - r0) / twoG2;
  }
  if (hint) r1 = r0 > 0 ? (r1 + 1) & 15 : (r1 - 1) & 15;
  return static_cast<uint8_t>(r1);
}

const Kernel* kernelNamed(const char* env) {
  if (env == nullptr || *env == '\0') return nullptr;
  // kernelFor does not know the faulty kernel, so it is reached by this name alone.
  if (std::string_view(env) == faultyKernel().name) return &faultyKernel();
  return kernelFor(env);
}

}  // namespace

const Kernel* kernelFor(std::string_view name) {
  if (name == "scalar") return &scalarKernel();
#if defined(KIV_MLDSA_X86)
  __builtin_cpu_init();
  if (name == "avx2" && __builtin_cpu_supports("avx2")) return &avx2Kernel();
  if (name == "avx512" && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512bw"))
    return &avx512Kernel();
#endif
  return nullptr;
}

const Kernel& defaultKernel() {
  // Chosen once, on the first call; later changes to the environment variable have no effect. A
  // name that yields no kernel falls through to the widest-first search.
  static const Kernel* const chosen = [] {
    if (const Kernel* k = kernelNamed(std::getenv("KIV_MLDSA_KERNEL"))) return k;
    for (const char* n : {"avx512", "avx2"})
      if (const Kernel* k = kernelFor(n)) return k;
    return &scalarKernel();
  }();
  return *chosen;
}

const char* kernelName(const Kernel& k) { return k.name; }

bool verifyWith(const Options& opts, const uint8_t* pk, size_t pkLen, const uint8_t* msg, size_t msgLen,
                const uint8_t* sig, size_t sigLen, std::string_view ctx) {
  // Must precede the pointer offsets below: 48 + 5 * 640 + 61 = 3309 bytes. The context limit also
  // lets its length fit the one prefix byte.
  if (pkLen != kPublicKeyLen || sigLen != kSignatureLen || ctx.size() > kMaxContextLen) return false;
  const Kernel& k = opts.kernel ? *opts.kernel : defaultKernel();
  const uint8_t* ctilde = sig;
  const uint8_t* zBytes = sig + kCTildeLen;
  const uint8_t* hBytes = zBytes + kL * kZPolyBytes;

  alignas(64) uint8_t h[kK][kN];
  if (!decodeHints(hBytes, h)) return false;
  alignas(64) int32_t z[kL][kN];
  for (int j = 0; j < kL; ++j)
    if (!decodeZ(zBytes + j * kZPolyBytes, z[j])) return false;

  // The shared pointer keeps the key data alive for this call even if the cache drops it
  // meanwhile. Its matrix is in k's order, so the same k must do the transforms and rows below.
  std::shared_ptr<const KeyData> key = opts.useCache ? cachedKeyData(pk, k) : makeKeyData(pk, k);

  uint8_t mu[64];
  {
    keccak::Sponge s = keccak::shake256();
    s.absorb(key->tr, sizeof key->tr);
    const uint8_t prefix[2] = {0, static_cast<uint8_t>(ctx.size())};
    s.absorb(prefix, 2);
    s.absorb(ctx.data(), ctx.size());
    s.absorb(msg, msgLen);
    s.squeeze(mu, sizeof mu);
  }

  alignas(64) int32_t c[kN];
  sampleInBall(ctilde, c);
  k.ntt(c);
  for (int j = 0; j < kL; ++j) k.ntt(z[j]);

  uint8_t w1[kK * kW1PolyBytes];
  alignas(64) int32_t w[kN];
  for (int i = 0; i < kK; ++i) {
    // w becomes row i of A * z - c * t1, still in the NTT domain and in k's order until invntt.
    k.row(w, key->A[i][0], z[0], c, key->t1[i], kL);
    k.invntt(w);
    uint8_t* out = w1 + i * kW1PolyBytes;
    for (int n = 0; n < kN; n += 2) {
      // The shift gives all ones for a negative value, so -1 becomes 8380416; useHint needs [0,
      // q).
      const int32_t a = w[n] + ((w[n] >> 31) & kQ), b = w[n + 1] + ((w[n + 1] >> 31) & kQ);
      // Two 4-bit values a byte, the even one low: 3 and 10 pack to 0xA3.
      out[n / 2] = static_cast<uint8_t>(useHint(a, h[i][n]) | useHint(b, h[i][n + 1]) << 4);
    }
  }

  uint8_t again[kCTildeLen];
  keccak::Sponge s = keccak::shake256();
  s.absorb(mu, sizeof mu);
  s.absorb(w1, sizeof w1);
  s.squeeze(again, sizeof again);
  return std::memcmp(again, ctilde, kCTildeLen) == 0;
}

bool verify(const uint8_t* pk, size_t pkLen, const uint8_t* msg, size_t msgLen, const uint8_t* sig, size_t sigLen,
            std::string_view ctx) {
  return verifyWith(Options{}, pk, pkLen, msg, msgLen, sig, sigLen, ctx);
}

}  // namespace kiv::mldsa
