// The ML-DSA-65 verifier against the Wycheproof vectors: it accepts exactly the signatures
// that FIPS 204 accepts.
#include <gtest/gtest.h>

#include "core/json_read.hpp"
#include "core/text.hpp"
#include "ledger/ledger_internal.hpp"
#include "support/tempdir.hpp"

namespace kiv {
namespace {

TEST(Wycheproof, MLDSA65Verify) {
  std::string text = test::readFile(std::string(KIV_VECTORS_DIR) + "/wycheproof_mldsa_65_verify_test.json");
  ASSERT_FALSE(text.empty()) << "vectors not found under " << KIV_VECTORS_DIR;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_FALSE(parser.parse(text).get(doc));
  int checked = 0, withContext = 0;
  for (auto group : doc["testGroups"].get_array()) {
    std::string pkHex{std::string_view(group["publicKey"])};
    auto pk = hexDecode(pkHex).value();
    // The system's key rule: 1952 bytes, or 1953 to 1984 with the leading bytes dropped.
    auto parsed = ParseMLDSA65PublicKey(base64Encode(pk));
    EXPECT_EQ(parsed.ok(), pk.size() >= 1952 && pk.size() <= 1984) << pkHex.substr(0, 16);
    for (auto t : group["tests"].get_array()) {
      int64_t id = int64_t(t["tcId"]);
      auto msg = hexDecode(std::string_view(t["msg"])).value();
      auto sig = hexDecode(std::string_view(t["sig"])).value();
      bool wantValid = std::string_view(t["result"]) == "valid";
      std::string_view ctxHex;
      bool hasCtx = !t["ctx"].get(ctxHex);
      std::string message(msg.begin(), msg.end());
      bool got = false;
      if (hasCtx && !ctxHex.empty()) {
        // Non-empty context strings never occur in the ledger; the inner verifier takes them.
        auto ctx = hexDecode(ctxHex).value();
        if (parsed.ok())
          got = ledger_detail::verifyMLDSA65Raw(*parsed->key, message, sig.data(), sig.size(),
                                                std::string_view(reinterpret_cast<const char*>(ctx.data()), ctx.size()));
        ++withContext;
      } else {
        got = parsed.ok() && VerifyMLDSA65(*parsed, message, base64Encode(sig));
      }
      EXPECT_EQ(got, wantValid) << "tcId " << id << ": " << std::string_view(t["comment"]);
      ++checked;
    }
  }
  EXPECT_EQ(checked, 210);
  EXPECT_GT(withContext, 0);
}

}  // namespace
}  // namespace kiv
