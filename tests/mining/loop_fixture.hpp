// A mining loop running on its own thread against a real chain store in a temporary
// directory, a fake node and whatever hub the test points it at.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "ledger/ledger.hpp"
#include "mining/mining_loop.hpp"
#include "support/fake_node.hpp"
#include "support/http_script.hpp"
#include "support/signing.hpp"
#include "support/tempdir.hpp"
#include "support/wait.hpp"

namespace kiv::test {

using namespace std::chrono_literals;

// Runs runMiningLoop on a background thread and lets a test watch it from outside. The harness
// owns the store, chain, node, feed and configuration handed to the loop; a test adjusts them,
// calls start(), and ends with stop() or the destructor, which cancel the context and wait for the
// loop. What the loop reports goes into the event recorder, whose lists are guarded by one mutex
// because the test reads them while the loop runs. The free functions build the hub's side:
// scripted replies, jobs on a given block, and pages cut from a list of blocks.
class RecordingEvents : public MiningEvents {
 public:
  void fallbackStatus() override {
    std::lock_guard lk(mu);
    ++fallbacks;
  }
  void hubStatus(const WorkJob& job) override {
    std::lock_guard lk(mu);
    statuses.push_back(job);
  }
  void hubBlock(const SubmitResp& r) override {
    std::lock_guard lk(mu);
    hubBlocks.push_back(r);
  }
  void sealedBlock(const Block& b) override {
    std::function<void(const Block&)> hook;
    {
      std::lock_guard lk(mu);
      sealed.push_back(b);
      hook = onSealed;
    }
    // Called after the lock is released: the mutex is not recursive, so a hook that asks for
    // sealedCount() or uses with() would otherwise deadlock on its own thread.
    if (hook) hook(b);
  }
  void waitingForGenesis(const std::string& hash) override {
    std::lock_guard lk(mu);
    waiting.push_back(hash);
  }
  void blockNotStored(int64_t height, const Error& err) override {
    std::lock_guard lk(mu);
    notStored.emplace_back(height, err.message());
  }
  void hubBlockRefused(int64_t height, const Error& err) override {
    std::lock_guard lk(mu);
    hubRefused.emplace_back(height, err.message());
  }
  void hubParted(int64_t common, int64_t hubHeight, int64_t localHeight, bool following) override {
    std::lock_guard lk(mu);
    partings.push_back({common, hubHeight, localHeight, following});
  }
  void hubBehind(int64_t hubHeight, int64_t localHeight, std::chrono::milliseconds window) override {
    std::lock_guard lk(mu);
    behind.push_back({hubHeight, localHeight, window});
  }
  struct Behind {
    int64_t hubHeight, localHeight;
    std::chrono::milliseconds window;
  };
  // Filled by position from hubParted's arguments. Three members share a type, so a changed order
  // would still compile and swap the heights silently.
  struct Parting {
    int64_t common, hubHeight, localHeight;
    bool following;
  };
  // Runs f with the mutex held and returns its result by value, so a list can be copied out whole.
  // f must not call with() or one of the counters below, which lock the same mutex.
  template <class F>
  auto with(F f) {
    std::lock_guard lk(mu);
    return f();
  }
  int fallbackCount() { return with([&] { return fallbacks; }); }
  size_t sealedCount() { return with([&] { return sealed.size(); }); }
  size_t hubBlockCount() { return with([&] { return hubBlocks.size(); }); }

  std::mutex mu;
  int fallbacks = 0;
  std::vector<WorkJob> statuses;
  std::vector<SubmitResp> hubBlocks;
  std::vector<Block> sealed;
  std::vector<std::string> waiting;
  std::vector<std::pair<int64_t, std::string>> notStored;
  std::vector<std::pair<int64_t, std::string>> hubRefused;
  std::vector<Parting> partings;
  std::vector<Behind> behind;
  std::function<void(const Block&)> onSealed;
};

class LoopHarness {
 public:
  explicit LoopHarness(bool withGenesis = true, const std::string& genesisHash = "") {
    auto s = openChainStore(dir.str(), genesisHash, 6, 0);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    store = std::move(s).value();
    if (withGenesis) {
      // Goes into the store before the chain state is built over it. Without genesis the test
      // starts the loop on the store as it was opened.
      EXPECT_TRUE(store->appendVerified(builtinGenesisBlock()).ok());
    }
    chain = std::make_unique<ChainState>(*store);
    node.watch(*chain);
    cfg.address = testKey(1).prefixed();
    cfg.worker = "rig-7";
    cfg.threads = 2;
    cfg.json = true;
  }
  ~LoopHarness() { stop(); }

  void start() {
    // Set before the thread exists, so the loop finds the fallback flag in place on its first
    // look.
    if (cfg.noHub) state.fallback.store(1);
    ended_ = std::async(std::launch::async, [this] {
      runMiningLoop(run, cfg, state, *chain, node, client, feed, events);
    });
  }
  // Cancels the run context; true when the loop returned within the time given.
  bool stop(std::chrono::milliseconds within = 20s) {
    run.cancel();
    if (!ended_.valid()) return true;
    bool ok = ended_.wait_for(within) == std::future_status::ready;
    ended_.wait();  // never leave the loop running on freed objects
    // An empty future is no longer valid(), so a second stop(), such as the destructor's after an
    // explicit one, returns true at once.
    ended_ = {};
    return ok;
  }
  // A zero wait only polls. False before start(), after stop(), and once the loop has returned by
  // itself.
  bool running() { return ended_.valid() && ended_.wait_for(0s) != std::future_status::ready; }

  TempDir dir;
  // Declared before chain, which is built on it: members are destroyed in reverse order, so the
  // chain state goes first.
  std::unique_ptr<ChainStore> store;
  std::unique_ptr<ChainState> chain;  // blocks go in here; the node follows it
  MiningLoopConfig cfg;
  MiningState state;
  FakeNode node;
  BlockFeed feed;
  RecordingEvents events;
  HttpClient client;
  // Nothing replaces it after stop() cancels it, so another start() would hand the loop a
  // cancelled context.
  Context run = Context().withCancel();

 private:
  std::future<void> ended_;
};

inline ScriptedReply reply(int status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

inline ScriptedReply hangReply() {
  ScriptedReply r;
  r.hang = true;
  return r;
}

// rfind from position 0 can match only at the start, so this tests for a prefix and ignores the
// query string that follows.
inline bool isWork(const ScriptedRequest& rq) { return rq.target.rfind("/api/mining/work", 0) == 0; }
inline bool isSubmit(const ScriptedRequest& rq) { return rq.target.rfind("/api/mining/submit", 0) == 0; }
inline bool isChain(const ScriptedRequest& rq) { return rq.target.rfind("/api/chain/blocks", 0) == 0; }

inline size_t countOf(const HttpScript& s, bool (*kind)(const ScriptedRequest&)) {
  size_t n = 0;
  for (const auto& rq : s.requests()) n += kind(rq) ? 1 : 0;
  return n;
}

// A job that any hash meets, for a miner address other than the loop's own.
inline WorkJob easyJob(const std::string& id, bool withPrefix = true) {
  WorkJob j;
  j.OK = true;
  j.JobID = id;
  j.Address = testKey(2).prefixed();
  j.Worker = "hub-side";
  j.Height = 1;
  j.PrevHash = builtinGenesisBlock().Hash;
  j.MerkleRoot = computeMerkleRoot({});
  if (withPrefix) j.HeaderPrefix = headerPrefix(j.Height, j.PrevHash, j.MerkleRoot, j.Address) + id + "|";
  // The largest 256-bit value, so no digest can be above it.
  j.TargetHex = std::string(64, 'f');
  j.MempoolCount = 4;
  return j;
}

// The same on another head.
inline WorkJob jobOn(const std::string& id, const Block& prev, bool withPrefix = true) {
  // Built without a prefix first, because the prefix contains the height and previous hash that
  // are replaced below.
  WorkJob j = easyJob(id, false);
  j.Height = prev.Height + 1;
  j.PrevHash = prev.Hash;
  if (withPrefix) j.HeaderPrefix = headerPrefix(j.Height, j.PrevHash, j.MerkleRoot, j.Address) + id + "|";
  return j;
}

// The value of a decimal query parameter of a request target, or def.
inline int64_t queryInt(const std::string& target, const std::string& key, int64_t def) {
  const std::string k = key + "=";
  for (size_t at = target.find('?'); at != std::string::npos; at = target.find('&', at + 1)) {
    // The key must follow '?' or '&' directly, so "from" does not match inside a longer name. For
    // "?from=3&limit=50", "from" hands stoll "3&limit=50", which stops at '&' and gives 3. A value
    // without digits throws.
    if (target.compare(at + 1, k.size(), k) == 0) return std::stoll(target.substr(at + 1 + k.size()));
  }
  return def;
}

// A chain page of a hub that holds `chain`, as kiv-hub answers "from" and "limit".
inline ScriptedReply chainPageOf(const std::vector<Block>& chain, const ScriptedRequest& rq) {
  // Blocks are indexed by height, so chain must begin with genesis, have no gaps and not be empty.
  // With 250 blocks, from=200 and limit=500 give a limit of 100 and blocks 200 to 249; a start
  // past the end gives no blocks, but still the head.
  ChainBlocksResp page;
  page.OK = true;
  page.HeadHeight = chain.back().Height;
  page.HeadHash = chain.back().Hash;
  page.TotalBlocks = int64_t(chain.size());
  const int64_t from = std::max<int64_t>(0, queryInt(rq.target, "from", 0));
  const int64_t limit = std::clamp<int64_t>(queryInt(rq.target, "limit", 100), 1, 100);
  for (int64_t h = from; h < int64_t(chain.size()) && h < from + limit; ++h) page.Blocks.push_back(chain[size_t(h)]);
  return reply(200, json::encode(page).value());
}

inline std::string closedPortURL() {
  uint16_t port;
  {
    // The script lives just long enough to yield a port number; it is destroyed before the URL is
    // returned.
    HttpScript gone(nullptr);
    port = gone.port();
  }
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace kiv::test
