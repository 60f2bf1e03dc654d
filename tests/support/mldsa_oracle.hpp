// OpenSSL's ML-DSA-65 as the oracle the own verifier is compared with: keys, signatures,
// verification, and the mutations of a valid signature or key that a differential run tries.
// Header-only, so that the tests, the fuzz target and the long differential run share it.
#pragma once

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::test::mldsa_oracle {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kPkLen = 1952, kSigLen = 3309, kZOffset = 48, kZPolyBytes = 640, kHintOffset = 48 + 5 * 640;
inline constexpr int kOmega = 55, kK = 6;

struct KeyPair {
  EVP_PKEY* key = nullptr;
  Bytes pk;
  KeyPair() = default;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  KeyPair(KeyPair&& o) noexcept : key(o.key), pk(std::move(o.pk)) { o.key = nullptr; }
  ~KeyPair() { EVP_PKEY_free(key); }
};

// A key from a 32-byte seed (the same seed gives the same key).
inline KeyPair keyFromSeed(const uint8_t seed[32]) {
  KeyPair kp;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "ML-DSA-65", nullptr);
  OSSL_PARAM p[2] = {OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_ML_DSA_SEED, const_cast<uint8_t*>(seed), 32),
                     OSSL_PARAM_END};
  if (!c || EVP_PKEY_keygen_init(c) != 1 || EVP_PKEY_CTX_set_params(c, p) != 1 || EVP_PKEY_keygen(c, &kp.key) != 1)
    throw std::runtime_error("ML-DSA-65 key generation failed");
  EVP_PKEY_CTX_free(c);
  size_t len = kPkLen;
  kp.pk.resize(kPkLen);
  EVP_PKEY_get_raw_public_key(kp.key, kp.pk.data(), &len);
  return kp;
}

inline KeyPair randomKey(std::mt19937_64& rng) {
  uint8_t seed[32];
  for (auto& b : seed) b = static_cast<uint8_t>(rng());
  return keyFromSeed(seed);
}

// A signature of msg with context ctx; deterministic when asked (else OpenSSL's own randomness).
inline Bytes sign(const KeyPair& kp, std::string_view msg, std::string_view ctx = {}, bool deterministic = false) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, kp.key, nullptr);
  EVP_SIGNATURE* alg = EVP_SIGNATURE_fetch(nullptr, "ML-DSA-65", nullptr);
  int det = deterministic ? 1 : 0;
  OSSL_PARAM p[3] = {OSSL_PARAM_construct_int(OSSL_SIGNATURE_PARAM_DETERMINISTIC, &det), OSSL_PARAM_END, OSSL_PARAM_END};
  if (!ctx.empty())
    p[1] = OSSL_PARAM_construct_octet_string(OSSL_SIGNATURE_PARAM_CONTEXT_STRING, const_cast<char*>(ctx.data()),
                                             ctx.size());
  Bytes sig(kSigLen);
  size_t len = sig.size();
  const bool ok = c && alg && EVP_PKEY_sign_message_init(c, alg, p) == 1 &&
                  EVP_PKEY_sign(c, sig.data(), &len, reinterpret_cast<const uint8_t*>(msg.data()), msg.size()) == 1;
  EVP_SIGNATURE_free(alg);
  EVP_PKEY_CTX_free(c);
  if (!ok) throw std::runtime_error("ML-DSA-65 signing failed");
  sig.resize(len);
  return sig;
}

// OpenSSL's verdict; a key it cannot take is a rejection.
inline bool verify(const uint8_t* pk, size_t pkLen, const uint8_t* msg, size_t msgLen, const uint8_t* sig,
                   size_t sigLen, std::string_view ctx = {}) {
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key_ex(nullptr, "ML-DSA-65", nullptr, pk, pkLen);
  if (!k) {
    ERR_clear_error();
    return false;
  }
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
  EVP_SIGNATURE* alg = EVP_SIGNATURE_fetch(nullptr, "ML-DSA-65", nullptr);
  OSSL_PARAM p[2] = {OSSL_PARAM_END, OSSL_PARAM_END};
  if (!ctx.empty())
    p[0] = OSSL_PARAM_construct_octet_string(OSSL_SIGNATURE_PARAM_CONTEXT_STRING, const_cast<char*>(ctx.data()),
                                             ctx.size());
  const bool ok = c && alg && EVP_PKEY_verify_message_init(c, alg, p) == 1 &&
                  EVP_PKEY_verify(c, sig, sigLen, msg, msgLen) == 1;
  EVP_SIGNATURE_free(alg);
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(k);
  ERR_clear_error();
  return ok;
}

// z coefficient i (0..1279) of a signature, as stored (gamma1 - z, 20 bits).
inline uint32_t zStored(const Bytes& sig, int i) {
  const uint8_t* p = sig.data() + kZOffset + (i / 2) * 5;
  return i % 2 == 0 ? (p[0] | uint32_t{p[1]} << 8 | static_cast<uint32_t>(p[2] & 0x0F) << 16)
                    : (p[2] >> 4 | uint32_t{p[3]} << 4 | uint32_t{p[4]} << 12);
}
inline void setZ(Bytes& sig, int i, int32_t z) {
  const uint32_t v = static_cast<uint32_t>((1 << 19) - z) & 0xFFFFF;
  uint8_t* p = sig.data() + kZOffset + (i / 2) * 5;
  if (i % 2 == 0) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>((p[2] & 0xF0) | (v >> 16));
  } else {
    p[2] = static_cast<uint8_t>((p[2] & 0x0F) | (v & 0x0F) << 4);
    p[3] = static_cast<uint8_t>(v >> 4);
    p[4] = static_cast<uint8_t>(v >> 12);
  }
}

// The z values at and past each side of the norm bound, and the ends of the encoding.
inline const int32_t kZEdges[] = {(1 << 19) - 196 - 1, (1 << 19) - 196, -((1 << 19) - 196 - 1), -((1 << 19) - 196),
                                  1 << 19, -(1 << 19) + 1, 0};

// One mutation of a valid signature's hint section, chosen by `kind` (0..kHintMutations-1)
// and the random numbers: positions swapped or repeated within a row, a row end moved, a
// row end past omega, a padding byte set, a position moved to the end of a row.
inline constexpr int kHintMutations = 7;
inline void mutateHints(Bytes& sig, int kind, std::mt19937_64& rng) {
  uint8_t* y = sig.data() + kHintOffset;
  int used = y[kOmega + kK - 1];
  auto pick = [&](int n) { return n <= 0 ? 0 : static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  switch (kind) {
    case 0:  // two positions swapped
      if (used >= 2) {
        int a = pick(used - 1);
        std::swap(y[a], y[a + 1]);
      }
      break;
    case 1:  // a position repeated in place of the next
      if (used >= 2) {
        int a = pick(used - 1);
        y[a + 1] = y[a];
      }
      break;
    case 2:  // a row end moved by one
      y[kOmega + pick(kK)] += (rng() & 1) ? 1 : 0xFF;
      break;
    case 3:  // a row end past omega
      y[kOmega + pick(kK)] = static_cast<uint8_t>(kOmega + 1 + pick(200));
      break;
    case 4:  // a padding byte set
      if (used < kOmega) y[used + pick(kOmega - used)] = static_cast<uint8_t>(1 + pick(255));
      break;
    case 5:  // a position changed to any byte
      if (used > 0) y[pick(used)] = static_cast<uint8_t>(rng());
      break;
    case 6:  // one more hint taken by the last row
      if (used < kOmega) {
        y[used] = static_cast<uint8_t>(rng());
        y[kOmega + kK - 1] = static_cast<uint8_t>(used + 1);
      }
      break;
  }
}

}  // namespace kiv::test::mldsa_oracle
