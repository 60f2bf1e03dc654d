// A hub outage longer than the finality depth, end to end: kiv-hub following the seed, two
// hybrid miners (one of which seals blocks alone while the hub is away) and the seed, all
// real processes on loopback. After the hub returns, every node and the hub must stand on
// one head that holds the hub's blocks of before and after the outage, with no bans.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>

#include "core/json_read.hpp"
#include "loop_fixture.hpp"
#include "support/hub_process.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct NodeView {
  int64_t height = -2;
  std::string hash;
  int64_t bans = -1;
};

NodeView nodeView(HttpClient& client, int bridgePort) {
  HttpRequest rq;
  rq.url = "http://127.0.0.1:" + std::to_string(bridgePort) + "/status";
  auto r = client.send(Context().withTimeout(3s), rq);
  NodeView v;
  if (!r.err.ok() || r.status != 200) return v;
  auto doc = json::parse(r.body);
  if (!doc) return v;
  std::string_view hash;
  if ((*doc)["height"].get(v.height) || (*doc)["headHash"].get(hash) || (*doc)["banCount"].get(v.bans))
    return NodeView{};
  v.hash = std::string(hash);
  return v;
}

// The hub's chain as (height, hash) pairs.
std::vector<std::pair<int64_t, std::string>> hubChain(HttpClient& client, const std::string& url) {
  std::vector<std::pair<int64_t, std::string>> out;
  for (int64_t from = 0;;) {
    HubHeadView head;
    auto page = fetchHubBlocks(Context().withTimeout(5s), client, url, from, 100, &head);
    if (!page || page->empty()) return out;
    for (const auto& b : *page) out.emplace_back(b.Height, b.Hash);
    from += int64_t(page->size());
    if (from > head.headHeight) return out;
  }
}

// The node's block hashes at the heights given (empty text where it has none).
std::string nodeHashAt(HttpClient& client, int bridgePort, int64_t height) {
  HttpRequest rq;
  rq.url = "http://127.0.0.1:" + std::to_string(bridgePort) + "/blocks?from=" + std::to_string(height) + "&limit=1";
  auto r = client.send(Context().withTimeout(3s), rq);
  if (!r.err.ok() || r.status != 200) return "";
  auto doc = json::parse(r.body);
  if (!doc) return "";
  simdjson::dom::array blocks;
  if ((*doc)["blocks"].get(blocks) || blocks.size() == 0) return "";
  std::string_view hash;
  if (blocks.at(0)["hash"].get(hash)) return "";
  return std::string(hash);
}

TEST(HubOutage, AfterTheHubReturnsEveryNodeAndTheHubStandOnOneHeadWithTheHubsBlocks) {
  test::TempDir root;
  fs::create_directories(root / "bin");
  fs::copy_file(fs::path(KIV_BIN_DIR) / "kiv-node", root / "bin" / "kiv-node");
  fs::create_directories(root / "home");
  const std::string node = (root / "bin" / "kiv-node").string();
  const std::string hubFile = (root / "hub.jsonl").string();

  const int p2p[3] = {test::freeLoopbackPort(), test::freeLoopbackPort(), test::freeLoopbackPort()};
  const int bridge[3] = {test::freeLoopbackPort(), test::freeLoopbackPort(), test::freeLoopbackPort()};
  auto addr = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  const std::vector<std::string> hubArgs = {"--difficulty-bits", "16", "--data-file", hubFile, "--follow",
                                            "http://" + addr(bridge[0]), "--follow-interval-ms", "100"};
  auto hub = std::make_unique<test::HubProcess>(hubArgs);
  ASSERT_FALSE(hub->url().empty()) << hub->error();
  const std::string hubPort = hub->port();

  const char* names[3] = {"seed", "miner1", "miner2"};
  std::vector<std::unique_ptr<test::Process>> nodes;
  for (int i = 0; i < 3; ++i) {
    test::ProcessSpec proc;
    proc.program = node;
    proc.env["HOME"] = (root / "home").string();
    std::string peers = addr(p2p[(i + 1) % 3]) + "," + addr(p2p[(i + 2) % 3]);
    proc.args = {"--json", "--hub", hub->url(), "--seeds=", "--public", "--listen", addr(p2p[i]), "--advertise",
                 addr(p2p[i]), "--peers", peers, "--bridge-api", addr(bridge[i]), "--data-dir",
                 (root / names[i]).string(), "--finality-depth", "4"};
    if (i == 0) {
      proc.args.push_back("--seed-only");
    } else {
      // miner1 seals blocks alone while the hub is away; miner2 only falls back.
      std::vector<std::string> more = {"--address", test::testKey(i).prefixed(), "--worker", names[i],
                                       "--threads", "1", "--mine-diff-bits", i == 1 ? "22" : "64"};
      proc.args.insert(proc.args.end(), more.begin(), more.end());
    }
    nodes.push_back(std::make_unique<test::Process>(proc));
  }
  auto dump = [&] {
    std::string s;
    for (int i = 0; i < 3; ++i) s += std::string("--- ") + names[i] + "\n" + nodes[i]->text(test::Stream::Err);
    return s;
  };

  HttpClient client;
  // The bounds leave room for a sanitizer build, whose search is several times slower, running
  // beside the rest of the suite (seen: 54 s for the whole test there, 2 s in a normal build).
  ASSERT_TRUE(test::waitUntil([&] { return nodeView(client, bridge[0]).height >= 5; }, 120s)) << dump();
  hub->process().signal(SIGTERM);
  ASSERT_TRUE(hub->process().wait(10s).has_value());

  // The outage lasts until miner1's blocks lie deeper than the finality depth above the
  // hub's last block, and have reached the seed.
  const int64_t hubHeight = [&] {
    test::HubProcess reader({"--data-file", hubFile});  // reads the file without following
    return reader.stat("height");
  }();
  ASSERT_GE(hubHeight, 5);
  ASSERT_TRUE(test::waitUntil([&] { return nodeView(client, bridge[0]).height >= hubHeight + 8; }, 120s)) << dump();

  hub = std::make_unique<test::HubProcess>(hubArgs, "127.0.0.1:" + hubPort);
  ASSERT_FALSE(hub->url().empty()) << hub->error();
  const auto back = std::chrono::steady_clock::now();
  const int64_t restartHeight = hub->stat("height");
  EXPECT_GE(restartHeight, hubHeight + 8);  // it went on from the network's head

  // One head everywhere, holding hub blocks sealed after the return.
  NodeView v[3];
  std::string hubHead;
  bool one = test::waitUntil(
      [&] {
        for (int i = 0; i < 3; ++i) v[i] = nodeView(client, bridge[i]);
        auto chain = hubChain(client, hub->url());
        hubHead = chain.empty() ? "" : chain.back().second;
        return !chain.empty() && chain.back().first >= restartHeight + 3 && v[0].hash == hubHead &&
               v[1].hash == hubHead && v[2].hash == hubHead;
      },
      60s);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  ASSERT_TRUE(one) << "hub " << hubHead << ", seed " << v[0].hash << ", miner1 " << v[1].hash << ", miner2 "
                   << v[2].hash << "\n" << dump();
  RecordProperty("seconds_to_one_head", std::to_string(secs));

  // Every block of the hub's chain, from before the outage and after it, is the seed's.
  auto chain = hubChain(client, hub->url());
  for (const auto& [height, hash] : chain) {
    if (height > v[0].height) break;
    ASSERT_EQ(nodeHashAt(client, bridge[0], height), hash) << "height " << height;
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(v[i].bans, 0) << names[i];

  for (auto& n : nodes) n->signal(SIGINT);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(nodes[i]->wait(20s), std::optional<int>(0)) << names[i];
}

}  // namespace
}  // namespace kiv
