// Hybrid turns of the mining loop, the fall-back to autonomous mining and the way back,
// against scripted hubs and the kiv-hub stand-in.
#include <gtest/gtest.h>

#include "loop_fixture.hpp"
#include "support/hub_process.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::HttpScript;
using test::LoopHarness;
using test::reply;
using test::ScriptedReply;
using test::ScriptedRequest;
using test::waitUntil;

TEST(HybridLoop, TwoRefusedConnectionsFallBackOnceAndMineAlone) {
  LoopHarness h;
  h.cfg.hubURL = test::closedPortURL();
  h.cfg.mineDiffBits = 4;
  h.start();
  ASSERT_TRUE(waitUntil([&] { return h.events.sealedCount() >= 3; }));
  EXPECT_TRUE(h.stop());
  EXPECT_EQ(h.events.fallbackCount(), 1);
  EXPECT_EQ(h.state.fallback.load(), 1);
  EXPECT_EQ(h.state.hubFailures.load(), 2);  // failed 3-second syncs do not count
  EXPECT_TRUE(h.events.statuses.empty());
  EXPECT_GE(h.store->height(), 3);
}

TEST(HybridLoop, CancelDuringThePauseAfterAFailedWorkRequestEndsAtOnce) {
  LoopHarness h;
  h.cfg.hubURL = test::closedPortURL();
  h.start();
  ASSERT_TRUE(waitUntil([&] { return h.state.hubFailures.load() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(h.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);  // the pause lasts 1.5 s
  EXPECT_EQ(h.state.fallback.load(), 0);
}

TEST(HybridLoop, ConflictMeansOneSyncAndANewJob) {
  std::atomic<int> jobs{0};
  HttpScript hub([&](const ScriptedRequest& rq) {
    if (test::isWork(rq)) return reply(200, json::encode(test::easyJob("j" + std::to_string(++jobs))).value());
    if (test::isSubmit(rq)) return reply(409, R"({"ok":false,"error":"stale job"})");
    return reply(200, R"({"ok":true,"headHeight":0,"blocks":[]})");
  });
  LoopHarness h;
  h.cfg.hubURL = hub.url();
  h.start();
  ASSERT_TRUE(waitUntil([&] { return hub.requestCount() >= 7; }));
  // Read while running: a submission cut short by the stop would count as a failure.
  EXPECT_EQ(h.state.hubFailures.load(), 0);
  EXPECT_EQ(h.state.fallback.load(), 0);
  EXPECT_TRUE(h.stop());
  auto rqs = hub.requests();
  for (size_t i = 0; i + 3 <= 6; i += 3) {  // work, submit, chain; twice
    EXPECT_TRUE(test::isWork(rqs[i])) << rqs[i].target;
    EXPECT_TRUE(test::isSubmit(rqs[i + 1])) << rqs[i + 1].target;
    EXPECT_TRUE(test::isChain(rqs[i + 2])) << rqs[i + 2].target;
  }
  EXPECT_EQ(h.events.fallbackCount(), 0);
}

TEST(HybridLoop, TooManyWithRetryAfterPausesAndCancelEndsThePause) {
  HttpScript hub([&](const ScriptedRequest& rq) {
    if (test::isWork(rq)) return reply(200, json::encode(test::easyJob("j")).value());
    if (test::isSubmit(rq)) return reply(429, R"({"ok":false,"retryAfter":5})");
    return reply(200, R"({"ok":true,"blocks":[]})");
  });
  LoopHarness h;
  h.cfg.hubURL = hub.url();
  h.start();
  ASSERT_TRUE(waitUntil([&] { return hub.requestCount() >= 2; }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(hub.requestCount(), 2u);  // still waiting out the 5 seconds
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(h.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(h.state.hubFailures.load(), 0);
  EXPECT_EQ(h.state.fallback.load(), 0);
}

TEST(HybridLoop, TooManyWithoutRetryAfterCountsAsAFailure) {
  std::atomic<int> works{0};
  HttpScript hub([&](const ScriptedRequest& rq) {
    if (test::isWork(rq)) {
      if (works++ == 0) return reply(200, json::encode(test::easyJob("j")).value());
      return test::hangReply();
    }
    return reply(429, R"({"ok":false,"retryAfter":0})");
  });
  LoopHarness h;
  h.cfg.hubURL = hub.url();
  h.start();
  ASSERT_TRUE(waitUntil([&] { return works.load() == 2; }));  // no pause before the next request
  EXPECT_EQ(h.state.hubFailures.load(), 1);
  EXPECT_EQ(h.state.fallback.load(), 0);
  EXPECT_TRUE(h.stop());
  EXPECT_EQ(test::countOf(hub, test::isSubmit), 1u);
}

TEST(HybridLoop, InvalidTargetCountsAsAFailedWorkRequest) {
  HttpScript hub([&](const ScriptedRequest& rq) {
    if (test::isWork(rq)) {
      WorkJob j = test::easyJob("j");
      j.TargetHex = "not-a-target";
      return reply(200, json::encode(j).value());
    }
    return reply(503, R"({"ok":false})");
  });
  LoopHarness h;
  h.cfg.hubURL = hub.url();
  h.cfg.mineDiffBits = 60;  // never sealed: the loop stays on its own
  h.start();
  ASSERT_TRUE(waitUntil([&] { return h.state.fallback.load() == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(h.stop());
  EXPECT_EQ(test::countOf(hub, test::isWork), 2u);  // not asked again and again
  EXPECT_EQ(h.state.hubFailures.load(), 2);
  EXPECT_EQ(h.events.fallbackCount(), 1);
  EXPECT_EQ(h.events.statuses.size(), 2u);  // each job was announced before its search
}

TEST(HybridLoop, NextJobIsSearchedWithoutAskingAndTalliesFollowTheAnswers) {
  auto chain = test::makeChain(4);
  WorkJob a = test::jobOn("A", chain[0]), b = test::jobOn("B", chain[1], false), c = test::jobOn("C", chain[3]),
          d = test::jobOn("D", chain[3]);
  auto accepted = [&](int n, std::optional<Block> blk, std::optional<WorkJob> next) {
    SubmitResp r;
    r.OK = true;
    r.YourShareDravo = 1.5;
    r.AcceptedBlocks = 7 + n;
    r.NewBalance = 100 + 1.5 * n;
    r.BlockHeight = n;
    r.Block = std::move(blk);
    r.NextJob = std::move(next);
    return json::encode(r).value();
  };
  std::vector<std::string> answers = {
      accepted(1, chain[1], b),
      accepted(2, chain[3], c),      // above the local head: the hub's blocks up to it are taken
      accepted(3, std::nullopt, d),  // no block: the loop syncs instead
      accepted(4, chain[3], std::nullopt),
  };
  std::atomic<int> works{0}, submits{0};
  HttpScript hub([&](const ScriptedRequest& rq) -> ScriptedReply {
    if (test::isWork(rq)) {
      if (works++ == 0) return reply(200, json::encode(a).value());
      return test::hangReply();  // the fifth search would start here
    }
    if (test::isSubmit(rq)) return reply(200, answers.at(size_t(submits++)));
    return test::chainPageOf(chain, rq);
  });
  LoopHarness h;
  h.cfg.hubURL = hub.url();
  h.start();
  ASSERT_TRUE(waitUntil([&] { return works.load() == 2; }));
  EXPECT_TRUE(h.stop());

  EXPECT_EQ(submits.load(), 4);
  std::vector<std::string> announced;
  for (const auto& j : h.events.statuses) announced.push_back(j.JobID);
  EXPECT_EQ(announced, (std::vector<std::string>{"A", "B", "C", "D"}));
  ASSERT_EQ(h.events.hubBlockCount(), 4u);
  EXPECT_EQ(test::countOf(hub, test::isChain), 2u);

  auto t = h.state.readTallies();
  EXPECT_TRUE(t.haveEarnings);
  EXPECT_DOUBLE_EQ(t.earnedSession, 6.0);
  EXPECT_EQ(t.acceptedBlocks, 11);
  EXPECT_DOUBLE_EQ(t.balanceDravo, 106.0);
  EXPECT_EQ(h.state.hubFailures.load(), 0);
  EXPECT_EQ(h.state.hubBlocksRefused.load(), 0);

  EXPECT_EQ(h.store->height(), 3);
  EXPECT_EQ(h.store->headHash(), chain[3].Hash);
  // Every block of the chain went to the peers once it was stored, in height order.
  auto relayed = h.node.broadcastCopy();
  ASSERT_GE(relayed.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(relayed[i].Hash, chain[i + 1].Hash) << i;

  // What was submitted: the job's id and address, this worker, and a hash of the prefix
  // that was searched (the job's own, or the fall-back one when the job has none).
  std::vector<SubmitReq> sent;
  for (const auto& rq : hub.requests())
    if (test::isSubmit(rq)) sent.push_back(json::decode<SubmitReq>(rq.body).value());
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].JobID, "A");
  EXPECT_EQ(sent[0].Address, a.Address);
  EXPECT_NE(sent[0].Address, h.cfg.address);
  EXPECT_EQ(sent[0].Worker, "rig-7");
  EXPECT_EQ(sent[0].ClientVersion, "1.3.0");
  EXPECT_EQ(sent[0].OS, kBuildOS);
  EXPECT_EQ(sent[0].Arch, kBuildArch);
  EXPECT_EQ(sent[0].Proto, 3);
  EXPECT_GT(sent[0].Hashrate, 0);
  EXPECT_EQ(sent[0].Hash, sha3HexStr(a.HeaderPrefix + sent[0].Nonce));
  EXPECT_EQ(sent[1].JobID, "B");
  EXPECT_EQ(sent[1].Hash, sha3HexStr(headerPrefix(2, b.PrevHash, b.MerkleRoot, b.Address) + sent[1].Nonce));
}

TEST(HybridLoop, AHubWhoseChainNeverLinksIsNotMinedWith) {
  // The hub answers, but its chain shares no block with the local one (another genesis):
  // its pages never extend the local head, so the loop stays on its own chain.
  Block foreign = test::makeBlock(&builtinGenesisBlock(), {}, 2, test::testKey(5).prefixed());
  foreign.Height = 1;
  foreign.PrevHash = std::string(64, '2');
  HttpScript hub([&](const ScriptedRequest& rq) {
    if (test::isWork(rq)) return reply(503, R"({"ok":false,"error":"hub is resting"})");
    ChainBlocksResp page;
    page.OK = true;
    page.HeadHeight = 50;
    page.HeadHash = std::string(64, '3');
    page.Blocks = {foreign};
    return reply(200, json::encode(page).value());
  });
  LoopHarness h;
  h.cfg.hubURL = hub.url();
  h.cfg.mineDiffBits = 60;
  h.start();
  ASSERT_TRUE(waitUntil([&] { return h.events.with([&] { return h.events.partings.size(); }) == 1; }));
  // A peer's block ends the search at once; the next turn asks the hub again.
  const size_t pages = test::countOf(hub, test::isChain);
  Block peer = test::makeChain(2)[1];
  ASSERT_TRUE(h.feed.tryPut(peer));
  ASSERT_TRUE(waitUntil([&] { return test::countOf(hub, test::isChain) > pages + 1; }));
  EXPECT_TRUE(h.stop());
  EXPECT_EQ(test::countOf(hub, test::isWork), 2u);  // never back to hybrid mode
  EXPECT_EQ(h.state.fallback.load(), 1);
  EXPECT_EQ(h.store->height(), 0);
  EXPECT_EQ(h.node.broadcastCount(), 0u);
  ASSERT_EQ(h.events.partings.size(), 1u);  // said once
  EXPECT_EQ(h.events.partings[0].common, -1);
}

TEST(HybridLoop, WithTheStandInHubFallsBackAndReturns) {
  test::HubProcess hub({"--difficulty-bits", "8"});
  ASSERT_FALSE(hub.url().empty()) << hub.error();
  hub.setMode("503");
  LoopHarness h;
  h.cfg.hubURL = hub.url();
  h.cfg.mineDiffBits = 4;
  h.cfg.hubCatchUp = 3s;  // the stand-in never learns the blocks sealed alone
  h.start();
  ASSERT_TRUE(waitUntil([&] { return h.events.sealedCount() >= 2; }));
  EXPECT_EQ(h.state.fallback.load(), 1);
  hub.setMode("normal");
  ASSERT_TRUE(waitUntil([&] { return h.events.hubBlockCount() >= 2; }));
  EXPECT_EQ(h.state.fallback.load(), 0);
  EXPECT_EQ(h.state.hubFailures.load(), 0);
  EXPECT_TRUE(h.stop());
  EXPECT_EQ(h.events.fallbackCount(), 1);
  auto t = h.state.readTallies();
  EXPECT_EQ(t.acceptedBlocks, h.events.hubBlocks.back().AcceptedBlocks);
  EXPECT_GE(hub.stat("height"), 2);
  // The hub's chain never held the blocks sealed alone: the loop followed it, so the hub's
  // blocks are on the local chain and went to the peers.
  const SubmitResp& first = h.events.hubBlocks.front();
  auto held = h.store->getBlockHashes(first.BlockHeight, 1);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0], first.BlockHash);
  auto relayed = h.node.broadcastCopy();
  bool found = false;
  for (const auto& b : relayed) found = found || b.Hash == first.BlockHash;
  EXPECT_TRUE(found);
  EXPECT_EQ(h.state.hubBlocksRefused.load(), 0);
  // While the hub was behind, the loop said so once, with both heads: the hub at its
  // genesis, here at least the blocks sealed alone before the hub came back.
  auto behind = h.events.with([&] { return h.events.behind; });
  ASSERT_EQ(behind.size(), 1u);
  EXPECT_EQ(behind[0].hubHeight, 0);
  EXPECT_GE(behind[0].localHeight, 2);
  EXPECT_EQ(behind[0].window, std::chrono::milliseconds(3000));
}

TEST(HybridLoop, HubBlocksTheRulesRefuseAreReportedOncePerKindAndNeverRelayed) {
  // The hub's blocks lie ahead of the local head and the hub serves no pages to fill the
  // gap: each is refused with a text of its own (its heights differ) but for one reason,
  // which is worth one report, not one per block; none of them reaches a peer.
  auto chain = test::makeChain(8);
  std::vector<std::string> answers;
  for (int n = 0; n < 4; ++n) {
    SubmitResp r;
    r.OK = true;
    r.BlockHeight = 3 + n;
    r.Block = chain[size_t(3 + n)];
    if (n < 3) r.NextJob = test::easyJob("J" + std::to_string(n + 1));
    answers.push_back(json::encode(r).value());
  }
  std::atomic<int> works{0}, submits{0};
  HttpScript hub([&](const ScriptedRequest& rq) -> ScriptedReply {
    if (test::isWork(rq)) {
      if (works++ == 0) return reply(200, json::encode(test::easyJob("J0")).value());
      return test::hangReply();
    }
    if (test::isSubmit(rq)) return reply(200, answers.at(size_t(submits++)));
    return reply(404, "");
  });
  LoopHarness h;
  h.cfg.hubURL = hub.url();
  h.start();
  ASSERT_TRUE(waitUntil([&] { return works.load() == 2; }));
  EXPECT_TRUE(h.stop());
  EXPECT_EQ(submits.load(), 4);
  EXPECT_EQ(h.store->height(), 0);
  EXPECT_EQ(h.node.broadcastCount(), 0u);
  EXPECT_EQ(h.state.hubBlocksRefused.load(), 4);
  EXPECT_TRUE(h.events.notStored.empty());  // not a failure to write
  ASSERT_EQ(h.events.hubRefused.size(), 1u);
  EXPECT_EQ(h.events.hubRefused[0].first, 3);
  EXPECT_NE(h.events.hubRefused[0].second.find("height mismatch"), std::string::npos) << h.events.hubRefused[0].second;
}

TEST(HybridLoop, AHubBlockThatForksBelowTheHeadIsNeitherKeptNorRelayed) {
  // A peer's block took the height while the hub accepted another one there.
  auto chain = test::makeChain(3);
  auto hubSide = chain;
  hubSide.pop_back();
  test::extendChain(hubSide, 1, 0, 2, "hub-side");
  SubmitResp r;
  r.OK = true;
  r.BlockHeight = 2;
  r.Block = hubSide[2];
  LoopHarness h;
  ASSERT_TRUE(h.store->appendVerified(chain[1]).ok());
  std::atomic<int> works{0};
  HttpScript hub([&](const ScriptedRequest& rq) -> ScriptedReply {
    if (test::isWork(rq)) {
      if (works++ == 0) return reply(200, json::encode(test::jobOn("J", chain[1])).value());
      return test::hangReply();
    }
    if (test::isSubmit(rq)) {
      EXPECT_TRUE(h.store->appendVerified(chain[2]).ok());  // the peer's block, meanwhile
      return reply(200, json::encode(r).value());
    }
    return test::chainPageOf(hubSide, rq);
  });
  h.cfg.hubURL = hub.url();
  h.start();
  ASSERT_TRUE(waitUntil([&] { return works.load() == 2; }));
  EXPECT_TRUE(h.stop());
  EXPECT_EQ(h.store->headHash(), chain[2].Hash);
  EXPECT_EQ(h.node.broadcastCount(), 0u);
  EXPECT_EQ(h.state.hubBlocksRefused.load(), 1);
  ASSERT_EQ(h.events.hubRefused.size(), 1u);
  EXPECT_NE(h.events.hubRefused[0].second.find("does not extend"), std::string::npos) << h.events.hubRefused[0].second;
}

// A hub whose chain left the local one below the finality checkpoint (depth 6 here): a
// follower takes the hub's chain, one that keeps its own mines alone; either says so once,
// naming the last block both hold.
TEST(HybridLoop, AHubChainThatPartedIsFollowedOrLeftAndSaidOnce) {
  for (bool follow : {true, false}) {
    SCOPED_TRACE(follow ? "following" : "keeping its own chain");
    auto local = test::makeChain(11);
    std::vector<Block> hubChain(local.begin(), local.begin() + 4);  // blocks 0..3 in common
    test::extendChain(hubChain, 9, 0, 2, "hub-side");             // its own 4..12
    std::atomic<int> submits{0};
    HttpScript hub([&](const ScriptedRequest& rq) -> ScriptedReply {
      if (test::isWork(rq)) return reply(200, json::encode(test::jobOn("J", hubChain.back())).value());
      if (test::isSubmit(rq)) {
        ++submits;
        return test::hangReply();
      }
      return test::chainPageOf(hubChain, rq);
    });
    LoopHarness h;
    for (size_t i = 1; i < local.size(); ++i) ASSERT_TRUE(h.store->appendVerified(local[i]).ok());
    h.cfg.hubURL = hub.url();
    h.cfg.followHub = follow;
    h.cfg.mineDiffBits = 60;  // alone, nothing is found
    h.start();
    ASSERT_TRUE(waitUntil([&] { return h.events.with([&] { return h.events.partings.size(); }) >= 1; }));
    if (follow) {
      // On the hub's chain, the job is searched and its solution submitted.
      ASSERT_TRUE(waitUntil([&] { return submits.load() >= 1; }));
      EXPECT_EQ(h.store->headHash(), hubChain.back().Hash);
      auto relayed = h.node.broadcastCopy();
      ASSERT_EQ(relayed.size(), 9u);
      EXPECT_EQ(relayed.front().Hash, hubChain[4].Hash);
      EXPECT_EQ(h.state.fallback.load(), 0);
    } else {
      ASSERT_TRUE(waitUntil([&] { return h.state.fallback.load() == 1; }));
      EXPECT_EQ(h.store->headHash(), local.back().Hash);
      EXPECT_EQ(h.node.broadcastCount(), 0u);
      EXPECT_EQ(submits.load(), 0);
    }
    EXPECT_TRUE(h.stop());
    ASSERT_EQ(h.events.partings.size(), 1u);
    const auto& p = h.events.partings[0];
    EXPECT_EQ(p.common, 3);
    EXPECT_EQ(p.hubHeight, 12);
    EXPECT_EQ(p.localHeight, 10);
    EXPECT_EQ(p.following, follow);
    EXPECT_EQ(h.state.hubPartings.load(), 1);
  }
}

}  // namespace
}  // namespace kiv
