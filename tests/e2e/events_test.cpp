// Every event and console line that a real run of kiv-node can produce cheaply, from
// real runs: the mining events against a refusing hub, kiv-hub and no hub at all, the
// sealed-block line, and the p2p log line of a ban.
#include <regex>

#include "core/json_read.hpp"
#include "core/record.hpp"
#include "ledger/ledger.hpp"
#include "node_env.hpp"
#include "support/signing.hpp"
#include "support/hub_process.hpp"
#include "support/p2p_peer.hpp"

namespace kiv::e2e {
namespace {

const std::string kAddr = test::testKey(1).prefixed();

void writeGenesis(const NodeEnv& env) {
  test::writeFile(env.dataDir() + "/chain.jsonl", json::encode(builtinGenesisBlock()).value() + "\n");
}

// The keys of a one-object line, in the order written.
std::vector<std::string> keysOf(const std::string& line) {
  std::vector<std::string> keys;
  auto doc = json::parse(line);
  if (!doc) return keys;
  simdjson::dom::object obj;
  if (doc->get_object().get(obj)) return keys;
  for (auto kv : obj) keys.emplace_back(kv.key);
  return keys;
}

std::string field(const std::string& line, const std::string& key) {
  auto doc = json::parse(line);
  if (!doc) return "";
  simdjson::dom::element e;
  if ((*doc)[key].get(e)) return "";
  return simdjson::to_string(e);
}

// Reads event lines until one with the given "type" (and, when given, a key/value).
std::optional<std::string> nextEvent(Process& p, const std::string& type, std::vector<std::string>* seen = nullptr,
                                     Process::ms timeout = 30000ms) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    auto line = p.readLine(Stream::Out, std::chrono::duration_cast<Process::ms>(end - std::chrono::steady_clock::now()));
    if (!line) return std::nullopt;
    if (seen) seen->push_back(*line);
    if (field(*line, "type") == "\"" + type + "\"") return line;
  }
  return std::nullopt;
}

TEST(E2EEvents, FallbackStatusFromAHubThatRefuses) {
  NodeEnv env;
  int closed = freePort();
  auto p = env.start({"--json", "--seeds=", "--hub", "http://127.0.0.1:" + std::to_string(closed), "--address", kAddr,
                      "--threads", "1", "--data-dir", env.dataDir()});
  std::vector<std::string> seen;
  auto fb = nextEvent(*p, "status", &seen, 20s);
  ASSERT_TRUE(fb.has_value());
  EXPECT_EQ(*fb,
            R"({"chainHeight":-1,"message":"Autonomous P2P mode active","p2pMode":"autonomous","p2pPeers":0,)"
            R"("p2pTransport":"X25519MLKEM768","pqSigAlg":"ML-DSA-65","reason":"refused","state":"mining","type":"status"})");
  EXPECT_EQ(field(seen.front(), "p2pMode"), "\"hybrid\"");  // the ready event
  // The ticker now names the mode autonomous; no second fallback event comes.
  auto hr = nextEvent(*p, "hashrate", &seen, 10s);
  ASSERT_TRUE(hr.has_value());
  EXPECT_EQ(field(*hr, "p2pMode"), "\"autonomous\"");
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);
  p->waitForEnd(Stream::Out, 2s);
  std::string all = p->text(Stream::Out);
  size_t n = 0;
  for (size_t at = all.find("Autonomous P2P mode active"); at != std::string::npos;
       at = all.find("Autonomous P2P mode active", at + 1))
    ++n;
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(p->text(Stream::Err), "");
}

TEST(E2EEvents, HubStatusHubBlockAndHybridHashrateWithKivHub) {
  test::HubProcess hub({"--difficulty-bits", "10"});
  ASSERT_FALSE(hub.url().empty()) << hub.error();
  NodeEnv env;
  auto p = env.start({"--json", "--seeds=", "--hub", hub.url(), "--address", kAddr, "--worker", "w1", "--threads",
                      "1", "--data-dir", env.dataDir()});
  std::vector<std::string> seen;
  auto status = nextEvent(*p, "status", &seen);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(keysOf(*status),
            (std::vector<std::string>{"baseSubsidyDravo", "chainHeight", "chainVerified", "difficulty", "difficultyBits",
                                      "halvingPeriodYears", "mempoolCount", "message", "minerFeeSharePct",
                                      "networkHealthPct", "p2pMode", "p2pPeers", "p2pTransport", "pendingFeesDravo",
                                      "poolOriginDravo", "poolPaidDravo", "poolRemainingDravo", "pqSigAlg", "state",
                                      "type", "weeklyBudgetDravo"}));
  EXPECT_EQ(field(*status, "message"), "\"\"");
  EXPECT_EQ(field(*status, "p2pMode"), "\"hybrid\"");
  EXPECT_EQ(field(*status, "difficultyBits"), "10");
  EXPECT_EQ(field(*status, "chainHeight"), "0");  // the start-up sync fetched the hub's genesis block
  EXPECT_EQ(field(*status, "chainVerified"), "true");

  auto block = nextEvent(*p, "block", &seen);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(keysOf(*block),
            (std::vector<std::string>{"acceptedBlocks", "blockHash", "blockHeight", "chainHeight", "chainVerified",
                                      "difficultyBits", "earnedSession", "feesEarnedDravo", "networkHealthPct",
                                      "newBalance", "p2pMode", "p2pPeers", "p2pTransport", "poolOriginDravo",
                                      "poolPaidDravo", "poolRemainingDravo", "pqSigAlg", "rewardDravo", "subsidyDravo",
                                      "txCount", "type"}));
  EXPECT_EQ(field(*block, "blockHeight"), "1");
  EXPECT_EQ(field(*block, "chainHeight"), "1");  // appended locally
  EXPECT_EQ(field(*block, "p2pMode"), "\"hybrid\"");
  EXPECT_EQ(field(*block, "earnedSession"), field(*block, "rewardDravo"));  // the first earning of the session

  auto hr = nextEvent(*p, "hashrate", &seen);
  ASSERT_TRUE(hr.has_value());
  EXPECT_EQ(field(*hr, "p2pMode"), "\"hybrid\"");
  EXPECT_EQ(field(*hr, "haveEarnings"), "true");
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(10s), 0);
  for (const auto& l : seen) EXPECT_TRUE(l.front() == '{' && l.back() == '}') << l;
}

TEST(E2EEvents, SealedBlockEventAndHashrateWithoutHub) {
  NodeEnv env;
  writeGenesis(env);
  auto p = env.start(offline({"--json", "--address", kAddr, "--threads", "1", "--mine-diff-bits", "1", "--data-dir",
                              env.dataDir()}));
  auto block = nextEvent(*p, "block");
  ASSERT_TRUE(block.has_value());
  std::smatch m;
  EXPECT_TRUE(std::regex_match(
      *block, m,
      std::regex(R"(\{"acceptedBlocks":1,"blockHash":"[0-9a-f]{64}","blockHeight":1,"chainHeight":1,)"
                 R"("chainVerified":true,"difficultyBits":1,"earnedSession":0\.0001,"feesEarnedDravo":0,)"
                 R"("p2pMode":"p2p-only","p2pPeers":0,"p2pTransport":"X25519MLKEM768","pqSigAlg":"ML-DSA-65",)"
                 R"("rewardDravo":0\.0001,"subsidyDravo":0\.0001,"txCount":0,"type":"block"\})")))
      << *block;
  auto hr = nextEvent(*p, "hashrate");
  ASSERT_TRUE(hr.has_value());
  EXPECT_EQ(field(*hr, "p2pMode"), "\"p2p-only\"");
  EXPECT_EQ(field(*hr, "haveEarnings"), "true");
  EXPECT_NE(field(*hr, "hps"), "0");
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);
}

TEST(E2EEvents, SealedBlockConsoleLine) {
  NodeEnv env;
  writeGenesis(env);
  auto p = env.start(offline({"--address", kAddr, "--threads", "1", "--mine-diff-bits", "1", "--data-dir",
                              env.dataDir()}));
  auto banner = p->readLine(Stream::Out, 10s);
  ASSERT_TRUE(banner.has_value());
  auto line = p->readLine(Stream::Out, 30s);
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(std::regex_match(
      *line, std::regex(R"(\[\d\d:\d\d:\d\d\] \[p2p-block\] #1 sealed \(0 txs\) \| hash=[0-9a-f]{16}\.\.\. \| peers=0)")))
      << *line;
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);
  // The hash in the line is the head of the stored chain at height 1.
  auto store = openChainStore(env.dataDir(), "", 6, 0.0001);
  ASSERT_TRUE(store.ok());
  auto blocks = store.value()->getBlocks(1, 1);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_NE(line->find("hash=" + blocks[0].Hash.substr(0, 16) + "..."), std::string::npos);
}

TEST(E2EEvents, BanReachesTheConsoleAsAP2PLogLine) {
  for (bool json : {false, true}) {
    NodeEnv env;
    int port = freePort();
    auto args = offline({"--seed-only", "--public", "--listen", "127.0.0.1:" + std::to_string(port), "--data-dir",
                         env.dataDir()});
    if (json) args.push_back("--json");
    auto p = env.start(args);
    if (!json) ASSERT_TRUE(p->readLine(Stream::Out, 10s).has_value());  // the banner
    std::unique_ptr<test::P2PTestConn> c;
    std::string id = test::testPeerID();
    for (int i = 0; i < 500 && !c; ++i) {
      c = test::P2PTestConn::join("127.0.0.1:" + std::to_string(port), test::testHello(id, defaultGenesisHash()));
      if (!c) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(c, nullptr);
    std::string remote = c->localAddr();
    P2PFrame flood;
    flood.Type = "pex_resp";
    for (int i = 0; i < 65; ++i) flood.Peers.push_back("10.9.0." + std::to_string(i) + ":1");
    ASSERT_TRUE(c->send(flood));
    EXPECT_TRUE(c->waitClosed());
    if (!json) {
      auto line = p->readLine(Stream::Out, 10s);
      ASSERT_TRUE(line.has_value()) << p->text(Stream::Out) << "|" << p->text(Stream::Err);
      EXPECT_TRUE(std::regex_match(*line, std::regex(R"(\[\d\d:\d\d:\d\d\] \[p2p\] )" +
                                                     std::regex_replace("BANNED peer " + id + " (" + remote +
                                                                            "): oversized pex_resp",
                                                                        std::regex(R"([().])"), R"(\$&)"))))
          << *line;
    }
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(10s), 0);
    p->waitForEnd(Stream::Out, 2s);
    if (json) EXPECT_EQ(p->text(Stream::Out), "");
  }
}

// Ctrl-C ends the process promptly in the middle of a search, hybrid or autonomous.
TEST(E2EEvents, SignalDuringASearchStopsPromptly) {
  test::HubProcess hub({"--difficulty-bits", "60"});
  ASSERT_FALSE(hub.url().empty()) << hub.error();
  NodeEnv hybridEnv, autoEnv;
  writeGenesis(autoEnv);
  auto hybrid = hybridEnv.start({"--json", "--seeds=", "--hub", hub.url(), "--address", kAddr, "--threads", "1",
                                 "--data-dir", hybridEnv.dataDir()});
  auto autonomous = autoEnv.start(offline({"--json", "--address", kAddr, "--threads", "1", "--mine-diff-bits", "60",
                                           "--data-dir", autoEnv.dataDir()}));
  ASSERT_TRUE(nextEvent(*hybrid, "status").has_value());  // the search of the hub's job has begun
  ASSERT_TRUE(nextEvent(*autonomous, "hashrate").has_value());  // searching for a while now
  for (auto* p : {hybrid.get(), autonomous.get()}) {
    auto t0 = std::chrono::steady_clock::now();
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // far below the 45 s and 15 s search limits
  }
}

}  // namespace
}  // namespace kiv::e2e
