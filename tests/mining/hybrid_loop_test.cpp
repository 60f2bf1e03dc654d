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
  WorkJob a = test::easyJob("A"), b = test::easyJob("B", false), c = test::easyJob("C"), d = test::easyJob("D");
  b.Height = 9;  // the fall-back prefix is built from the job's own fields
  b.PrevHash = std::string(64, '1');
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
      accepted(2, chain[3], c),     // does not extend the local head: refused, still relayed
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
    ChainBlocksResp page;
    page.OK = true;
    page.HeadHeight = 3;
    page.Blocks = {chain[2], chain[3]};
    return reply(200, json::encode(page).value());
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
  EXPECT_EQ(test::countOf(hub, test::isChain), 1u);

  auto t = h.state.readTallies();
  EXPECT_TRUE(t.haveEarnings);
  EXPECT_DOUBLE_EQ(t.earnedSession, 6.0);
  EXPECT_EQ(t.acceptedBlocks, 11);
  EXPECT_DOUBLE_EQ(t.balanceDravo, 106.0);
  EXPECT_EQ(h.state.hubFailures.load(), 0);

  EXPECT_EQ(h.store->height(), 3);
  EXPECT_EQ(h.store->headHash(), chain[3].Hash);
  auto relayed = h.node.broadcastCopy();
  ASSERT_GE(relayed.size(), 2u);
  EXPECT_EQ(relayed[0].Hash, chain[1].Hash);
  EXPECT_EQ(relayed[1].Hash, chain[3].Hash);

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
  EXPECT_EQ(sent[1].Hash, sha3HexStr(headerPrefix(9, b.PrevHash, b.MerkleRoot, b.Address) + sent[1].Nonce));
}

TEST(HybridLoop, AValidPageBringsTheHubBackEvenWhenItsBlockIsRefused) {
  // The hub's chain went its own way: its next block never extends the local head.
  Block foreign = test::makeBlock(&builtinGenesisBlock(), {}, 2, test::testKey(5).prefixed());
  foreign.Height = 1;
  HttpScript hub([&](const ScriptedRequest& rq) {
    if (test::isWork(rq)) return reply(503, R"({"ok":false,"error":"hub is resting"})");
    ChainBlocksResp page;
    page.OK = true;
    page.HeadHeight = 50;
    Block b = foreign;
    b.PrevHash = std::string(64, '2');  // refused by the store
    page.Blocks = {b};
    return reply(200, json::encode(page).value());
  });
  LoopHarness h;
  h.cfg.hubURL = hub.url();
  h.cfg.mineDiffBits = 60;
  h.start();
  // Two failed work requests, a sync that reaches the hub, and hybrid mode again.
  ASSERT_TRUE(waitUntil([&] { return test::countOf(hub, test::isWork) >= 3; }));
  EXPECT_TRUE(h.stop());
  EXPECT_GE(test::countOf(hub, test::isChain), 1u);
  EXPECT_GE(h.events.fallbackCount(), 1);
  EXPECT_EQ(h.store->height(), 0);
}

TEST(HybridLoop, WithTheStandInHubFallsBackAndReturns) {
  test::HubProcess hub({"--difficulty-bits", "8"});
  ASSERT_FALSE(hub.url().empty()) << hub.error();
  hub.setMode("503");
  LoopHarness h;
  h.cfg.hubURL = hub.url();
  h.cfg.mineDiffBits = 4;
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
  // The hub's blocks were relayed even though they fork from the blocks sealed alone.
  auto relayed = h.node.broadcastCopy();
  bool found = false;
  for (const auto& b : relayed) found = found || b.Hash == h.events.hubBlocks.front().BlockHash;
  EXPECT_TRUE(found);
}

TEST(HybridLoop, HubBlocksTheRulesRefuseAreReportedOncePerKind) {
  // The hub's blocks lie ahead of the local head: each is refused with a text of its own
  // (its heights differ) but for one reason, which is worth one report, not one per block.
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
  ASSERT_EQ(h.events.notStored.size(), 1u);
  EXPECT_EQ(h.events.notStored[0].first, 3);
  EXPECT_NE(h.events.notStored[0].second.find("height mismatch"), std::string::npos) << h.events.notStored[0].second;
}

}  // namespace
}  // namespace kiv
