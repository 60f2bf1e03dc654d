// The local network end to end: kiv-hub, two hybrid miners that peer with each other and
// a seed node, all real processes on loopback. They must end on the same head.
#include "support/ports.hpp"
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "core/json_read.hpp"
#include "loop_fixture.hpp"
#include "support/hub_process.hpp"
#include "support/process.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int freePort() { return kiv::test::freeLoopbackPort(); }

struct Head {
  int64_t height = -2;
  std::string hash;
};

Head statusHead(HttpClient& client, int bridgePort) {
  HttpRequest rq;
  rq.url = "http://127.0.0.1:" + std::to_string(bridgePort) + "/status";
  auto r = client.send(Context().withTimeout(3s), rq);
  Head h;
  if (!r.err.ok() || r.status != 200) return h;
  auto doc = json::parse(r.body);
  if (!doc) return h;
  std::string_view hash;
  if ((*doc)["height"].get(h.height) || (*doc)["headHash"].get(hash)) return Head{};
  h.hash = std::string(hash);
  return h;
}

TEST(LocalNetwork, TwoMinersAndASeedConvergeOnTheHubsChain) {
  test::TempDir root;
  // A private copy of the node, so that no configuration file beside the build is read.
  fs::create_directories(root / "bin");
  fs::copy_file(fs::path(KIV_BIN_DIR) / "kiv-node", root / "bin" / "kiv-node");
  fs::create_directories(root / "home");
  const std::string node = (root / "bin" / "kiv-node").string();

  test::HubProcess hub({"--difficulty-bits", "14"});
  ASSERT_FALSE(hub.url().empty()) << hub.error();

  const int p2p[3] = {freePort(), freePort(), freePort()};
  const int bridge[3] = {freePort(), freePort(), freePort()};
  auto addr = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  const char* names[3] = {"seed", "miner1", "miner2"};
  std::vector<std::unique_ptr<test::Process>> nodes;
  for (int i = 0; i < 3; ++i) {
    test::ProcessSpec procSpec;
    procSpec.program = node;
    procSpec.env["HOME"] = (root / "home").string();
    std::string peers = addr(p2p[(i + 1) % 3]) + "," + addr(p2p[(i + 2) % 3]);
    procSpec.args = {"--json", "--hub", hub.url(), "--seeds=", "--public", "--listen", addr(p2p[i]), "--advertise",
                 addr(p2p[i]), "--peers", peers, "--bridge-api", addr(bridge[i]), "--data-dir",
                 (root / names[i]).string()};
    if (i == 0) {
      procSpec.args.push_back("--seed-only");
    } else {
      // Out of reach for the miners' own blocks: once the hub is gone nothing new appears.
      std::vector<std::string> more = {"--address", test::testKey(1).prefixed(), "--worker", names[i],
                                       "--threads", "1", "--mine-diff-bits", "64"};
      procSpec.args.insert(procSpec.args.end(), more.begin(), more.end());
    }
    nodes.push_back(std::make_unique<test::Process>(procSpec));
  }

  ASSERT_TRUE(test::waitUntil([&] { return hub.stat("height") >= 5; }, 60s)) << nodes[1]->text(test::Stream::Err);
  EXPECT_TRUE(nodes[1]->waitForText(test::Stream::Out, "\"type\":\"block\"", 30s));
  EXPECT_TRUE(nodes[2]->waitForText(test::Stream::Out, "\"type\":\"block\"", 30s));
  // A miner keeps only the hub's blocks that follow its own chain, and relays the rest; a
  // peer that is itself behind cannot take those either. The seed, which reads the hub's
  // chain every two seconds, holds it whatever the order of the relays: the hub stops
  // once the seed has the first five of its blocks.
  HttpClient client;
  ASSERT_TRUE(test::waitUntil([&] { return statusHead(client, bridge[0]).height >= 5; }, 60s))
      << nodes[0]->text(test::Stream::Err);
  hub.process().signal(SIGTERM);
  ASSERT_TRUE(hub.process().wait(10s).has_value());

  Head heads[3];
  bool same = test::waitUntil(
      [&] {
        for (int i = 0; i < 3; ++i) heads[i] = statusHead(client, bridge[i]);
        return heads[0].height >= 5 && heads[0].hash == heads[1].hash && heads[0].hash == heads[2].hash;
      },
      60s);
  EXPECT_TRUE(same) << "seed " << heads[0].height << " " << heads[0].hash << ", miner1 " << heads[1].height << " "
                    << heads[1].hash << ", miner2 " << heads[2].height << " " << heads[2].hash;

  for (auto& n : nodes) n->signal(SIGINT);
  for (int i = 0; i < 3; ++i) {
    auto st = nodes[i]->wait(20s);
    EXPECT_EQ(st, std::optional<int>(0)) << names[i] << ": " << nodes[i]->text(test::Stream::Err);
  }
}

}  // namespace
}  // namespace kiv
