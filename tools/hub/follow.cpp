#include "follow.hpp"

#include <algorithm>
#include <vector>

#include "core/json_object.hpp"
#include "core/text.hpp"
#include "ledger/ledger.hpp"
#include "mining/hub_client.hpp"

namespace kiv::hub {

namespace {

struct NodeBlocksPage {
  bool OK = false;
  std::string Error;
  int64_t Height = -1;
  std::vector<Block> Blocks;
};

}  // namespace
}  // namespace kiv::hub

template <>
struct kiv::json::Schema<kiv::hub::NodeBlocksPage> {
  using T = kiv::hub::NodeBlocksPage;
  static constexpr auto fields = std::make_tuple(field("ok", &T::OK), field("error", &T::Error),
                                                 field("height", &T::Height), field("blocks", &T::Blocks));
};

namespace kiv::hub {

namespace {

constexpr int64_t kPage = 100;
// A fork this far below the hub's head is looked for; a node's branch this long is taken.
constexpr int64_t kMaxForkDepth = 10000;
constexpr int64_t kMaxRounds = 200;
constexpr size_t kNodeAnswerLimit = 16 << 20;

Result<NodeBlocksPage> nodeBlocks(const Context& ctx, HttpClient& client, const std::string& nodeURL, int64_t from) {
  HttpRequest rq;
  rq.url = strf("%s/blocks?from=%lld&limit=%lld", std::string(trimBaseURL(nodeURL)).c_str(), (long long)from,
                (long long)kPage);
  rq.bodyLimit = kNodeAnswerLimit;
  rq.userAgent = "kiv-hub";
  HttpResponse r = client.send(ctx, rq);
  if (!r.err.ok()) return r.err.error();
  if (r.status != 200) return errorf("node blocks HTTP %d", r.status);
  auto page = json::decode<NodeBlocksPage>(r.body);
  if (!page) return page.error();
  if (!page->OK) return Error("node blocks: " + page->Error);
  for (size_t i = 0; i < page->Blocks.size(); ++i)
    if (page->Blocks[i].Height != from + int64_t(i)) return Error("node blocks: a page out of order");
  return page;
}

// The first height where the node's chain holds another block than the hub's (the hub's
// head + 1 when they agree up to it), looked for a page at a time from the hub's head down.
Result<int64_t> forkHeight(const Context& ctx, Hub& hub, HttpClient& client, const std::string& nodeURL,
                           int64_t hubHead) {
  for (int64_t from = std::max<int64_t>(1, hubHead - kPage + 1);; from = std::max<int64_t>(1, from - kPage)) {
    auto page = nodeBlocks(ctx, client, nodeURL, from);
    if (!page) return page.error();
    auto ours = hub.hashesFrom(from, kPage);
    size_t i = 0;
    while (i < page->Blocks.size() && i < ours.size() && page->Blocks[i].Hash == ours[i]) ++i;
    // Agreement at the bottom of the window (or only the genesis block below it) ends the search.
    if (i > 0 || from == 1) return from + int64_t(i);
    if (hubHead - from >= kMaxForkDepth) return Error("the node's chain forks from the hub's too far down");
  }
}

}  // namespace

Result<int64_t> followOnce(const Context& ctx, Hub& hub, HttpClient& client, const std::string& nodeURL) {
  int64_t taken = 0;
  for (int round = 0; round < kMaxRounds; ++round) {
    const int64_t hubHead = hub.height();
    auto page = nodeBlocks(ctx, client, nodeURL, hubHead + 1);
    if (!page) return page.error();
    if (page->Height <= hubHead || page->Blocks.empty()) return taken;
    auto headHash = hub.hashesFrom(hubHead, 1);
    std::vector<Block> blocks = std::move(page->Blocks);
    if (headHash.empty() || blocks.front().PrevHash != headHash.front()) {
      // The node's chain forked from the hub's: its branch from the fork on.
      auto fork = forkHeight(ctx, hub, client, nodeURL, hubHead);
      if (!fork) return fork.error();
      blocks.clear();
      for (int64_t from = *fork; from <= page->Height && int64_t(blocks.size()) < kMaxForkDepth;) {
        auto more = nodeBlocks(ctx, client, nodeURL, from);
        if (!more) return more.error();
        if (more->Blocks.empty()) break;
        from += int64_t(more->Blocks.size());
        for (auto& b : more->Blocks) blocks.push_back(std::move(b));
      }
    }
    auto n = hub.takeNetworkBlocks(blocks);
    if (!n) return n.error();
    if (*n == 0) return taken;
    taken += *n;
  }
  return taken;
}

Follower::Follower(Hub& hub, FollowOptions opts) : hub_(hub), opts_(std::move(opts)) {
  thread_ = std::thread([this] {
    std::string lastError;
    while (!run_.done()) {
      Context round = run_.withTimeout(std::chrono::seconds(30));
      auto r = followOnce(round, hub_, client_, opts_.nodeURL);
      round.cancel();
      // A node that cannot be read is said once per kind of failure, not every round.
      std::string err = r ? "" : r.error().message();
      if (!err.empty() && err != lastError && !run_.done())
        std::fprintf(stderr, "kiv-hub: following %s: %s\n", opts_.nodeURL.c_str(), err.c_str());
      if (r && *r > 0) std::fprintf(stdout, "kiv-hub: took %lld blocks of the network, height=%lld\n",
                                    (long long)*r, (long long)hub_.height());
      std::fflush(stdout);
      lastError = err;
      run_.waitFor(opts_.interval);
    }
  });
}

Follower::~Follower() { stop(); }

void Follower::stop() {
  run_.cancel();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kiv::hub
