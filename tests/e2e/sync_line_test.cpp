// A long sync as its operator sees it, from a real node and a scripted peer that serves
// half of its chain, holds the rest for a while, then serves it: in console mode a line on
// standard error every interval while the sync runs (the height it reached of the height it
// syncs to, the rate, the time left) and one when it is done; in JSON mode no such line
// (the sync's figures are in "/metrics"). Either way the node ends on the peer's chain.
// A long sync from the hub is told the same way.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>

#include "core/json_write.hpp"
#include "mining/hub_client.hpp"
#include "scripted_hub.hpp"

#include "ledger/ledger.hpp"
#include "net/http_client.hpp"
#include "node_env.hpp"
#include "support/p2p_peer.hpp"
#include "support/signing.hpp"
#include "support/wait.hpp"

namespace kiv::e2e {
namespace {

constexpr int64_t kTop = 999;     // the peer's head
constexpr int64_t kHoldFrom = 500;  // heights the peer holds back at first

std::string metrics(const std::string& bridge) {
  HttpClient http;
  HttpRequest rq;
  rq.url = "http://" + bridge + "/metrics";
  auto r = http.send(Context().withTimeout(5s), rq);
  return r.err.ok() && r.status == 200 ? r.body : "";
}

bool hasSample(const std::string& body, const std::string& sample) {
  return body.find("\n" + sample + "\n") != std::string::npos;
}

TEST(E2ESyncLine, LongSyncIsToldWhileItRunsAndWhenItIsDone) {
  const auto chain = test::makeChain(int(kTop + 1));
  auto answer = [&](const P2PFrame& ask) {
    P2PFrame out;
    out.Type = "blocks";
    const int64_t from = std::clamp<int64_t>(ask.FromHeight, 0, kTop + 1);
    const int64_t to = std::min<int64_t>(from + ask.Limit, kTop + 1);
    out.Blocks.assign(chain.begin() + from, chain.begin() + to);
    return out;
  };
  const std::regex progressLine(R"(\[\d\d:\d\d:\d\d\] \[sync\] height (\d+) of (\d+) \((\d+)%\) \| (\d+) blocks/s \| )"
                                R"((\d+(m\d\d)?s left|time left not known yet) \| peers=1)");

  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "console");
    NodeEnv env;
    test::writeChainFile(env.dataDir() + "/chain.jsonl", {chain.begin(), chain.begin() + 10});
    env.env["KIV_SYNC_INTERVAL"] = "1";
    const std::string listen = "127.0.0.1:" + std::to_string(freePort());
    const std::string bridge = "127.0.0.1:" + std::to_string(freePort());
    std::vector<std::string> args = offline(
        {"--seed-only", "--public", "--listen", listen, "--bridge-api", bridge, "--data-dir", env.dataDir()});
    if (json) args.push_back("--json");
    auto p = env.start(args);
    // The peer dials once the node listens (after its chain load).
    std::unique_ptr<test::P2PTestConn> conn;
    const P2PFrame hello =
        test::testHello(test::testPeerID(), chain[0].Hash, kTop, chain[size_t(kTop)].Hash, test::chainWork(chain));
    std::string why;
    ASSERT_TRUE(test::waitUntil([&] { return (conn = test::P2PTestConn::join(listen, hello, &why)) != nullptr; }, 20s))
        << why << p->text(Stream::Err);

    // Serves the node's requests until done() holds, keeping those that reach holdFrom.
    std::vector<P2PFrame> held;
    auto serveUntil = [&](const std::function<bool()>& done, int64_t holdFrom, std::chrono::seconds limit) {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        auto f = conn->readFrame(100ms);
        if (!f || f->Type != "get_blocks") continue;
        if (f->FromHeight + f->Limit > holdFrom) held.push_back(*f);
        else if (!conn->send(answer(*f))) return false;
      }
      return done();
    };

    // Mid-sync: the console tells where the sync stands; the held heights are not reached.
    const auto syncStart = std::chrono::steady_clock::now();
    if (!json) {
      ASSERT_TRUE(serveUntil([&] { return p->text(Stream::Err).find("[sync] height ") != std::string::npos; },
                             kHoldFrom, 8s))
          << p->text(Stream::Err);
    } else {
      // The sync runs, as "/metrics" says, for longer than the line's interval.
      ASSERT_TRUE(serveUntil(
          [&] {
            return hasSample(metrics(bridge), "kiv_sync_target_height " + std::to_string(kTop)) &&
                   std::chrono::steady_clock::now() - syncStart > 2500ms;
          },
          kHoldFrom, 8s));
    }
    ASSERT_FALSE(held.empty());  // the node asked for more than it was given
    for (const auto& ask : held) ASSERT_TRUE(conn->send(answer(ask)));
    held.clear();
    ASSERT_TRUE(serveUntil([&] { return hasSample(metrics(bridge), "kiv_chain_height " + std::to_string(kTop)); },
                           INT64_MAX, 20s));
    const std::string done = "[sync] done: height " + std::to_string(kTop) + " in ";
    if (!json) {
      EXPECT_TRUE(p->waitForText(Stream::Err, done, 5s)) << p->text(Stream::Err);
    }

    conn->close();
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(10s), 0);
    p->waitForEnd(Stream::Err, 2s);
    p->waitForEnd(Stream::Out, 2s);
    auto store = openChainStore(env.dataDir(), "", 6, 0.0001);
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(store.value()->height(), kTop);
    EXPECT_EQ(store.value()->headHash(), chain[size_t(kTop)].Hash);

    const std::string err = p->text(Stream::Err);
    if (json) {
      EXPECT_EQ(err.find("[sync]"), std::string::npos) << err;
      continue;
    }
    // Every progress line speaks of the peer's head and of a height the node had reached:
    // below the held heights, until they were served.
    size_t lines = 0;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), progressLine); it != std::sregex_iterator(); ++it) {
      ++lines;
      const auto& m = *it;
      EXPECT_EQ(std::stoll(m[2]), kTop) << m[0];
      EXPECT_GE(std::stoll(m[1]), 9) << m[0];
      EXPECT_LT(std::stoll(m[3]), 100) << m[0];
      if (lines == 1) {
        EXPECT_LT(std::stoll(m[1]), kHoldFrom) << m[0];
      }
    }
    EXPECT_GE(lines, 1u) << err;
    EXPECT_EQ(err.find("[sync] stopped"), std::string::npos) << err;
  }
}

TEST(E2ESyncLine, LongSyncFromTheHubIsToldToo) {
  const auto chain = test::makeChain(int(kTop + 1));
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // The hub's chain pages; those that reach kHoldFrom wait until the test releases them.
  ScriptedHub hub([&](const HubRequest& rq) {
    const size_t at = rq.target.find("from=");
    if (rq.target.rfind("/api/chain/blocks", 0) != 0 || at == std::string::npos) return HubAnswer{404, "{}"};
    const int64_t from = std::clamp<int64_t>(std::stoll(rq.target.substr(at + 5)), 0, kTop + 1);
    if (from + kChainPageLimit > kHoldFrom) {
      std::unique_lock lk(mu);
      cv.wait_for(lk, 8s, [&] { return released; });
    }
    ChainBlocksResp page;
    page.OK = true;
    page.HeadHeight = kTop;
    page.HeadHash = chain[size_t(kTop)].Hash;
    page.TotalBlocks = kTop + 1;
    page.Blocks.assign(chain.begin() + from, chain.begin() + std::min<int64_t>(from + kChainPageLimit, kTop + 1));
    return HubAnswer{200, json::encode(page).value()};
  });
  auto release = [&] {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  };

  NodeEnv env;
  test::writeChainFile(env.dataDir() + "/chain.jsonl", {chain.begin(), chain.begin() + 10});
  env.env["KIV_SYNC_INTERVAL"] = "1";
  auto p = env.start({"--seed-only", "--seeds=", "--hub", hub.url(), "--data-dir", env.dataDir()});
  const bool told = p->waitForText(Stream::Err, "[sync] height ", 10s);
  release();
  ASSERT_TRUE(told) << p->text(Stream::Err);
  const std::string done = "[sync] done: height " + std::to_string(kTop) + " in ";
  EXPECT_TRUE(p->waitForText(Stream::Err, done, 15s)) << p->text(Stream::Err);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);
  p->waitForEnd(Stream::Err, 2s);

  auto store = openChainStore(env.dataDir(), "", 6, 0.0001);
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(store.value()->height(), kTop);
  // The line spoke of the hub's head and of a height below the pages held back.
  const std::string err = p->text(Stream::Err);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(\[sync\] height (\d+) of (\d+) \(\d+%\) \| \d+ blocks/s \| )"
                                                   R"([^|]+ \| from the hub\n)")))
      << err;
  EXPECT_EQ(std::stoll(m[2]), kTop);
  EXPECT_LT(std::stoll(m[1]), kHoldFrom);
  EXPECT_GE(std::stoll(m[1]), 9);
}

}  // namespace
}  // namespace kiv::e2e
