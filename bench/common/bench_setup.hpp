// The set-up the benchmark programs share: sizes from the environment, wall time, medians
// of rounds, and chains written into temporary data directories and loaded from there.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/ledger.hpp"
#include "support/tempdir.hpp"

namespace kiv::bench {

using Clock = std::chrono::steady_clock;

// The positive whole number in the environment variable, or def when it is unset or not one.
int envInt(const char* name, int def);

double secondsSince(Clock::time_point t0);

// The middle value (the mean of the middle two for an even count; 0 for none).
double median(std::vector<double> v);

// A temporary data directory, removed with everything in it at the end, holding the chain
// file a node or a store starts from.
class ChainDir {
 public:
  ChainDir() = default;  // no chain file yet
  explicit ChainDir(const std::vector<Block>& blocks);
  // A copy of another directory's chain file.
  explicit ChainDir(const std::filesystem::path& chainFile);
  ChainDir(const ChainDir&) = delete;
  ChainDir& operator=(const ChainDir&) = delete;

  std::string str() const { return dir_.str(); }
  std::filesystem::path chainFile() const { return dir_ / "chain.jsonl"; }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  test::TempDir dir_;
};

// The store of a data directory, loaded as a node loads it (finality depth 6). The program
// ends with a message naming the directory when it cannot be loaded, or when it holds
// another height than wantHeight. threads: those of the store's checks (0: one per CPU).
std::unique_ptr<ChainStore> openStore(const std::string& dir, const std::string& genesisHash, double minFeeDravo,
                                      std::optional<int64_t> wantHeight = std::nullopt, int threads = 0);

}  // namespace kiv::bench
