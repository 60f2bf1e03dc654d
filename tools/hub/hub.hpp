// The hub stand-in's state: its chain (from the built-in genesis block, optionally kept in
// a file), the jobs it handed out and the miners' balances; and the answers to the three
// requests of the hub protocol, plus a test-only control route.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "ledger/verify_pool.hpp"
#include "ledger/records.hpp"
#include "mining/hub_client.hpp"

namespace kiv::hub {

struct HubOptions {
  double difficultyBits = 16;
  std::string dataFile;     // empty: the chain lives in memory only
  bool testRoutes = false;  // POST /test/mode and GET /test/stats
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};  // held back this long before it is sent
};

class Hub {
 public:
  static Result<std::unique_ptr<Hub>> open(const HubOptions& opts);

  Reply handle(std::string_view method, std::string_view target, std::string_view body);
  int64_t height();

  // The hub's blocks from `from` on (at most limit), for a follower comparing chains.
  std::vector<std::string> hashesFrom(int64_t from, int64_t limit);
  // Takes a node's blocks `from` (consecutive, ascending, starting at most one above the
  // hub's head): those that extend the hub's chain are appended; when they fork from it,
  // the node's branch replaces the hub's above the fork if it carries more work. Blocks are
  // checked with the chain rules first; the first that fails ends the call with its error.
  // Returns how many blocks of the hub's chain changed.
  Result<int64_t> takeNetworkBlocks(const std::vector<Block>& blocks);

 private:
  struct Job {
    std::string id;
    std::string address;
    std::string worker;
    int64_t height = 0;
    std::string prevHash;
    std::string merkleRoot;
    std::string prefix;
    std::string targetHex;
  };
  struct Miner {
    double balance = 0;
    int64_t accepted = 0;
  };
  // Failure switches for tests.
  enum class Mode { Normal, Unavailable, Conflict, TooMany, Garbage, Slow, Flaky };

  explicit Hub(HubOptions o) : opts_(std::move(o)) {}
  Status load();
  Reply work(std::string_view query);
  Reply submit(std::string_view body);
  Reply chainPage(std::string_view query);
  Reply control(std::string_view body);
  Reply stats();
  WorkJob newJob(const std::string& address, const std::string& worker);  // mu_ held
  Status rewriteFile();  // mu_ held: the data file from chain_

  HubOptions opts_;
  VerifyPool verify_;  // the transfers of the blocks it loads and follows
  std::mutex mu_;
  std::vector<Block> chain_;
  std::map<std::string, Job> jobs_;
  std::deque<std::string> jobOrder_;  // oldest first, to bound the table
  std::map<std::string, Miner> miners_;
  uint64_t nextJob_ = 1;
  double poolPaid_ = 0;
  Mode mode_ = Mode::Normal;
  int64_t retryAfter_ = 0;
  int64_t slowMs_ = 60000;
  int64_t flakyPercent_ = 0;  // Flaky: the share of API answers that are 503
  int64_t workCount_ = 0, submitCount_ = 0, chainCount_ = 0;
};

}  // namespace kiv::hub
