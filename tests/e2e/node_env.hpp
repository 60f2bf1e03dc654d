// Running the real kiv-node in tests: a private copy of the executable (so that no
// kiv-node.json beside the build output is seen), a private HOME, and helpers to start
// it and read its output.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace kiv::e2e {

using namespace std::chrono_literals;
using test::Process;
using test::ProcessSpec;
using test::Stream;
using test::TempDir;

// A copy of kiv-node in a directory of its own.
class NodeBinary {
 public:
  NodeBinary();
  const std::filesystem::path& path() const { return exe_; }
  std::filesystem::path dir() const { return exe_.parent_path(); }

 private:
  TempDir dir_;
  std::filesystem::path exe_;
};

// One test's surroundings: a binary (shared unless the test needs its own), HOME and a
// data directory.
class NodeEnv {
 public:
  explicit NodeEnv(bool ownBinary = false);
  std::string home() const { return home_.str(); }
  std::string dataDir() const { return (home_ / "data").string(); }
  const NodeBinary& binary() const { return *bin_; }

  ProcessSpec procSpec(std::vector<std::string> args) const;
  test::RunResult run(std::vector<std::string> args, std::string_view input = {}, Process::ms timeout = 20000ms) const;
  std::unique_ptr<Process> start(std::vector<std::string> args) const;

  // The environment variables the node reads, set for each run.
  std::map<std::string, std::optional<std::string>> env;

 private:
  TempDir home_;
  std::shared_ptr<NodeBinary> bin_;
};

// A loopback TCP port that nothing listens on right now.
int freePort();

// Options that keep a node off the network: no hub, no seeds, no listener.
std::vector<std::string> offline(std::vector<std::string> more);

}  // namespace kiv::e2e
