#include <gtest/gtest.h>

#include <regex>

#include "driver/mining_events.hpp"
#include "support/tempdir.hpp"

namespace kiv::driver {
namespace {

class FakeNode : public NodeLink {
 public:
  std::vector<P2PTx> SnapshotMempool(int64_t) override { return {}; }
  int64_t PeerCount() override { return 3; }
  int64_t MempoolCount() override { return 4; }
};

struct Fixture {
  test::TempDir dir;
  std::unique_ptr<ChainStore> chain = openChainStore(dir.str(), "", 6, 0.0001).value();
  MiningState state;
  FakeNode node;
  std::vector<std::string> events;
  std::vector<std::string> lines;
  std::vector<std::string> errLines;
  DriverEvents make(bool json, bool noHub) {
    return DriverEvents(
        json, noHub, state, *chain, node, [this](const json::SortedObject& o) { events.push_back(o.encode()); },
        [this](std::string_view s) { lines.emplace_back(s); }, [this](std::string_view s) { errLines.emplace_back(s); });
  }
};

Block sampleBlock() {
  Block b;
  b.Height = 1;
  b.Hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  b.TxCount = 0;
  b.SubsidyDravo = 0.0001;
  b.TotalRewardDravo = 0.0001;
  b.DifficultyBits = 20;
  return b;
}

TEST(DriverEvents, ConsoleModeWritesOnlyTheSealedBlockLine) {
  Fixture f;
  auto ev = f.make(false, false);
  ev.fallbackStatus();
  ev.hubStatus(WorkJob{});
  ev.hubBlock(SubmitResp{});
  ev.sealedBlock(sampleBlock());
  EXPECT_TRUE(f.events.empty());
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      f.lines[0], std::regex(R"(\[\d\d:\d\d:\d\d\] \[p2p-block\] #1 sealed \(0 txs\) \| hash=0123456789abcdef\.\.\. \| peers=3\n)")))
      << f.lines[0];
}

TEST(DriverEvents, QuietDropsTheSealedLineButNotTheEventOrTheWarnings) {
  for (bool json : {false, true}) {
    Fixture f;
    auto ev = f.make(json, true);
    ev.setQuiet(true);
    ev.sealedBlock(sampleBlock());
    ev.blockNotStored(2, Error("disk full"));
    EXPECT_TRUE(f.lines.empty()) << json;
    EXPECT_EQ(f.events.size(), json ? 2u : 0u);
    EXPECT_EQ(f.errLines.size(), json ? 0u : 1u);
  }
}

TEST(DriverEvents, JSONModeFillsEachEventFromItsSources) {
  Fixture f;
  auto ev = f.make(true, false);
  {
    std::lock_guard lk(f.state.tallyMu);
    f.state.earnedSession = 2.5;
    f.state.acceptedBlocks = 7;
    f.state.haveEarnings = true;
  }
  ev.fallbackStatus();
  WorkJob job;
  job.MempoolCount = 10;
  job.Difficulty = 5;
  job.DifficultyBits = 16;
  ev.hubStatus(job);
  SubmitResp resp;
  resp.BlockHeight = 9;
  resp.BlockHash = "h";
  resp.YourShareDravo = 1.5;
  resp.FeesDravo = 0.25;
  resp.NewBalance = 4;
  resp.AcceptedBlocks = 12;
  ev.hubBlock(resp);
  ev.sealedBlock(sampleBlock());
  auto noHub = f.make(true, true);
  noHub.sealedBlock(sampleBlock());
  EXPECT_TRUE(f.lines.empty());
  ASSERT_EQ(f.events.size(), 5u);
  EXPECT_EQ(f.events[0],
            R"({"chainHeight":-1,"message":"Autonomous P2P mode active","p2pMode":"autonomous","p2pPeers":3,)"
            R"("p2pTransport":"X25519MLKEM768","pqSigAlg":"ML-DSA-65","state":"mining","type":"status"})");
  EXPECT_EQ(f.events[1],
            R"({"baseSubsidyDravo":0,"chainHeight":-1,"chainVerified":false,"difficulty":5,"difficultyBits":16,)"
            R"("halvingPeriodYears":0,"mempoolCount":14,"message":"","minerFeeSharePct":0,"networkHealthPct":0,)"
            R"("p2pMode":"hybrid","p2pPeers":3,"p2pTransport":"X25519MLKEM768","pendingFeesDravo":0,)"
            R"("poolOriginDravo":0,"poolPaidDravo":0,"poolRemainingDravo":0,"pqSigAlg":"ML-DSA-65",)"
            R"("state":"mining","type":"status","weeklyBudgetDravo":0})");
  EXPECT_EQ(f.events[2],
            R"({"acceptedBlocks":12,"blockHash":"h","blockHeight":9,"chainHeight":-1,"chainVerified":false,)"
            R"("difficultyBits":0,"earnedSession":2.5,"feesEarnedDravo":0.25,"networkHealthPct":0,"newBalance":4,)"
            R"("p2pMode":"hybrid","p2pPeers":3,"p2pTransport":"X25519MLKEM768","poolOriginDravo":0,)"
            R"("poolPaidDravo":0,"poolRemainingDravo":0,"pqSigAlg":"ML-DSA-65","rewardDravo":1.5,)"
            R"("subsidyDravo":0,"txCount":0,"type":"block"})");
  const std::string sealed =
      R"({"acceptedBlocks":7,"blockHash":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
      R"("blockHeight":1,"chainHeight":-1,"chainVerified":false,"difficultyBits":20,"earnedSession":2.5,)"
      R"("feesEarnedDravo":0,"p2pMode":"MODE","p2pPeers":3,"p2pTransport":"X25519MLKEM768",)"
      R"("pqSigAlg":"ML-DSA-65","rewardDravo":0.0001,"subsidyDravo":0.0001,"txCount":0,"type":"block"})";
  EXPECT_EQ(f.events[3], std::regex_replace(sealed, std::regex("MODE"), "autonomous"));
  EXPECT_EQ(f.events[4], std::regex_replace(sealed, std::regex("MODE"), "p2p-only"));
}

TEST(DriverEvents, WaitingForGenesisAndBlockNotStoredInBothModes) {
  const std::string hash(64, 'a');
  const Error err("open /data/chain.jsonl: Read-only file system");
  Fixture f;
  auto console = f.make(false, true);
  console.waitingForGenesis(hash);
  console.blockNotStored(5, err);
  EXPECT_TRUE(f.events.empty());
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      f.lines[0], std::regex(R"(\[\d\d:\d\d:\d\d\] \[p2p\] empty chain: waiting for a peer to supply genesis block a{64}\n)")))
      << f.lines[0];
  ASSERT_EQ(f.errLines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      f.errLines[0],
      std::regex(R"(\[\d\d:\d\d:\d\d\] cannot store block #5: open /data/chain.jsonl: Read-only file system\n)")))
      << f.errLines[0];

  auto json = f.make(true, true);
  json.waitingForGenesis(hash);
  json.blockNotStored(5, err);
  EXPECT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.errLines.size(), 1u);
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[0], R"({"chainHeight":-1,"genesisHash":")" + hash +
                             R"(","message":"empty chain: waiting for a peer to supply genesis block )" + hash +
                             R"(","p2pPeers":3,"state":"waiting","type":"status"})");
  EXPECT_EQ(f.events[1],
            R"({"message":"cannot store block #5: open /data/chain.jsonl: Read-only file system","type":"error"})");
}

}  // namespace
}  // namespace kiv::driver
