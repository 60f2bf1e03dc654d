// The sponges against OpenSSL's SHA3-256 and SHAKE, on one state and side by side on every
// kernel this CPU runs, across block edges and in pieces.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "keccak/keccak.hpp"

namespace kiv::keccak {
namespace {

// The reference answer. SHA3-256 has a fixed digest size and its final call takes no length, so
// outLen must be 32 there; the SHAKE functions give as many bytes as asked.
std::vector<uint8_t> openssl(const char* alg, const std::vector<uint8_t>& in, size_t outLen) {
  std::vector<uint8_t> out(outLen);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_MD* md = EVP_MD_fetch(nullptr, alg, nullptr);
  EXPECT_EQ(EVP_DigestInit_ex(c, md, nullptr), 1);
  EVP_DigestUpdate(c, in.data(), in.size());
  if (std::string(alg) == "SHA3-256") {
    EVP_DigestFinal_ex(c, out.data(), nullptr);
  } else {
    EVP_DigestFinalXOF(c, out.data(), outLen);
  }
  EVP_MD_free(md);
  EVP_MD_CTX_free(c);
  return out;
}

// Takes the low byte of each draw. The tests seed the generator with constants, so a failure
// repeats with the same input.
std::vector<uint8_t> bytes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// One sponge setting: the OpenSSL name to compare with, the block size in bytes, the domain byte
// and how much output to take.
struct Kind {
  const char* alg;
  size_t rate;
  uint8_t domain;
  size_t outLen;
};
// The SHAKE lengths run past several blocks and stop inside one: 3 * 168 + 5 = 509 and 2 * 136 +
// 64 = 336 bytes.
const Kind kKinds[] = {{"SHA3-256", kSha3_256Rate, kSha3Domain, 32},
                       {"SHAKE128", kShake128Rate, kShakeDomain, 3 * kShake128Rate + 5},
                       {"SHAKE256", kShake256Rate, kShakeDomain, 2 * kShake256Rate + 64}};
// Lengths around the block edges of both rates.
const size_t kLens[] = {0, 1, 7, 8, 135, 136, 137, 167, 168, 169, 272, 335, 336, 1952, 2000};

TEST(Sponge, OneStateMatchesOpenSslWholeAndInPieces) {
  std::mt19937_64 rng(1);
  for (const Kind& k : kKinds)
    for (size_t len : kLens) {
      SCOPED_TRACE(std::string(k.alg) + " len " + std::to_string(len));
      auto in = bytes(rng, len);
      auto want = openssl(k.alg, in, k.outLen);
      Sponge whole(k.rate, k.domain);
      whole.absorb(in.data(), in.size());
      std::vector<uint8_t> got(k.outLen);
      whole.squeeze(got.data(), got.size());
      EXPECT_EQ(got, want);
      // Pieces of uneven size on both sides.
      Sponge parts(k.rate, k.domain);
      // The steps run 1, 4, 13, 40, 121, 50 and so on, so pieces start at 0, 1, 5, 18, 58, 179 and
      // cross word and block edges. The last piece is cut to what is left.
      for (size_t off = 0, step = 1; off < len; off += step, step = step * 3 % 157 + 1)
        parts.absorb(in.data() + off, std::min(step, len - off));
      std::vector<uint8_t> piecewise(k.outLen);
      // Output pieces of 5, 36, 82, 62 bytes and so on; together they must equal one long squeeze.
      for (size_t off = 0, step = 5; off < k.outLen; off += step, step = step * 7 % 171 + 1)
        parts.squeeze(piecewise.data() + off, std::min(step, k.outLen - off));
      EXPECT_EQ(piecewise, want);
    }
  uint8_t d[32];
  sha3_256("abc", 3, d);
  EXPECT_EQ(std::vector<uint8_t>(d, d + 32), openssl("SHA3-256", {'a', 'b', 'c'}, 32));
}

// Each lane has its own random input, so data leaking from one lane into another changes a digest.
TEST(Sponge, LanesMatchOneStateOnEveryKernel) {
  std::mt19937_64 rng(2);
  for (const char* name : {"scalar", "avx2", "avx512"}) {
    const Permuter* p = permuterFor(name);
    // A null kernel means that this CPU cannot run it; the others are still tested.
    if (p == nullptr) {
      std::printf("kernel %s: this CPU lacks it, skipped\n", name);
      continue;
    }
    for (const Kind& k : kKinds)
      for (unsigned n : {1u, 3u, 4u, 5u, 8u})
        for (size_t len : {size_t{0}, size_t{34}, k.rate - 1, k.rate, size_t{1952}}) {
          SCOPED_TRACE(std::string(name) + " " + k.alg + " lanes " + std::to_string(n) + " len " + std::to_string(len));
          std::vector<std::vector<uint8_t>> in, out(n, std::vector<uint8_t>(k.outLen));
          std::vector<const uint8_t*> ip;
          std::vector<uint8_t*> op;
          for (unsigned i = 0; i < n; ++i) in.push_back(bytes(rng, len));
          for (unsigned i = 0; i < n; ++i) ip.push_back(in[i].data()), op.push_back(out[i].data());
          // All lanes advance together, so they share one input length and one output length.
          LaneSponge s(k.rate, k.domain, n, p);
          // Absorbed in two pieces and squeezed in two, so that pieces end inside words and blocks.
          s.absorb(ip.data(), len / 3);
          // The sponge does not move the caller's pointers. With length 34 the pieces are 11 and
          // 23 bytes, split inside the second 8-byte word.
          for (auto& q : ip) q += len / 3;
          s.absorb(ip.data(), len - len / 3);
          // For a 32-byte digest this is 10 bytes, then 22.
          const size_t first = k.outLen / 3;
          s.squeeze(op.data(), first);
          for (auto& q : op) q += first;
          s.squeeze(op.data(), k.outLen - first);
          for (unsigned i = 0; i < n; ++i) EXPECT_EQ(out[i], openssl(k.alg, in[i], k.outLen)) << "lane " << i;
        }
  }
}

TEST(Sponge, OneShotLanes) {
  std::mt19937_64 rng(3);
  std::vector<std::vector<uint8_t>> in;
  for (int i = 0; i < 6; ++i) in.push_back(bytes(rng, 100));
  std::vector<const uint8_t*> ip;
  for (auto& v : in) ip.push_back(v.data());
  std::vector<std::vector<uint8_t>> a(6, std::vector<uint8_t>(32)), b(6, std::vector<uint8_t>(200)),
      c(6, std::vector<uint8_t>(200));
  std::vector<uint8_t*> ap, bp, cp;
  for (int i = 0; i < 6; ++i) ap.push_back(a[i].data()), bp.push_back(b[i].data()), cp.push_back(c[i].data());
  // No kernel is named here. The 200 bytes asked of the SHAKE calls exceed both block sizes, 168
  // and 136, so a second block has to be squeezed.
  sha3_256Lanes(ip.data(), 100, ap.data(), 6);
  shake128Lanes(ip.data(), 100, bp.data(), 200, 6);
  shake256Lanes(ip.data(), 100, cp.data(), 200, 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(a[i], openssl("SHA3-256", in[i], 32));
    EXPECT_EQ(b[i], openssl("SHAKE128", in[i], 200));
    EXPECT_EQ(c[i], openssl("SHAKE256", in[i], 200));
  }
}

}  // namespace
}  // namespace kiv::keccak
