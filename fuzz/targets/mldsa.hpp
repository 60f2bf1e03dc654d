// The own ML-DSA-65 verifier against OpenSSL's: both must give the same verdict on every
// input. An input is either a whole (key, signature, message) of its own (at least 5261
// bytes: key, signature, then the message), or edits of one of a few valid signatures:
//   byte 0: which signature (bits 0-1; bit 2: the one made with a context), bit 6: mutate
//   its hints with the random numbers seeded from the input; then groups of three bytes,
//   a position (16 bits, little-endian) in key || signature and a value to xor there.
#pragma once

#include <array>
#include <random>
#include <string>
#include <string_view>

#include "../../tests/support/mldsa_oracle.hpp"
#include "common.hpp"
#include "mldsa/mldsa.hpp"

namespace kiv::fuzz {

namespace mldsa_fuzz {

namespace oracle = test::mldsa_oracle;

struct Base {
  oracle::Bytes pk, sig;
  std::string msg, ctx;
};

inline const std::array<Base, 8>& bases() {
  static const std::array<Base, 8> b = [] {
    std::array<Base, 8> out;
    for (int i = 0; i < 4; ++i) {
      uint8_t seed[32] = {};
      seed[0] = static_cast<uint8_t>(i + 1);
      auto kp = oracle::keyFromSeed(seed);
      for (int c = 0; c < 2; ++c) {
        Base& x = out[static_cast<size_t>(c * 4 + i)];
        x.pk = kp.pk;
        x.msg = "fuzz message " + std::to_string(i);
        x.ctx = c ? "fuzz context" : "";
        x.sig = oracle::sign(kp, x.msg, x.ctx, true);
      }
    }
    return out;
  }();
  return b;
}

inline Finding compare(const oracle::Bytes& pk, std::string_view msg, const oracle::Bytes& sig, std::string_view ctx) {
  const auto* m = reinterpret_cast<const uint8_t*>(msg.data());
  const bool want = oracle::verify(pk.data(), pk.size(), m, msg.size(), sig.data(), sig.size(), ctx);
  for (const char* name : {"scalar", "avx2", "avx512"}) {
    const mldsa::Kernel* k = mldsa::kernelFor(name);
    if (!k) continue;
    for (bool cached : {true, false})
      if (mldsa::verifyWith({k, cached}, pk.data(), pk.size(), m, msg.size(), sig.data(), sig.size(), ctx) != want)
        return std::string("own verifier (") + name + (cached ? ", cached key" : "") + ") says " +
               (want ? "reject" : "accept") + ", OpenSSL the other";
  }
  return std::nullopt;
}

}  // namespace mldsa_fuzz

inline Finding mldsaVerifyTarget(std::string_view in) {
  namespace o = mldsa_fuzz::oracle;
  if (in.empty()) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  if (in.size() >= o::kPkLen + o::kSigLen) {
    o::Bytes pk(p, p + o::kPkLen), sig(p + o::kPkLen, p + o::kPkLen + o::kSigLen);
    return mldsa_fuzz::compare(pk, in.substr(o::kPkLen + o::kSigLen), sig, {});
  }
  const auto& base = mldsa_fuzz::bases()[p[0] & 7];
  o::Bytes pk = base.pk, sig = base.sig;
  if (p[0] & 0x40) {
    std::seed_seq seq(in.begin(), in.end());
    std::mt19937_64 rng(seq);
    o::mutateHints(sig, static_cast<int>(rng() % o::kHintMutations), rng);
  }
  for (size_t i = 1; i + 3 <= in.size(); i += 3) {
    const size_t at = (p[i] | size_t{p[i + 1]} << 8) % (o::kPkLen + o::kSigLen);
    (at < o::kPkLen ? pk[at] : sig[at - o::kPkLen]) ^= p[i + 2];
  }
  return mldsa_fuzz::compare(pk, base.msg, sig, base.ctx);
}

}  // namespace kiv::fuzz
