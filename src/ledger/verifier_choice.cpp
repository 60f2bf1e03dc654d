// Which ML-DSA-65 verifier checks the transfers: the own one, after a self-test, or
// OpenSSL's.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ledger/ledger_internal.hpp"
#include "mldsa/mldsa.hpp"

namespace kiv::ledger_detail {
namespace {

// A key made from a fixed seed signs a fixed message deterministically (once without and
// once with a context); the own verifier must accept both and refuse each changed one,
// just as OpenSSL does.
struct Known {
  // sig is made without a context, sigCtx with the context "ctx"; both cover the same message.
  std::vector<uint8_t> pk, sig, sigCtx;
};

// Fills k by way of OpenSSL and returns an empty string, or the reason it could not.
std::string makeKnown(Known& k) {
  uint8_t seed[32];
  // Gives 0xA5, 0xA2 and so on; the largest product, 7 * 31 = 217, still fits a byte.
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(0xA5 ^ (7 * i));
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* g = EVP_PKEY_CTX_new_from_name(nullptr, "ML-DSA-65", nullptr);
  OSSL_PARAM gp[2] = {OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_ML_DSA_SEED, seed, sizeof seed),
                      OSSL_PARAM_END};
  const bool made = g && EVP_PKEY_keygen_init(g) == 1 && EVP_PKEY_CTX_set_params(g, gp) == 1 &&
                    EVP_PKEY_keygen(g, &key) == 1;
  EVP_PKEY_CTX_free(g);
  if (!made) {
    // Leaves no entry of this attempt in the thread's OpenSSL error queue, where later code could
    // take it for its own.
    ERR_clear_error();
    return "no key from OpenSSL";
  }
  size_t len = mldsa::kPublicKeyLen;
  k.pk.resize(len);
  EVP_PKEY_get_raw_public_key(key, k.pk.data(), &len);
  EVP_SIGNATURE* alg = EVP_SIGNATURE_fetch(nullptr, "ML-DSA-65", nullptr);
  auto sign = [&](std::string_view msg, std::string_view ctx, std::vector<uint8_t>& out) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    int det = 1;
    // OSSL_PARAM stores the address of det, so det must outlive the init call. Two end markers are
    // set: without a context the list stops at p[1], with one p[1] is replaced and p[2] ends it.
    OSSL_PARAM p[3] = {OSSL_PARAM_construct_int(OSSL_SIGNATURE_PARAM_DETERMINISTIC, &det), OSSL_PARAM_END,
                       OSSL_PARAM_END};
    if (!ctx.empty())
      p[1] = OSSL_PARAM_construct_octet_string(OSSL_SIGNATURE_PARAM_CONTEXT_STRING, const_cast<char*>(ctx.data()),
                                               ctx.size());
    out.resize(mldsa::kSignatureLen);
    size_t n = out.size();
    const bool ok = c && alg && EVP_PKEY_sign_message_init(c, alg, p) == 1 &&
                    EVP_PKEY_sign(c, out.data(), &n, reinterpret_cast<const uint8_t*>(msg.data()), msg.size()) == 1;
    EVP_PKEY_CTX_free(c);
    return ok && n == mldsa::kSignatureLen;
  };
  const bool signedBoth = sign("kiv self-test", {}, k.sig) && sign("kiv self-test", "ctx", k.sigCtx);
  EVP_SIGNATURE_free(alg);
  EVP_PKEY_free(key);
  ERR_clear_error();
  return signedBoth ? "" : "no signature from OpenSSL";
}

bool own(const std::vector<uint8_t>& pk, std::string_view msg, const std::vector<uint8_t>& sig,
         std::string_view ctx = {}) {
  return mldsa::verify(pk.data(), pk.size(), reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), sig.data(),
                       sig.size(), ctx);
}

// Asking for openssl skips the self-test. An unset, empty or unknown value leads to the own
// verifier, which is still used only if it passes.
Verifier initial() {
  const char* env = std::getenv("KIV_VERIFY");
  const std::string want = env ? env : "";
  if (want == "openssl") return Verifier::openssl;
  if (!want.empty() && want != "own")
    std::fprintf(stderr, "KIV_VERIFY=%s is not a verifier (own, openssl); using the own one\n", want.c_str());
  const std::string failed = ownVerifierSelfTest();
  if (failed.empty()) return Verifier::own;
  std::fprintf(stderr, "ML-DSA-65: the own verifier failed its self-test (%s); verifying with OpenSSL\n",
               failed.c_str());
  return Verifier::openssl;
}

// initial() runs once, on first use, and concurrent first callers wait for it. setVerifier comes
// through here too, so the self-test may run even when its result is replaced at once.
std::atomic<Verifier>& chosen() {
  static std::atomic<Verifier> v{initial()};
  return v;
}

}  // namespace

// Returns an empty string on success, otherwise the first check that failed, or makeKnown's reason
// when there was nothing to test with.
std::string ownVerifierSelfTest() {
  Known k;
  if (std::string e = makeKnown(k); !e.empty()) return e;
  const std::string msg = "kiv self-test";
  if (!own(k.pk, msg, k.sig)) return "a valid signature refused";
  if (!own(k.pk, msg, k.sigCtx, "ctx")) return "a valid signature with a context refused";
  if (own(k.pk, msg + ".", k.sig)) return "another message accepted";
  // "cty" has the same length as the real context and differs only in its last byte; the second
  // call leaves the context out altogether.
  if (own(k.pk, msg, k.sigCtx, "cty") || own(k.pk, msg, k.sigCtx)) return "another context accepted";
  // An ML-DSA-65 signature is a 48-byte challenge, then the response, then the hints. Byte 0 is in
  // the first part, byte 748 in the second and the two near the end in the third, so a verifier
  // that ignores any one part is caught.
  for (size_t at : {size_t{0}, size_t{48 + 700}, k.sig.size() - 7, k.sig.size() - 1}) {
    std::vector<uint8_t> s = k.sig;
    // The XOR flips one bit, so the byte is sure to differ from the valid one.
    s[at] ^= 0x10;
    if (own(k.pk, msg, s)) return "a changed signature accepted (byte " + std::to_string(at) + ")";
  }
  std::vector<uint8_t> p = k.pk;
  // Byte 40 lies beyond the 32-byte seed that opens the public key.
  p[40] ^= 1;
  if (own(p, msg, k.sig)) return "a changed key accepted";
  return {};
}

// Relaxed order is enough: the value stands alone and announces no other data.
Verifier verifier() { return chosen().load(std::memory_order_relaxed); }

void setVerifier(Verifier v) { chosen().store(v, std::memory_order_relaxed); }

std::string verifierName() {
  if (verifier() == Verifier::openssl) return "openssl";
  return std::string("own (") + mldsa::kernelName(mldsa::defaultKernel()) + ")";
}

}  // namespace kiv::ledger_detail
