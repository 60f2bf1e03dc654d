// The own ML-DSA-65 verifier against OpenSSL's on every kernel this CPU runs: the Wycheproof
// vectors, signatures of random keys, messages and contexts, and mutations of them (every
// byte of a signature and of a key, hints out of order, repeated or past their bounds, z at
// and past its bound). Accept and reject must agree everywhere.
#include <gtest/gtest.h>

#include <simdjson.h>

#include <random>
#include <thread>

#include "core/text.hpp"
#include "mldsa/mldsa.hpp"
#include "support/mldsa_oracle.hpp"
#include "support/tempdir.hpp"

namespace kiv::mldsa {
namespace {

namespace oracle = test::mldsa_oracle;
using oracle::Bytes;

// Every kernel this CPU runs; a line for each it lacks (the AVX-512 cases then do not run).
const std::vector<const Kernel*>& kernels() {
  static const std::vector<const Kernel*> out = [] {
    std::vector<const Kernel*> ks;
    for (const char* n : {"scalar", "avx2", "avx512"}) {
      if (const Kernel* k = kernelFor(n)) {
        ks.push_back(k);
      } else {
        std::printf("ML-DSA kernel %s: this CPU lacks it, skipped\n", n);
      }
    }
    return ks;
  }();
  return out;
}

struct Case {
  const Bytes& pk;
  std::string_view msg;
  const Bytes& sig;
  std::string_view ctx;
};

// OpenSSL's verdict, after checking that every kernel, with and without the key cache,
// gives the same.
bool agreed(const Case& c, const std::string& what) {
  const auto* m = reinterpret_cast<const uint8_t*>(c.msg.data());
  const bool want = oracle::verify(c.pk.data(), c.pk.size(), m, c.msg.size(), c.sig.data(), c.sig.size(), c.ctx);
  for (const Kernel* k : kernels())
    for (bool cached : {true, false}) {
      const bool got =
          verifyWith({k, cached}, c.pk.data(), c.pk.size(), m, c.msg.size(), c.sig.data(), c.sig.size(), c.ctx);
      EXPECT_EQ(got, want) << what << " on " << kernelName(*k) << (cached ? " (cached key)" : "");
    }
  return want;
}

std::string randomText(std::mt19937_64& rng, size_t maxLen) {
  std::string s(rng() % (maxLen + 1), '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

TEST(MldsaVerify, WycheproofVectorsAsOpenSslAndAsExpected) {
  std::string text = test::readFile(std::string(KIV_VECTORS_DIR) + "/wycheproof_mldsa_65_verify_test.json");
  ASSERT_FALSE(text.empty());
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_FALSE(parser.parse(text).get(doc));
  int checked = 0;
  for (auto group : doc["testGroups"].get_array()) {
    auto pk = hexDecode(std::string_view(group["publicKey"])).value();
    for (auto t : group["tests"].get_array()) {
      auto msg = hexDecode(std::string_view(t["msg"])).value();
      auto sig = hexDecode(std::string_view(t["sig"])).value();
      std::string_view ctxHex;
      Bytes ctx;
      if (!t["ctx"].get(ctxHex)) ctx = hexDecode(ctxHex).value();
      const std::string m(msg.begin(), msg.end()), cx(ctx.begin(), ctx.end());
      const std::string what = "tcId " + std::to_string(int64_t(t["tcId"])) + ": " +
                               std::string(std::string_view(t["comment"]));
      EXPECT_EQ(agreed({pk, m, sig, cx}, what), std::string_view(t["result"]) == "valid") << what;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 210);
}

TEST(MldsaVerify, RandomKeysMessagesAndContexts) {
  std::mt19937_64 rng(31);
  for (int i = 0; i < 12; ++i) {
    auto kp = oracle::randomKey(rng);
    const std::string msg = randomText(rng, 300);
    const std::string ctx = i % 3 == 0 ? std::string() : randomText(rng, 255);
    const Bytes sig = oracle::sign(kp, msg, ctx);
    EXPECT_TRUE(agreed({kp.pk, msg, sig, ctx}, "valid signature " + std::to_string(i)));
    EXPECT_FALSE(agreed({kp.pk, msg + "x", sig, ctx}, "longer message"));
    EXPECT_FALSE(agreed({kp.pk, msg, sig, ctx + "x"}, "other context"));
    if (!ctx.empty()) {
      EXPECT_FALSE(agreed({kp.pk, msg, sig, {}}, "context left out"));
    }
  }
  // Contexts over 255 bytes are refused before anything else; OpenSSL cannot even sign them.
  auto kp = oracle::randomKey(rng);
  const Bytes sig = oracle::sign(kp, "m");
  EXPECT_FALSE(agreed({kp.pk, "m", sig, std::string(256, 'c')}, "context of 256 bytes"));
  // Wrong lengths of key and signature.
  Bytes shortSig(sig.begin(), sig.end() - 1), longSig = sig, longPk = kp.pk;
  longSig.push_back(0);
  longPk.push_back(0);
  EXPECT_FALSE(agreed({kp.pk, "m", shortSig, {}}, "short signature"));
  EXPECT_FALSE(agreed({kp.pk, "m", longSig, {}}, "long signature"));
  EXPECT_FALSE(agreed({longPk, "m", sig, {}}, "long key"));
}

TEST(MldsaVerify, EveryByteOfSignatureAndKeyFlipped) {
  std::mt19937_64 rng(32);
  for (int key = 0; key < 2; ++key) {
    auto kp = oracle::randomKey(rng);
    const std::string msg = randomText(rng, 80);
    const Bytes sig = oracle::sign(kp, msg);
    ASSERT_TRUE(agreed({kp.pk, msg, sig, {}}, "unchanged"));
    for (size_t i = 0; i < sig.size(); ++i) {
      Bytes s = sig;
      s[i] ^= static_cast<uint8_t>(1 + rng() % 255);
      agreed({kp.pk, msg, s, {}}, "signature byte " + std::to_string(i));
    }
    if (key == 0)
      for (size_t i = 0; i < kp.pk.size(); ++i) {
        Bytes p = kp.pk;
        p[i] ^= static_cast<uint8_t>(1 + rng() % 255);
        agreed({p, msg, sig, {}}, "key byte " + std::to_string(i));
      }
  }
}

TEST(MldsaVerify, HintsAndZCoefficientsAtAndPastTheirBounds) {
  std::mt19937_64 rng(33);
  int accepted = 0;
  for (int key = 0; key < 3; ++key) {
    auto kp = oracle::randomKey(rng);
    const std::string msg = randomText(rng, 50);
    const Bytes sig = oracle::sign(kp, msg);
    for (int kind = 0; kind < oracle::kHintMutations; ++kind)
      for (int n = 0; n < 12; ++n) {
        Bytes s = sig;
        oracle::mutateHints(s, kind, rng);
        accepted += agreed({kp.pk, msg, s, {}}, "hint mutation " + std::to_string(kind));
      }
    for (int32_t z : oracle::kZEdges)
      for (int n = 0; n < 4; ++n) {
        Bytes s = sig;
        oracle::setZ(s, static_cast<int>(rng() % 1280), z);
        accepted += agreed({kp.pk, msg, s, {}}, "z = " + std::to_string(z));
      }
    // The largest z that is still inside the bound keeps a valid signature's verdict only
    // where it was already there.
    for (int i = 0; i < 1280; i += 97) {
      Bytes s = sig;
      oracle::setZ(s, i, static_cast<int32_t>((1 << 19) - oracle::zStored(sig, i)));
      EXPECT_TRUE(agreed({kp.pk, msg, s, {}}, "z rewritten unchanged"));
    }
  }
  // A swap of two equal positions at a row's edge changes nothing; most mutations are refused.
  EXPECT_LT(accepted, 10);
}

TEST(MldsaVerify, KeyCacheStaysWithinItsBoundAndIsSharedByThreads) {
  std::mt19937_64 rng(34);
  std::vector<oracle::KeyPair> keys;
  std::vector<Bytes> sigs;
  for (int i = 0; i < 5; ++i) {
    keys.push_back(oracle::randomKey(rng));
    sigs.push_back(oracle::sign(keys.back(), "cached " + std::to_string(i)));
  }
  const size_t before = cacheCapacity();
  clearCache();
  setCacheCapacity(3);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < 40; ++r) {
        const int i = (r + t) % 5;
        const std::string m = "cached " + std::to_string(i);
        const auto* mp = reinterpret_cast<const uint8_t*>(m.data());
        if (!verify(keys[i].pk.data(), keys[i].pk.size(), mp, m.size(), sigs[i].data(), sigs[i].size())) ++wrong;
        // Another key's signature never passes, whichever key's precomputation is cached.
        const Bytes& other = sigs[(i + 1) % 5];
        if (verify(keys[i].pk.data(), keys[i].pk.size(), mp, m.size(), other.data(), other.size())) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cachedKeys(), 3u);
  EXPECT_GT(cachedKeys(), 0u);
  setCacheCapacity(0);
  EXPECT_EQ(cachedKeys(), 0u);
  setCacheCapacity(before);
}

}  // namespace
}  // namespace kiv::mldsa
