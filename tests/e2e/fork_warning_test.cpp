// Two real nodes whose chains forked below the finality checkpoint: the lighter one refuses
// the heavier branch and warns its operator, on standard error in console mode and as the
// error event in JSON mode, naming the last block both chains hold and the way back.
#include "core/json_read.hpp"
#include "ledger/ledger.hpp"
#include "net/http_client.hpp"
#include "node_env.hpp"
#include "support/signing.hpp"

namespace kiv::e2e {
namespace {

TEST(E2EForkWarning, HeavierChainBelowTheCheckpointIsToldToTheOperator) {
  const auto ours = test::makeChain(11);  // heights 0..10
  std::vector<Block> theirs(ours.begin(), ours.begin() + 4);
  test::extendChain(theirs, 10, 0, 2, "far");  // 4..13 on block 3: more work
  for (bool json : {false, true}) {
    NodeEnv heavy, light;
    test::writeChainFile(heavy.dataDir() + "/chain.jsonl", theirs);
    test::writeChainFile(light.dataDir() + "/chain.jsonl", ours);
    const std::string addr = "127.0.0.1:" + std::to_string(freePort());
    auto h = heavy.start(offline({"--seed-only", "--public", "--listen", addr, "--data-dir", heavy.dataDir()}));
    ASSERT_TRUE(h->waitForText(Stream::Out, "seed started", 20s)) << h->text(Stream::Err);
    const std::string bridge = "127.0.0.1:" + std::to_string(freePort());
    auto args = offline({"--seed-only", "--peers", addr, "--data-dir", light.dataDir(), "--bridge-api", bridge});
    if (json) args.push_back("--json");
    auto l = light.start(args);
    const std::string want = "refusing a heavier chain";
    if (!json) {
      ASSERT_TRUE(l->waitForText(Stream::Err, want, 30s)) << l->text(Stream::Err);
      std::string err = l->text(Stream::Err);
      EXPECT_NE(err.find("] [p2p] warning: " + want), std::string::npos) << err;
      EXPECT_NE(err.find("after block #3 (the last block both hold)"), std::string::npos) << err;
      EXPECT_NE(err.find("kiv-chain truncate --to 3"), std::string::npos) << err;
    } else {
      ASSERT_TRUE(l->waitForText(Stream::Out, want, 30s)) << l->text(Stream::Out);
      std::string out = l->text(Stream::Out);
      size_t at = out.rfind('\n', out.find(want));
      std::string line = out.substr(at == std::string::npos ? 0 : at + 1);
      line = line.substr(0, line.find('\n'));
      auto doc = json::parse(line);
      ASSERT_TRUE(doc) << line;
      std::string_view type, message;
      ASSERT_FALSE((*doc)["type"].get(type)) << line;
      ASSERT_FALSE((*doc)["message"].get(message)) << line;
      EXPECT_EQ(type, "error");
      EXPECT_NE(message.find("kiv-chain truncate --to 3"), std::string_view::npos) << line;
      EXPECT_EQ(l->text(Stream::Err).find(want), std::string::npos);  // the event alone
    }
    // The operator's figures count the branch once.
    HttpClient http;
    HttpRequest req;
    req.url = "http://" + bridge + "/metrics";
    auto m = http.send(Context(), req);
    ASSERT_EQ(m.status, 200) << m.body;
    EXPECT_NE(m.body.find("\nkiv_heavier_forks_refused_total 1\n"), std::string::npos) << m.body;
    l->signal(SIGTERM);
    EXPECT_EQ(l->wait(10s), 0);
    h->signal(SIGTERM);
    EXPECT_EQ(h->wait(10s), 0);
  }
}

}  // namespace
}  // namespace kiv::e2e
