// The transfer check gives the same verdicts with the own ML-DSA-65 verifier and with
// OpenSSL's, and the own one passes its self-test here.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "ledger/ledger_internal.hpp"
#include "support/signing.hpp"

namespace kiv {
namespace {

using ledger_detail::Verifier;

struct RestoreVerifier {
  Verifier was = ledger_detail::verifier();
  ~RestoreVerifier() { ledger_detail::setVerifier(was); }
};

TEST(Verifier, OwnIsTheDefaultAndPassesItsSelfTest) {
  EXPECT_EQ(ledger_detail::ownVerifierSelfTest(), "");
  if (std::getenv("KIV_VERIFY") == nullptr) {
    EXPECT_EQ(ledger_detail::verifier(), Verifier::own);
    EXPECT_EQ(ledger_detail::verifierName().rfind("own (", 0), 0u) << ledger_detail::verifierName();
  }
}

TEST(Verifier, TransfersGetTheSameVerdictFromBoth) {
  RestoreVerifier restore;
  const auto& a = test::testKey(1);
  const auto& b = test::testKey(2);
  std::vector<P2PTx> txs;
  for (int i = 0; i < 4; ++i) txs.push_back(test::makeSignedTx(a, b.address, std::to_string(i + 1), 0.01, 1000 + i, "n000" + std::to_string(i)));
  // A signature by another key, a changed amount, a changed signature byte, a short signature.
  P2PTx other = txs[0];
  other.SignatureBase64 = test::makeSignedTx(b, a.address, "1", 0.01, 1000, "n0000").SignatureBase64;
  P2PTx amount = txs[1];
  amount.Amount = "99";
  P2PTx flipped = txs[2];
  auto sig = base64Decode(flipped.SignatureBase64).value();
  sig[1000] ^= 4;
  flipped.SignatureBase64 = base64Encode(sig);
  P2PTx shortSig = txs[3];
  sig.pop_back();
  shortSig.SignatureBase64 = base64Encode(sig);
  for (auto* t : {&other, &amount, &flipped, &shortSig}) t->TxID.clear();
  txs.insert(txs.end(), {other, amount, flipped, shortSig});
  for (size_t i = 0; i < txs.size(); ++i) {
    std::string verdict[2];
    for (Verifier v : {Verifier::own, Verifier::openssl}) {
      ledger_detail::setVerifier(v);
      P2PTx t = txs[i];
      auto st = VerifyLocal(t, 0.001);
      verdict[v == Verifier::own ? 0 : 1] = st.ok() ? "ok" : st.error().message();
    }
    EXPECT_EQ(verdict[0], verdict[1]) << "transfer " << i;
    EXPECT_EQ(verdict[0] == "ok", i < 4) << "transfer " << i << ": " << verdict[0];
  }
}

}  // namespace
}  // namespace kiv
