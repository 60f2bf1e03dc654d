// Nodes for tests: each with its own data directory and chain store, started on loopback.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ledger/ledger.hpp"
#include "p2p/p2p.hpp"
#include "support/tempdir.hpp"
#include "support/wait.hpp"

namespace kiv::test {

struct NodeOptions {
  bool isPublic = true;
  std::string listen = "127.0.0.1:0";
  std::string genesis;
  int64_t finality = 6;
  double minFee = 0;
  std::vector<std::string> bootstrap;
  std::string advertise;
  std::vector<Block> chain;  // written to the chain file before the store opens
  std::vector<std::pair<std::string, std::string>> files;  // name, text: in the data directory before the node is built
  bool start = true;
  std::function<void(P2PNode&)> beforeStart;
  std::function<void(const P2PTx&)> onNewTx;  // e.g. to shorten the node's timings
};

struct TestNode {
  TempDir dir;
  std::unique_ptr<ChainStore> chain;
  std::unique_ptr<P2PNode> node;
  Context ctx;
  std::mutex logMu;
  std::vector<std::string> logs;
  std::vector<Block> newBlocks;
  std::vector<std::string> alerts;  // the node's warnings to its operator

  std::vector<std::string> alertLines() {
    std::lock_guard lk(logMu);
    return alerts;
  }

  std::vector<std::string> logLines() {
    std::lock_guard lk(logMu);
    return logs;
  }
  bool logged(const std::string& part) {
    std::lock_guard lk(logMu);
    for (auto& l : logs)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string addr() const { return node->ListenAddrString(); }
  ~TestNode() {
    if (node) node->Stop();
    node.reset();
  }
};

std::unique_ptr<TestNode> makeNode(const NodeOptions& o = {});

}  // namespace kiv::test
