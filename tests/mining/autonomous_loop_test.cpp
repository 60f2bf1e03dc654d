// Autonomous turns of the mining loop: blocks of its own from the mempool, sealed,
// appended, relayed and counted; the block watcher; --no-hub.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "core/clock.hpp"
#include "loop_fixture.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::HttpScript;
using test::LoopHarness;
using test::waitUntil;

std::vector<P2PTx> signedTransfers(int n) {
  std::vector<P2PTx> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(test::makeSignedTx(test::testKey(10 + i % 5), test::testKey(20).prefixed(), "1.5",
                                     0.001 * (i + 1), 1700000000 + i, "nonce-" + std::to_string(i)));
  }
  return out;
}

// Stops the loop after its first sealed block, so that the block can be examined alone.
void stopAfterFirstSeal(LoopHarness& h) {
  h.events.onSealed = [&h](const Block&) { h.run.cancel(); };
}

TEST(AutonomousLoop, NoHubNeverAsksAHubAndWaitsForAChain) {
  HttpScript hub([](const test::ScriptedRequest&) { return test::reply(200, "{}"); });
  LoopHarness h(/*withGenesis=*/false);
  h.cfg.noHub = true;
  h.cfg.hubURL = hub.url();  // configured, but --no-hub wins
  h.cfg.mineDiffBits = 3;
  h.start();
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(h.node.snapshots, 0);  // nothing to build on yet
  // Another genesis than the built-in one: said once, over every turn that waits.
  EXPECT_EQ(h.events.with([&] { return h.events.waiting; }), std::vector<std::string>{""});
  ASSERT_TRUE(h.store->appendVerified(builtinGenesisBlock()).ok());
  ASSERT_TRUE(waitUntil([&] { return h.events.sealedCount() >= 3; }));
  EXPECT_TRUE(h.stop());
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_EQ(h.state.fallback.load(), 1);
  EXPECT_EQ(h.events.sealed[0].Height, 1);
  EXPECT_EQ(h.events.sealed[0].PrevHash, builtinGenesisBlock().Hash);
  EXPECT_EQ(h.events.sealed[1].PrevHash, h.events.sealed[0].Hash);
}

TEST(AutonomousLoop, AnEmptyChainOnTheBuiltInGenesisStartsWithTheBuiltInBlock) {
  LoopHarness h(/*withGenesis=*/false, kDefaultGenesisHash);
  h.cfg.noHub = true;
  h.cfg.genesisHash = kDefaultGenesisHash;
  h.cfg.mineDiffBits = 3;
  stopAfterFirstSeal(h);
  h.start();
  ASSERT_TRUE(waitUntil([&] { return h.events.sealedCount() >= 1; }));
  EXPECT_TRUE(h.stop());
  auto chain = h.store->getBlocks(0, 10);
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain[0].Hash, kDefaultGenesisHash);
  EXPECT_EQ(h.events.sealed[0].Height, 1);
  EXPECT_EQ(h.events.sealed[0].PrevHash, kDefaultGenesisHash);
  EXPECT_TRUE(h.events.waiting.empty());
  EXPECT_TRUE(h.events.notStored.empty());
}

TEST(AutonomousLoop, AStoreThatRefusesEveryAppendIsReportedOnceAndNothingIsCounted) {
  LoopHarness h;
  // The chain file turned into a directory: every append fails the same way.
  std::filesystem::remove(h.store->path());
  std::filesystem::create_directory(h.store->path());
  h.cfg.noHub = true;
  h.cfg.mineDiffBits = 1;
  h.start();
  ASSERT_TRUE(waitUntil([&] { return h.state.blocksFound.load() >= 4; }));
  EXPECT_TRUE(h.stop());
  ASSERT_EQ(h.events.notStored.size(), 1u);
  EXPECT_EQ(h.events.notStored[0].first, 1);
  EXPECT_NE(h.events.notStored[0].second.find(h.store->path()), std::string::npos) << h.events.notStored[0].second;
  EXPECT_EQ(h.events.sealedCount(), 0u);
  EXPECT_EQ(h.state.blocksAccepted.load(), 0);
  EXPECT_EQ(h.node.broadcastCount(), 0u);
  EXPECT_EQ(h.state.readTallies().acceptedBlocks, 0);
}

TEST(AutonomousLoop, TakesAHundredOfAHundredFiftyTransfers) {
  LoopHarness h;
  h.cfg.noHub = true;
  h.cfg.mineDiffBits = 2;
  auto txs = signedTransfers(150);
  h.node.mempool = txs;
  stopAfterFirstSeal(h);
  h.start();
  ASSERT_TRUE(waitUntil([&] { return h.events.sealedCount() >= 1; }));
  EXPECT_TRUE(h.stop());

  const Block b = h.events.sealed[0];
  std::vector<std::string> ids;
  double fees = 0;
  for (int i = 0; i < 100; ++i) {
    ids.push_back(txs[i].TxID);
    fees += txs[i].FeeDravo;
  }
  EXPECT_EQ(b.TxIds, ids);  // in snapshot order
  EXPECT_EQ(b.TxCount, 100);
  ASSERT_EQ(b.P2PTxs.size(), 100u);
  EXPECT_EQ(b.P2PTxs[99].SignatureBase64, txs[99].SignatureBase64);
  EXPECT_EQ(b.MerkleRoot, computeMerkleRoot(ids));
  EXPECT_DOUBLE_EQ(b.FeesDravo, fees);
  EXPECT_DOUBLE_EQ(b.TotalRewardDravo, 0.0001 + fees);
  EXPECT_EQ(b.Miner, h.cfg.address);
  EXPECT_EQ(b.Worker, "rig-7");

  EXPECT_EQ(h.node.MempoolCount(), 50);
  EXPECT_EQ(h.node.removed, ids);
  ASSERT_EQ(h.node.broadcastCount(), 1u);
  EXPECT_EQ(h.node.broadcastCopy()[0].Hash, b.Hash);
  EXPECT_EQ(h.store->headHash(), b.Hash);
  auto t = h.state.readTallies();
  EXPECT_TRUE(t.haveEarnings);
  EXPECT_DOUBLE_EQ(t.earnedSession, b.TotalRewardDravo);
  EXPECT_EQ(t.acceptedBlocks, 1);
  EXPECT_EQ(t.balanceDravo, 0);
}

TEST(AutonomousLoop, EmptyMempoolSealsAnEmptyBlockWorthTheSubsidy) {
  LoopHarness h;
  h.cfg.noHub = true;
  h.cfg.mineDiffBits = 3;
  stopAfterFirstSeal(h);
  h.start();
  ASSERT_TRUE(waitUntil([&] { return h.events.sealedCount() >= 1; }));
  EXPECT_TRUE(h.stop());
  const Block b = h.events.sealed[0];
  EXPECT_TRUE(b.TxIds.empty());
  EXPECT_EQ(b.TxCount, 0);
  EXPECT_TRUE(b.P2PTxs.empty());
  EXPECT_EQ(b.MerkleRoot, "83e125d5be723950292bb653f5675457541fe7da89b4e3a72afc3a43585647c9");
  EXPECT_EQ(b.SubsidyDravo, 0.0001);
  EXPECT_EQ(b.FeesDravo, 0);
  EXPECT_EQ(b.TotalRewardDravo, 0.0001);
  EXPECT_EQ(b.DifficultyBits, 3);
  EXPECT_EQ(b.TargetHex, difficultyBitsToTargetHex(3));
  EXPECT_TRUE(b.ContractID.empty());
  EXPECT_EQ(b.Hash, sha3HexStr(headerPrefix(1, builtinGenesisBlock().Hash, b.MerkleRoot, h.cfg.address) + b.Nonce));
  // RFC 3339 in UTC, nanoseconds without trailing zeros.
  EXPECT_TRUE(parseRfc3339(b.Timestamp).has_value()) << b.Timestamp;
  ASSERT_EQ(b.Timestamp.back(), 'Z');
  if (auto dot = b.Timestamp.find('.'); dot != std::string::npos) {
    std::string frac = b.Timestamp.substr(dot + 1, b.Timestamp.size() - dot - 2);
    EXPECT_LE(frac.size(), 9u);
    EXPECT_NE(frac.back(), '0') << b.Timestamp;
  }
  EXPECT_DOUBLE_EQ(h.state.readTallies().earnedSession, 0.0001);
}

TEST(AutonomousLoop, DifficultyBitsRule) {
  struct Case {
    double option, head, want;
  } cases[] = {{4, 24, 4}, {0.5, 24, 0.5}, {0, 6, 20}, {0, 7.99, 20}, {0, 8, 8}, {0, 24, 24}, {-3, 30, 30}};
  for (const auto& c : cases) EXPECT_EQ(autonomousDifficultyBits(c.option, c.head), c.want) << c.option << " " << c.head;

  // In the loop: a head of 10 bits and no option mines at 10 bits.
  LoopHarness h;
  h.cfg.noHub = true;
  ASSERT_TRUE(h.store->appendVerified(test::makeBlock(&builtinGenesisBlock(), {}, 10)).ok());
  stopAfterFirstSeal(h);
  h.start();
  ASSERT_TRUE(waitUntil([&] { return h.events.sealedCount() >= 1; }));
  EXPECT_TRUE(h.stop());
  EXPECT_EQ(h.events.sealed[0].DifficultyBits, 10);
  EXPECT_EQ(h.events.sealed[0].TargetHex, difficultyBitsToTargetHex(10));
}

TEST(AutonomousLoop, APeersBlockAtTheMinedHeightStopsTheSearch) {
  LoopHarness h;
  h.cfg.noHub = true;
  h.cfg.mineDiffBits = 60;  // never found: only the watcher ends a search early
  h.start();
  ASSERT_TRUE(waitUntil([&] { return h.node.snapshots == 1; }));
  Block older = builtinGenesisBlock();  // height 0, below the height being mined
  ASSERT_TRUE(h.feed.tryPut(older));
  EXPECT_TRUE(waitUntil([&] { return h.feed.size() == 0; }, 5s));  // consumed all the same
  // ... and the search it was taken by goes on.
  EXPECT_FALSE(waitUntil([&] { return h.node.snapshots != 1; }, 500ms));
  EXPECT_EQ(h.node.snapshots, 1);

  Block peer = builtinGenesisBlock();
  peer.Height = 1;
  ASSERT_TRUE(h.feed.tryPut(peer));
  ASSERT_TRUE(waitUntil([&] { return h.node.snapshots == 2; }, 5s));  // well before 15 s
  // One queued ahead of the next search stops that one at once too.
  peer.Height = 7;
  ASSERT_TRUE(h.feed.tryPut(peer));
  ASSERT_TRUE(waitUntil([&] { return h.node.snapshots == 3; }, 5s));
  EXPECT_TRUE(h.stop());
  EXPECT_EQ(h.events.sealedCount(), 0u);
  EXPECT_GT(h.state.totalHashes.load(), 0u);
}

// A run of its own blocks one short of the finality depth (6 here) makes the next block
// wait until the first of them is old enough for a competing block to have come, as long as
// peers are there to send one; another miner's block ends the wait, and a miner without
// peers never waits.
TEST(AutonomousLoop, ARunOfOwnBlocksWaitsUntilPeersCouldWeighIt) {
  struct Case {
    const char* name;
    int64_t peers;
    bool peerBlock;
    bool paced;
  };
  for (const Case& k : {Case{"with peers", 3, false, true}, Case{"a peer's block on the run", 3, true, false},
                        Case{"no peers", 0, false, false}}) {
    SCOPED_TRACE(k.name);
    LoopHarness h;
    h.cfg.noHub = true;
    h.cfg.mineDiffBits = 2;
    h.node.peers = k.peers;
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> at;
    h.events.onSealed = [&](const Block&) {
      std::lock_guard lk(mu);
      at.push_back(std::chrono::steady_clock::now());
    };
    h.start();
    ASSERT_TRUE(waitUntil([&] { return h.events.sealedCount() >= 5; }));
    if (k.peerBlock) {
      Block head = *h.store->headCopy();
      Block other = test::makeBlock(&head, {}, 2, test::testKey(3).prefixed());
      ASSERT_TRUE(h.chain->submit(other, Origin(BlockSource::Peer, "peer-1")).ok());
      ASSERT_TRUE(h.feed.tryPut(other));
    }
    ASSERT_TRUE(waitUntil([&] { return h.events.sealedCount() >= 6; }, 10s));
    EXPECT_TRUE(h.stop());
    std::lock_guard lk(mu);
    const auto gap = at[5] - at[0];
    if (k.paced) {
      EXPECT_GE(gap, 3s);
    } else {
      EXPECT_LT(gap, 3s);
    }
  }
}

TEST(AutonomousLoop, ARefusedSealedBlockChangesNothing) {
  LoopHarness h;
  h.cfg.noHub = true;
  h.cfg.mineDiffBits = 2;
  auto txs = signedTransfers(1);
  txs[0].Amount = "2.5";  // no longer what was signed: the store refuses the block
  h.node.mempool = txs;
  h.start();
  ASSERT_TRUE(waitUntil([&] { return h.node.snapshots >= 4; }));
  EXPECT_TRUE(h.stop());
  EXPECT_EQ(h.store->height(), 0);
  EXPECT_EQ(h.node.broadcastCount(), 0u);
  EXPECT_TRUE(h.node.removed.empty());
  EXPECT_EQ(h.node.MempoolCount(), 1);
  EXPECT_EQ(h.events.sealedCount(), 0u);
  auto t = h.state.readTallies();
  EXPECT_FALSE(t.haveEarnings);
  EXPECT_EQ(t.acceptedBlocks, 0);
  EXPECT_EQ(t.earnedSession, 0);
}

TEST(BlockFeed, HoldsThirtyTwoAndWaitsOnlyAsLongAsTheContext) {
  BlockFeed feed;
  Block b;
  for (int i = 0; i < 32; ++i) {
    b.Height = i;
    ASSERT_TRUE(feed.tryPut(b));
  }
  b.Height = 99;
  EXPECT_FALSE(feed.tryPut(b));  // full: dropped, never waited for
  Context ctx = Context().withCancel();
  for (int i = 0; i < 32; ++i) {
    auto got = feed.take(ctx);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Height, i);
  }
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  EXPECT_FALSE(feed.take(ctx));
  canceller.join();
}

}  // namespace
}  // namespace kiv
