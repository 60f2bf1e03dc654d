// Whole programs on loopback: kiv-node, kiv-hub and kiv-wallet started as real processes,
// each node with its own HOME and data directory, read through its bridge API with the
// HTTP client, and TCP links between nodes that admit one connection at a time.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ledger/records.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/wait.hpp"

namespace kiv::net {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;
using test::Process;
using test::ProcessSpec;
using test::Stream;
using test::TempDir;

// A loopback TCP port that nothing listens on right now.
int freePort();
std::string loopback(int port);

// Polls pred every 50 ms until it holds or the timeout passes; the last answer.
using test::waitUntil;

struct HttpAnswer {
  int status = 0;  // 0: no answer (refused, timed out, unreadable)
  std::string body;
};
// One request through the HTTP client, bounded by the timeout.
HttpAnswer httpRequest(int port, const std::string& method, const std::string& target, const std::string& body = {},
                       ms timeout = 5s);

// The fields of a node's /status that the tests read; ok is false when it gave no readable
// answer (and then the numbers stay at values no node reports).
struct NodeStatus {
  bool ok = false;
  int64_t height = -2;
  std::string headHash;
  int64_t peerCount = -1;
  int64_t mempoolCount = -1;
  int64_t banCount = -1;
  int64_t rejectedBlocks = -1;
  int64_t rejectedTxs = -1;
  int64_t verifiedTxs = -1;
};

// One kiv-node: a private copy of the executable (no kiv-node.json beside it), HOME, a data
// directory, a P2P port and a bridge API port of its own.
class Node {
 public:
  explicit Node(std::string name);
  ~Node();  // SIGKILLs a process still running (through Process)

  const std::string& name() const { return name_; }
  std::string dataDir() const { return (home_ / "data").string(); }
  std::string p2pAddr() const { return loopback(p2pPort_); }
  int p2pPort() const { return p2pPort_; }
  int bridgePort() const { return bridgePort_; }
  std::string bridgeUrl() const { return "http://" + loopback(bridgePort_); }

  void writeChain(const std::vector<Block>& blocks);
  // Starts kiv-node with --data-dir, --bridge-api and --seeds= added to args.
  void start(std::vector<std::string> args);
  // Waits until the bridge API answers /status.
  bool waitReady(ms timeout = 20s);

  HttpAnswer get(const std::string& target) { return httpRequest(bridgePort_, "GET", target); }
  HttpAnswer post(const std::string& target, const std::string& body) {
    return httpRequest(bridgePort_, "POST", target, body);
  }
  NodeStatus status();
  // The block of the chain that lists txId among its txIds, if there is one.
  std::optional<Block> blockCarrying(const std::string& txId);

  Process& proc() { return *proc_; }
  // Signals the process and waits for its exit status (nullopt: still running at the deadline).
  std::optional<int> stop(int sig = SIGINT, ms timeout = 20s);
  // Everything the process wrote, for failure messages.
  std::string output() const;

 private:
  std::string name_;
  TempDir home_;
  int p2pPort_, bridgePort_;
  std::unique_ptr<Process> proc_;
};

// kiv-hub on a loopback port with its test routes.
class Hub {
 public:
  // port 0: a free one; chain: the hub's chain file to start from (empty: the built-in
  // genesis block alone). On failure url() is empty and output() tells why.
  explicit Hub(int difficultyBits, int port = 0, const std::vector<Block>& chain = {});
  ~Hub();
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  int64_t height();  // the hub's head height from /test/stats; -2 when unreadable
  bool setMode(const std::string& mode);
  Process& proc() { return *proc_; }
  std::string output() const;

 private:
  TempDir dir_;
  std::unique_ptr<Process> proc_;
  std::string url_;
  int port_ = 0;
};

// A TCP relay from a loopback port of its own to a target port that carries one connection
// at a time: a second connection is closed at once while the first is alive. Nodes linked
// through relays stay a line even when peer exchange tells them each other's addresses.
class Link {
 public:
  explicit Link(int targetPort);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  int port() const { return port_; }
  std::string addr() const { return loopback(port_); }

 private:
  void run();
  int listenFd_ = -1, stopFd_ = -1, port_ = 0, target_;
  std::thread thread_;
};

// kiv-wallet with the arguments, bounded in time.
test::RunResult runWallet(std::vector<std::string> args);

// JSON text of a record (compact, as the node reads it).
std::string encodeBlock(const Block& b);
std::string encodeTx(const P2PTx& tx);

}  // namespace kiv::net
