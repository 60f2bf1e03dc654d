// The whole catalogue of events and console lines, byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "driver/catalogue.hpp"
#include "driver/output.hpp"

namespace kiv::driver {
namespace {

TEST(DriverCatalogue, Events) {
  ReadyInfo r{"kivABC", "w1", 7, 2, false, 6, 41, true};
  ReadyInfo rn = r;
  rn.noHub = true;
  rn.chainHeight = -1;
  rn.chainVerified = false;

  HubStatusInfo hs;
  hs.networkHealthPct = 97;
  hs.poolOriginDravo = 1000000;
  hs.poolRemainingDravo = 999000.5;
  hs.poolPaidDravo = 999.5;
  hs.weeklyBudgetDravo = 2500;
  hs.baseSubsidyDravo = 0.5;
  hs.minerFeeSharePct = 80;
  hs.difficulty = 12345;
  hs.difficultyBits = 22.5;
  hs.halvingPeriodYears = 4;
  hs.pendingFeesDravo = 0.0003;
  hs.mempoolCount = 5;
  hs.chainHeight = 10;
  hs.chainVerified = true;
  hs.peers = 3;

  HubBlockInfo hb;
  hb.blockHeight = 11;
  hb.blockHash = "abc<&>";
  hb.txCount = 2;
  hb.yourShareDravo = 1.5;
  hb.subsidyDravo = 0.5;
  hb.feesDravo = 0.0000001;
  hb.earnedSession = 3;
  hb.newBalance = 1e21;
  hb.acceptedBlocks = 9;
  hb.networkHealthPct = 100;
  hb.poolOriginDravo = 1;
  hb.poolRemainingDravo = 0.25;
  hb.poolPaidDravo = 0.75;
  hb.difficultyBits = 20;
  hb.chainHeight = 11;
  hb.chainVerified = true;
  hb.peers = 0;

  Block b;
  b.Height = 42;
  b.Hash = std::string(64, 'f');
  b.TxCount = 1;
  b.TotalRewardDravo = 0.0011;
  b.SubsidyDravo = 0.0001;
  b.FeesDravo = 0.001;
  b.DifficultyBits = 20;
  SealedBlockInfo sb{0.0022, 2, 42, true, 1, true};
  SealedBlockInfo sa = sb;
  sa.noHub = false;

  HashrateInfo h;
  h.hps = 1234;
  h.uptimeSec = 4;
  h.haveEarnings = false;
  h.earnedSession = 0;
  h.balanceDravo = 0;
  h.acceptedBlocks = 0;
  h.chainHeight = -1;
  h.chainVerified = false;
  h.mempoolCount = 0;
  h.peers = 0;
  h.mode = "p2p-only";
  h.banned = 1;
  h.verifiedTxs = 2;
  h.finalityDepth = 6;

  struct Case {
    json::SortedObject ev;
    std::string line;
  };
  std::vector<Case> cases = {
      {errorEvent("chain store error: boom"), R"({"message":"chain store error: boom","type":"error"})"},
      {errorEvent(kInvalidAddress), R"({"message":"invalid kiv address","type":"error"})"},
      {errorEvent(kAddressRequired), R"({"message":"wallet address is required","type":"error"})"},
      {readyEvent(r),
       R"({"address":"kivABC","chainHeight":41,"chainVerified":true,"finalityDepth":6,"p2pMode":"hybrid","p2pPeers":2,)"
       R"("p2pProto":"kiv-p2p/1.2","p2pTransport":"X25519MLKEM768","pqSigAlg":"ML-DSA-65","threads":7,"type":"ready",)"
       R"("version":"1.3.0","worker":"w1"})"},
      {readyEvent(rn),
       R"({"address":"kivABC","chainHeight":-1,"chainVerified":false,"finalityDepth":6,"p2pMode":"autonomous",)"
       R"("p2pPeers":2,"p2pProto":"kiv-p2p/1.2","p2pTransport":"X25519MLKEM768","pqSigAlg":"ML-DSA-65","threads":7,)"
       R"("type":"ready","version":"1.3.0","worker":"w1"})"},
      {fallbackStatusEvent(3, 41, "timeout"),
       R"({"chainHeight":41,"message":"Autonomous P2P mode active","p2pMode":"autonomous","p2pPeers":3,)"
       R"("p2pTransport":"X25519MLKEM768","pqSigAlg":"ML-DSA-65","reason":"timeout","state":"mining","type":"status"})"},
      {fallbackStatusEvent(3, 41),
       R"({"chainHeight":41,"message":"Autonomous P2P mode active","p2pMode":"autonomous","p2pPeers":3,)"
       R"("p2pTransport":"X25519MLKEM768","pqSigAlg":"ML-DSA-65","state":"mining","type":"status"})"},
      {hubStatusEvent(hs),
       R"({"baseSubsidyDravo":0.5,"chainHeight":10,"chainVerified":true,"difficulty":12345,"difficultyBits":22.5,)"
       R"("halvingPeriodYears":4,"mempoolCount":5,"message":"","minerFeeSharePct":80,"networkHealthPct":97,)"
       R"("p2pMode":"hybrid","p2pPeers":3,"p2pTransport":"X25519MLKEM768","pendingFeesDravo":0.0003,)"
       R"("poolOriginDravo":1000000,"poolPaidDravo":999.5,"poolRemainingDravo":999000.5,"pqSigAlg":"ML-DSA-65",)"
       R"("state":"mining","type":"status","weeklyBudgetDravo":2500})"},
      {hubBlockEvent(hb),
       R"({"acceptedBlocks":9,"blockHash":"abc\u003c\u0026\u003e","blockHeight":11,"chainHeight":11,)"
       R"("chainVerified":true,"difficultyBits":20,"earnedSession":3,"feesEarnedDravo":1e-7,"networkHealthPct":100,)"
       R"("newBalance":1e+21,"p2pMode":"hybrid","p2pPeers":0,"p2pTransport":"X25519MLKEM768","poolOriginDravo":1,)"
       R"("poolPaidDravo":0.75,"poolRemainingDravo":0.25,"pqSigAlg":"ML-DSA-65","rewardDravo":1.5,)"
       R"("subsidyDravo":0.5,"txCount":2,"type":"block"})"},
      {sealedBlockEvent(b, sb),
       R"({"acceptedBlocks":2,"blockHash":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",)"
       R"("blockHeight":42,"chainHeight":42,"chainVerified":true,"difficultyBits":20,"earnedSession":0.0022,)"
       R"("feesEarnedDravo":0.001,"p2pMode":"p2p-only","p2pPeers":1,"p2pTransport":"X25519MLKEM768",)"
       R"("pqSigAlg":"ML-DSA-65","rewardDravo":0.0011,"subsidyDravo":0.0001,"txCount":1,"type":"block"})"},
      {sealedBlockEvent(b, sa),
       R"({"acceptedBlocks":2,"blockHash":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",)"
       R"("blockHeight":42,"chainHeight":42,"chainVerified":true,"difficultyBits":20,"earnedSession":0.0022,)"
       R"("feesEarnedDravo":0.001,"p2pMode":"autonomous","p2pPeers":1,"p2pTransport":"X25519MLKEM768",)"
       R"("pqSigAlg":"ML-DSA-65","rewardDravo":0.0011,"subsidyDravo":0.0001,"txCount":1,"type":"block"})"},
      {hashrateEvent(h),
       R"({"acceptedBlocks":0,"balanceDravo":0,"chainHeight":-1,"chainVerified":false,"earnedSession":0,)"
       R"("finalityDepth":6,"haveEarnings":false,"hps":1234,"mempoolCount":0,"p2pBanned":1,"p2pMode":"p2p-only",)"
       R"("p2pPeers":0,"p2pTransport":"X25519MLKEM768","p2pVerifiedTxs":2,"pqSigAlg":"ML-DSA-65","type":"hashrate",)"
       R"("uptimeSec":4})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ev.encode(), c.line);
}

TEST(DriverCatalogue, ModeNames) {
  EXPECT_STREQ(readyMode(true), "autonomous");
  EXPECT_STREQ(readyMode(false), "hybrid");
  EXPECT_STREQ(hashrateMode(true, true), "p2p-only");
  EXPECT_STREQ(hashrateMode(false, true), "autonomous");
  EXPECT_STREQ(hashrateMode(false, false), "hybrid");
  EXPECT_STREQ(sealedBlockMode(true), "p2p-only");
  EXPECT_STREQ(sealedBlockMode(false), "autonomous");
}

TEST(DriverCatalogue, ConsoleLines) {
  // A fixed local time: 07:05:09 today.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = 7;
  tm.tm_min = 5;
  tm.tm_sec = 9;
  WallTime t = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(600);

  Block b;
  b.Height = 42;
  b.TxCount = 3;
  b.Hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  Error e("listen tcp :3090: bind: address already in use");

  EXPECT_EQ(versionLine(), "kiv node 1.3.0 (p2p=kiv-p2p/1.2 tls=X25519MLKEM768 sig=ML-DSA-65 pow=SHA3-256)\n");
  EXPECT_EQ(chainStoreErrorLine(Error("read x: boom")), "chain store error: read x: boom\n");
  EXPECT_EQ(p2pInitErrorLine(Error("bad key")), "p2p init error: bad key\n");
  EXPECT_EQ(p2pStartErrorLine(e), "p2p start error: listen tcp :3090: bind: address already in use\n");
  EXPECT_EQ(seedBanner("peer1", "127.0.0.1:3090", 7),
            "kiv node v1.3.0 seed started | peerId=peer1 | listen=127.0.0.1:3090 | tls=X25519MLKEM768 | "
            "sig=ML-DSA-65 | height=7\n");
  EXPECT_EQ(seedBanner("peer1", "", -1),
            "kiv node v1.3.0 seed started | peerId=peer1 | listen= | tls=X25519MLKEM768 | sig=ML-DSA-65 | "
            "height=-1\n");
  EXPECT_EQ(invalidAddressLine(), "invalid kiv address\n");
  EXPECT_EQ(minerBanner("kivXYZ", 3, "rig-1"),
            "kiv node v1.3.0 | kivXYZ | P2P: X25519MLKEM768 + ML-DSA-65 | threads=3 | worker=rig-1\n");
  EXPECT_EQ(p2pLogLine(t, "banned peer x: 100%s"), "[07:05:09] [p2p] banned peer x: 100%s\n");
  EXPECT_EQ(p2pWarningLine(t, "fork 5%d"), "[07:05:09] [p2p] warning: fork 5%d\n");
  EXPECT_EQ(sealedBlockLine(t, b, 2),
            "[07:05:09] [p2p-block] #42 sealed (3 txs) | hash=0123456789abcdef... | peers=2\n");
  EXPECT_EQ(hubBehindLine(t, 120, 980, std::chrono::seconds(30)),
            "[07:05:09] [hub] the hub answers again, but its chain is behind this node's (hub at #120, here #980): "
            "mining alone for up to 30s while it catches up\n");
}

TEST(DriverCatalogue, WizardTexts) {
  EXPECT_EQ(wizardBanner(), "\nkiv node v1.3.0 (PQ P2P: X25519MLKEM768 + ML-DSA-65 + SHA3-256)\n");
  EXPECT_EQ(wizardPrompt("en"), "Wallet address (kiv...): ");
  EXPECT_EQ(wizardPrompt("ru"), "Адрес кошелька (kiv...): ");
  EXPECT_EQ(wizardPrompt("RU"), "Wallet address (kiv...): ");  // Russian only for exactly "ru"
  EXPECT_EQ(wizardRefusal("en"), "Invalid address. Expected kiv... address.\n");
  EXPECT_EQ(wizardRefusal("ru"), "Некорректный адрес. Нужен адрес формата kiv...\n");
  EXPECT_EQ(noAddressGivenLines(), "\nno wallet address given\n");
}

// Redirects standard output into a pipe for the life of the object.
class CaptureStdout {
 public:
  CaptureStdout() {
    EXPECT_EQ(::pipe(fds_), 0);
    saved_ = ::dup(1);
    ::dup2(fds_[1], 1);
    ::close(fds_[1]);
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    });
  }
  std::string finish() {
    ::dup2(saved_, 1);
    ::close(saved_);
    reader_.join();
    ::close(fds_[0]);
    return text_;
  }

 private:
  int fds_[2];
  int saved_;
  std::thread reader_;
  std::string text_;
};

TEST(DriverEmitJSON, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8, kEach = 200;
  std::string pad(3000, 'x');  // long lines make a torn write likely if there were one
  CaptureStdout cap;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        json::SortedObject o;
        o.set("type", "t").set("n", int64_t(i * kEach + k)).set("pad", pad);
        emitJSON(o);
      }
    });
  for (auto& t : ts) t.join();
  std::string out = cap.finish();
  size_t lines = 0, pos = 0;
  std::vector<bool> seen(kThreads * kEach);
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = out.substr(pos, nl - pos);
    ASSERT_EQ(line.rfind("{\"n\":", 0), 0u) << line.substr(0, 40);
    ASSERT_NE(line.find(",\"pad\":\"" + pad + "\",\"type\":\"t\"}"), std::string::npos);
    seen[std::stoi(line.substr(5))] = true;
    ++lines;
    pos = nl + 1;
  }
  EXPECT_EQ(lines, size_t(kThreads * kEach));
  for (bool s : seen) EXPECT_TRUE(s);
}

TEST(DriverEmitJSON, AnEventThatCannotBeEncodedIsDropped) {
  CaptureStdout cap;
  json::SortedObject bad;
  bad.set("type", "x").set("v", std::numeric_limits<double>::infinity());
  emitJSON(bad);
  json::SortedObject good;
  good.set("type", "y");
  emitJSON(good);
  EXPECT_EQ(cap.finish(), "{\"type\":\"y\"}\n");
}

TEST(DriverCatalogue, FallbackReasonFollowsTheCodeNotTheText) {
  struct Case {
    Error err;
    const char* reason;
  } cases[] = {
      {Error(ErrorCode::ConnectionRefused, "x"), "refused"},
      {Error(ErrorCode::NameUnresolved, "x"), "unresolvable"},
      {Error(ErrorCode::TlsCertificate, "x"), "tls-certificate"},
      {Error(ErrorCode::TimedOut, "x"), "timeout"},
      {Error(ErrorCode::HttpStatus, "work HTTP 503"), "http-status"},
      {Error(ErrorCode::BadUrl, "x"), "bad-url"},
      {Error(ErrorCode::ChainParted, "x"), "hub-chain-parted"},
      {Error::wrap("GET: ", Error(ErrorCode::TimedOut, "x")), "timeout"},  // a wrapped cause counts
      {Error("connection refused"), "other"},                              // text decides nothing
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(fallbackReason(c.err), c.reason) << c.err.message();
    std::string line = leftHubLine(std::chrono::system_clock::now(), c.err);
    EXPECT_NE(line.find(std::string("[hub] mining alone (") + c.reason + "): " + c.err.message() + "\n"),
              std::string::npos)
        << line;
  }
}

TEST(DriverCatalogue, SyncLinesSayHeightRateAndTimeLeft) {
  const WallTime t = std::chrono::system_clock::now();
  const std::string clock = "[" + localClock(t) + "] [sync] ";
  struct Case {
    SyncLineInfo s;
    const char* line;
  } cases[] = {
      {{480, 999, 310.4, 2}, "height 480 of 999 (48%) | 310 blocks/s | 2s left | peers=2\n"},
      // Floored: 100% only at the target; the time left rounded up.
      {{998, 999, 0.4, 1}, "height 998 of 999 (99%) | 0 blocks/s | 3s left | peers=1\n"},
      {{120000, 1000000, 8000, 5}, "height 120000 of 1000000 (12%) | 8000 blocks/s | 1m50s left | peers=5\n"},
      {{9, 10000000, 1000, 3}, "height 9 of 10000000 (0%) | 1000 blocks/s | 2h46m left | peers=3\n"},
      {{-1, 500, 0, 1}, "height -1 of 500 (0%) | 0 blocks/s | time left not known yet | peers=1\n"},
      {{300, 900, 200, 0, true}, "height 300 of 900 (33%) | 200 blocks/s | 3s left | from the hub\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(syncProgressLine(t, c.s), clock + c.line);
  EXPECT_EQ(syncEndLine(t, {999, 999, 300, 1}, std::chrono::seconds(65)), clock + "done: height 999 in 1m05s\n");
  EXPECT_EQ(syncEndLine(t, {480, 999, 300, 0}, std::chrono::seconds(4)),
            clock + "stopped at height 480 of 999 after 4s: no peer left to sync from\n");
  EXPECT_EQ(syncEndLine(t, {480, 999, 300, 0, true}, std::chrono::seconds(4)),
            clock + "stopped at height 480 of 999 after 4s: the hub stopped answering\n");
  for (auto [secs, text] : {std::pair<int64_t, const char*>{0, "0s"}, {59, "59s"}, {60, "1m00s"}, {3599, "59m59s"},
                            {3600, "1h00m"}, {360000, "100h00m"}, {-3, "0s"}})
    EXPECT_EQ(durationText(secs), text) << secs;
}

}  // namespace
}  // namespace kiv::driver
