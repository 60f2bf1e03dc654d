// kiv-hub following a node's chain: a scripted node serves /blocks as the bridge API does,
// and the real kiv-hub process takes what it serves.
#include <gtest/gtest.h>

#include <mutex>

#include "core/json_object.hpp"
#include "ledger/ledger.hpp"
#include "mining/hub_client.hpp"
#include "support/http_script.hpp"
#include "support/hub_process.hpp"
#include "support/signing.hpp"
#include "support/tempdir.hpp"
#include "support/wait.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::HubProcess;

int64_t queryInt(const std::string& target, const std::string& key, int64_t def) {
  const std::string k = key + "=";
  for (size_t at = target.find('?'); at != std::string::npos; at = target.find('&', at + 1))
    if (target.compare(at + 1, k.size(), k) == 0) return std::stoll(target.substr(at + 1 + k.size()));
  return def;
}

// A node whose chain the test sets; /blocks answers as the bridge API does.
class ScriptedNode {
 public:
  explicit ScriptedNode(std::vector<Block> chain)
      : chain_(std::move(chain)), srv_([this](const test::ScriptedRequest& rq) { return answer(rq); }) {}
  void setChain(std::vector<Block> chain) {
    std::lock_guard lk(mu_);
    chain_ = std::move(chain);
  }
  std::string url() const { return srv_.url(); }

 private:
  test::ScriptedReply answer(const test::ScriptedRequest& rq) {
    test::ScriptedReply r;
    if (rq.target.rfind("/blocks", 0) != 0) {
      r.status = 404;
      return r;
    }
    std::lock_guard lk(mu_);
    const int64_t from = std::max<int64_t>(0, queryInt(rq.target, "from", 0));
    const int64_t limit = std::clamp<int64_t>(queryInt(rq.target, "limit", 100), 1, 100);
    std::string blocks;
    for (int64_t h = from; h < int64_t(chain_.size()) && h < from + limit; ++h)
      blocks += (blocks.empty() ? "" : ",") + json::encode(chain_[size_t(h)]).value();
    r.body = "{\"blocks\":" + (blocks.empty() ? std::string("null") : "[" + blocks + "]") +
             ",\"height\":" + std::to_string(chain_.size() - 1) + ",\"ok\":true}";
    return r;
  }

  std::mutex mu_;
  std::vector<Block> chain_;
  test::HttpScript srv_;
};

std::string hubHeadHash(const std::string& hubURL) {
  HttpClient c;
  HubHeadView head;
  auto page = fetchHubBlocks(Context().withTimeout(10s), c, hubURL, 0, 1, &head);
  return page ? head.headHash : "";
}

TEST(KivHubFollow, StartsFromTheNetworksHeadAndKeepsTakingItsBlocks) {
  auto chain = test::makeChain(21);
  ScriptedNode node({chain.begin(), chain.begin() + 16});
  test::TempDir dir;
  const std::string file = (dir / "hub.jsonl").string();
  HubProcess hub({"--difficulty-bits", "4", "--data-file", file, "--follow", node.url(), "--follow-interval-ms", "50"});
  ASSERT_FALSE(hub.url().empty()) << hub.error();
  EXPECT_EQ(hub.stat("height"), 15);  // before it serves its first job

  // Its jobs build on that head.
  HttpClient client;
  auto job = fetchWork(Context().withTimeout(10s), client, hub.url(), test::testKey(1).prefixed(), "w");
  ASSERT_TRUE(job.ok()) << job.error().message();
  EXPECT_EQ(job->Height, 16);
  EXPECT_EQ(job->PrevHash, chain[15].Hash);

  node.setChain(chain);
  ASSERT_TRUE(test::waitUntil([&] { return hub.stat("height") == 20; }));
  EXPECT_EQ(hubHeadHash(hub.url()), chain[20].Hash);

  // What it took is in its data file: a restart without a node to follow starts there.
  hub.process().signal(SIGTERM);
  hub.process().wait(5s);
  HubProcess again({"--data-file", file});
  ASSERT_FALSE(again.url().empty()) << again.error();
  EXPECT_EQ(again.stat("height"), 20);
  EXPECT_EQ(hubHeadHash(again.url()), chain[20].Hash);
}

TEST(KivHubFollow, ANodesForkReplacesTheHubsBranchOnlyWithMoreWork) {
  // The hub and the node share blocks 0..5; the hub's own branch above is 3 blocks of 8 bits.
  auto base = test::makeChain(6);
  auto hubChain = base;
  test::extendChain(hubChain, 3, 0, 8, "hub-side");
  struct Case {
    const char* name;
    int nodeBlocks;
    double nodeBits;
    bool taken;
  };
  for (const Case& c : {Case{"heavier node branch", 5, 8, true}, Case{"longer but lighter node branch", 5, 2, false}}) {
    SCOPED_TRACE(c.name);
    auto nodeChain = base;
    test::extendChain(nodeChain, c.nodeBlocks, 0, c.nodeBits, "node-side");
    test::TempDir dir;
    const std::string file = (dir / "hub.jsonl").string();
    test::writeChainFile(file, hubChain);
    ScriptedNode node(nodeChain);
    HubProcess hub({"--difficulty-bits", "4", "--data-file", file, "--follow", node.url()});
    ASSERT_FALSE(hub.url().empty()) << hub.error();
    const auto& want = c.taken ? nodeChain : hubChain;
    EXPECT_EQ(hub.stat("height"), want.back().Height);
    EXPECT_EQ(hubHeadHash(hub.url()), want.back().Hash);
    hub.process().signal(SIGTERM);
    hub.process().wait(5s);
    HubProcess again({"--data-file", file});  // the file holds the same chain
    ASSERT_FALSE(again.url().empty()) << again.error();
    EXPECT_EQ(hubHeadHash(again.url()), want.back().Hash);
  }
}

TEST(KivHubFollow, ANodeThatCannotBeReadLeavesTheHubServing) {
  // Not a node at all: the hub says so and serves its own chain.
  test::HttpScript notANode([](const test::ScriptedRequest&) {
    test::ScriptedReply r;
    r.body = "<html>hello</html>";
    r.contentType = "text/html";
    return r;
  });
  HubProcess hub({"--follow", notANode.url(), "--follow-interval-ms", "50"});
  ASSERT_FALSE(hub.url().empty()) << hub.error();
  EXPECT_EQ(hub.stat("height"), 0);
  EXPECT_TRUE(hub.process().running());
}

}  // namespace
}  // namespace kiv
