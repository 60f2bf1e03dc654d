// A block larger than a standard peer frame (500 signed transfers, about 3.5 MB), end to
// end: kiv-hub holds it, a hybrid miner takes it from the hub, and two relays behind it in
// a line (miner - relay - far relay) get it over node links, the far one completing it
// from the transfers already in its mempool and those it asks for. Real processes on
// loopback; the block must end on all three chains, with no bans.
#include <gtest/gtest.h>
#include <signal.h>

#include "core/json_read.hpp"
#include "ledger/ledger.hpp"
#include "net/http_client.hpp"
#include "node_env.hpp"
#include "support/hub_process.hpp"
#include "support/signing.hpp"
#include "support/wait.hpp"

namespace kiv::e2e {
namespace {

struct View {
  int64_t height = -2, peers = -1, mempool = -1, bans = -1;
  std::string head;
};

View viewOf(HttpClient& http, const std::string& bridge) {
  HttpRequest rq;
  rq.url = "http://" + bridge + "/status";
  auto r = http.send(Context().withTimeout(3s), rq);
  View v;
  if (!r.err.ok() || r.status != 200) return v;
  auto doc = json::parse(r.body);
  if (!doc) return v;
  std::string_view head;
  if ((*doc)["height"].get(v.height) || (*doc)["headHash"].get(head) || (*doc)["peerCount"].get(v.peers) ||
      (*doc)["mempoolCount"].get(v.mempool) || (*doc)["banCount"].get(v.bans))
    return View{};
  v.head = std::string(head);
  return v;
}

TEST(E2ELargeBlock, AHubBlockOfFiveHundredTransfersReachesEveryNodeOverNodeLinks) {
  const auto chain = test::makeSignedChain(1, 500, 60, "e2e-large", 0.001);
  const Block& big = chain[1];
  ASSERT_GT(test::chainLine(big).size(), 3000000u);
  NodeEnv minerEnv, relayEnv, farEnv;
  const std::string hubFile = minerEnv.home() + "/hub.jsonl";
  test::writeChainFile(hubFile, chain);
  test::HubProcess hub({"--difficulty-bits", "40", "--data-file", hubFile});
  ASSERT_FALSE(hub.url().empty()) << hub.error();

  auto loop = [] { return "127.0.0.1:" + std::to_string(freePort()); };
  const std::string p2p[3] = {loop(), loop(), loop()};
  const std::string api[3] = {loop(), loop(), loop()};
  auto relayArgs = [&](int i, const std::string& peer, const NodeEnv& env) {
    return std::vector<std::string>{"--no-hub", "--seeds=", "--seed-only", "--public", "--listen", p2p[i],
                                    "--advertise", p2p[i], "--peers", peer, "--bridge-api", api[i],
                                    "--data-dir", env.dataDir()};
  };
  // The two relays first, joined, with a fifth of the block's transfers already pending.
  auto relay = relayEnv.start(relayArgs(1, p2p[2], relayEnv));
  auto far = farEnv.start(relayArgs(2, p2p[1], farEnv));
  HttpClient http;
  auto dump = [&] {
    return "--- relay\n" + relay->text(Stream::Err) + "--- far\n" + far->text(Stream::Err);
  };
  ASSERT_TRUE(test::waitUntil([&] { return viewOf(http, api[2]).peers == 1 && viewOf(http, api[1]).peers == 1; },
                              30s))
      << dump();
  for (size_t i = 0; i < big.P2PTxs.size(); i += 5) {
    HttpRequest rq;
    rq.method = "POST";
    rq.url = "http://" + api[2] + "/tx";
    rq.contentType = "application/json";
    rq.body = json::encode(big.P2PTxs[i]).value();
    auto r = http.send(Context().withTimeout(5s), rq);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  ASSERT_TRUE(test::waitUntil([&] { return viewOf(http, api[1]).mempool == 100; }, 30s)) << dump();

  // The miner, in hybrid mode, dials the relay and takes the block from its hub.
  auto miner = minerEnv.start({"--hub", hub.url(), "--seeds=", "--public", "--listen", p2p[0], "--advertise", p2p[0],
                               "--peers", p2p[1], "--bridge-api", api[0], "--data-dir", minerEnv.dataDir(),
                               "--address", test::testKey(3).prefixed(), "--threads", "1"});
  const bool everywhere = test::waitUntil(
      [&] {
        for (const auto& a : api)
          if (viewOf(http, a).head != big.Hash) return false;
        return true;
      },
      60s);
  ASSERT_TRUE(everywhere) << "--- miner\n" << miner->text(Stream::Err) << dump();
  // The head moves before the node's follower has taken the block's transfers out of the
  // mempool, so the pending transfers are awaited, not read at the instant the head arrived.
  for (const auto& a : api) {
    EXPECT_TRUE(test::waitUntil([&] { return viewOf(http, a).mempool == 0; }, 10s))
        << a << ": the pending transfers did not go with the block";
    View v = viewOf(http, a);
    EXPECT_EQ(v.height, 1) << a;
    EXPECT_EQ(v.bans, 0) << a;
    EXPECT_EQ(v.mempool, 0) << a;
  }
  for (auto* p : {miner.get(), relay.get(), far.get()}) {
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(15s), 0);
  }
}

}  // namespace
}  // namespace kiv::e2e
