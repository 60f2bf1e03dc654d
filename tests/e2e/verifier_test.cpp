// The real kiv-node under each ML-DSA-65 verifier: the own one, OpenSSL's
// (KIV_VERIFY=openssl), and OpenSSL's again after the own one, on a kernel that is wrong on
// purpose, failed its self-test. Each loads the same chain, stops at the same forged block,
// takes the same good transfer and block and refuses the same forged ones, answer for answer.
#include "core/record.hpp"
#include "ledger/ledger.hpp"
#include "node_env.hpp"
#include "support/raw_client.hpp"
#include "support/signing.hpp"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;

struct Setting {
  const char* name;
  std::map<std::string, std::optional<std::string>> env;
  bool fallsBack;
};

const Setting kSettings[] = {
    {"own", {{"KIV_VERIFY", std::nullopt}, {"KIV_MLDSA_KERNEL", std::nullopt}}, false},
    {"openssl", {{"KIV_VERIFY", "openssl"}, {"KIV_MLDSA_KERNEL", std::nullopt}}, false},
    {"faulty own", {{"KIV_VERIFY", std::nullopt}, {"KIV_MLDSA_KERNEL", "faulty-for-tests"}}, true},
};

const std::string kFallbackLine =
    "ML-DSA-65: the own verifier failed its self-test (a valid signature refused); verifying with OpenSSL\n";

P2PTx transfer(uint32_t key, int n) {
  return test::makeSignedTx(test::testKey(key), test::testKey(key + 1).prefixed(), std::to_string(n), 0.001,
                            1800000000 + n, "verifier-" + std::to_string(n));
}

// The transfer with another amount under its old signature, its id made afresh.
P2PTx forged(P2PTx tx) {
  tx.Amount = "999";
  tx.TxID = ComputeID(tx);
  return tx;
}

std::string answer(const std::optional<test::RawResponse>& r) {
  return r ? std::to_string(r->status) + " " + r->body : "no answer";
}

std::optional<test::RawResponse> waitForBridge(unsigned short port) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto r = test::rawRequest(port, "GET", "/status");
    if ((r && r->status == 200) || std::chrono::steady_clock::now() > deadline) return r;
    std::this_thread::sleep_for(20ms);  // polling a port that is not listening yet
  }
}

TEST(E2EVerifier, EverySettingGivesTheSameChainAndAnswers) {
  const std::vector<Block> chain = test::makeChain(6, 2);  // heights 0..5, ten signed transfers
  // The same chain with a seventh block whose only transfer carries a forged signature.
  std::vector<Block> withForgery = chain;
  withForgery.push_back(test::makeBlock(&chain.back(), {forged(transfer(30, 1))}));
  const P2PTx good = transfer(40, 1), bad = forged(transfer(40, 2));
  const Block goodBlock = test::makeBlock(&chain.back(), {transfer(50, 1)});
  const Block badBlock = test::makeBlock(&chain.back(), {forged(transfer(50, 2))});

  for (const auto& s : kSettings) {
    SCOPED_TRACE(s.name);
    // The forged block stops the start with the store's error.
    {
      NodeEnv env;
      env.env = s.env;
      test::writeChainFile(fs::path(env.dataDir()) / "chain.jsonl", withForgery);
      auto r = env.run(offline({"--seed-only", "--data-dir", env.dataDir()}));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, (s.fallsBack ? kFallbackLine : "") +
                           "chain store error: local verification failed at height 6: block #6 tx[0] ML-DSA-65 "
                           "verification failed: invalid ML-DSA-65 signature\n");
    }
    NodeEnv env;
    env.env = s.env;
    test::writeChainFile(fs::path(env.dataDir()) / "chain.jsonl", chain);
    const auto port = static_cast<unsigned short>(freePort());
    auto p = env.start(offline(
        {"--seed-only", "--data-dir", env.dataDir(), "--bridge-api", "127.0.0.1:" + std::to_string(port)}));
    ASSERT_TRUE(p->waitForText(Stream::Out, "seed started", 20s)) << p->text(Stream::Err);
    EXPECT_NE(p->text(Stream::Out).find("| height=5\n"), std::string::npos) << p->text(Stream::Out);
    ASSERT_EQ(waitForBridge(port)->status, 200);

    EXPECT_EQ(answer(test::rawRequest(port, "POST", "/tx", json::encode(good).value())),
              "200 {\"ok\":true,\"txId\":\"" + good.TxID + "\"}\n");
    EXPECT_EQ(answer(test::rawRequest(port, "POST", "/tx", json::encode(bad).value())),
              "400 {\"error\":\"invalid ML-DSA-65 signature\",\"ok\":false}\n");
    EXPECT_EQ(answer(test::rawRequest(port, "POST", "/block", json::encode(badBlock).value())),
              "400 {\"error\":\"block #6 tx[0] ML-DSA-65 verification failed: invalid ML-DSA-65 "
              "signature\",\"ok\":false}\n");
    auto taken = test::rawRequest(port, "POST", "/block", json::encode(goodBlock).value());
    EXPECT_EQ(taken ? taken->status : 0, 200) << answer(taken);
    auto tip = test::rawRequest(port, "GET", "/block/6");
    ASSERT_TRUE(tip.has_value());
    EXPECT_NE(tip->body.find("\"hash\":\"" + goodBlock.Hash + "\""), std::string::npos) << tip->body;
    auto waiting = test::rawRequest(port, "GET", "/tx/" + good.TxID);
    ASSERT_TRUE(waiting.has_value());
    EXPECT_NE(waiting->body.find("\"state\":\"mempool\""), std::string::npos) << waiting->body;
    EXPECT_EQ(answer(test::rawRequest(port, "GET", "/tx/" + bad.TxID)).substr(0, 4), "404 ");

    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(20s), 0);
    // The fall-back is said once, and only where the self-test failed.
    const std::string err = p->text(Stream::Err);
    if (s.fallsBack) {
      EXPECT_EQ(err.find(kFallbackLine), err.rfind(kFallbackLine)) << err;
      EXPECT_NE(err.find(kFallbackLine), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("self-test"), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace kiv::e2e
