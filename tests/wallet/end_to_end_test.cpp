// kiv-wallet against real kiv-node processes: a transfer sent to one node's bridge API
// reaches a connected node's mempool, and an autonomous miner seals it into a block that
// every node then holds.
#include "support/ports.hpp"
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "bridge_client.hpp"
#include "core/json_read.hpp"
#include "core/record.hpp"
#include "ledger/ledger.hpp"
#include "support/process.hpp"
#include "support/signing.hpp"
#include "support/tempdir.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int loopbackPort();

// One kiv-node process with a home, a data directory holding the built-in genesis block,
// and its bridge API on a loopback port.
struct NodeProcess {
  TempDir home;
  int bridgePort = loopbackPort();
  int p2pPort = loopbackPort();
  std::unique_ptr<Process> proc;

  NodeProcess(std::vector<std::string> args, bool listens) {
    if (listens) {
      args.push_back("--public");
      args.push_back("--listen");
      args.push_back(p2p());
    }
    fs::create_directories(home / "data");
    writeFile(home / "data" / "chain.jsonl", json::encode(builtinGenesisBlock()).value() + "\n");
    // A private copy of the executable: nothing beside the build output is read or written.
    fs::path exe = home / "kiv-node";
    std::error_code ec;
    fs::create_hard_link(fs::path(KIV_BIN_DIR) / "kiv-node", exe, ec);
    if (ec) fs::copy_file(fs::path(KIV_BIN_DIR) / "kiv-node", exe);
    ProcessSpec procSpec;
    procSpec.program = exe.string();
    procSpec.args = {"--no-hub", "--seeds=", "--data-dir", (home / "data").string(), "--bridge-api",
                 "127.0.0.1:" + std::to_string(bridgePort)};
    procSpec.args.insert(procSpec.args.end(), args.begin(), args.end());
    procSpec.env["HOME"] = home.str();
    procSpec.cwd = home.str();
    proc = std::make_unique<Process>(procSpec);
  }
  ~NodeProcess() {
    if (proc && proc->running()) {
      proc->signal(SIGTERM);
      proc->wait(10s);
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(bridgePort); }
  std::string p2p() const { return "127.0.0.1:" + std::to_string(p2pPort); }
  std::string get(const std::string& path) {
    auto a = wallet::httpRequest("GET", url(), path, "", 5000);
    return a && a->status == 200 ? a->body : std::string();
  }
  int64_t statusInt(const char* key) {
    std::string body = get("/status");
    if (body.empty()) return -2;
    auto doc = json::parse(body);
    if (!doc) return -2;
    auto v = doc.value()[key];
    return v.error() ? -2 : v.get_int64().value_unsafe();
  }
};

int loopbackPort() { return freeLoopbackPort(); }

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// Whether a block of the node's chain names the transfer.
bool chainCarries(NodeProcess& n, const std::string& txId) {
  for (int64_t from = 0; from < 200 * 1000; from += 200) {  // the miner keeps the chain growing
    std::string body = n.get("/blocks?limit=200&from=" + std::to_string(from));
    if (body.empty()) return false;
    if (body.find("\"" + txId + "\"") != std::string::npos) return true;
    if (body.find("\"blocks\":null") != std::string::npos) return false;
  }
  return false;
}

TEST(WalletEndToEnd, ATransferReachesAPeerAndIsMined) {
  // The wallet's node relays; a second node only relays; a third mines autonomously.
  NodeProcess entry({"--seed-only"}, true);
  ASSERT_TRUE(eventually([&] { return entry.statusInt("height") == 0; }, 20s));
  NodeProcess peer({"--seed-only", "--peers", entry.p2p()}, false);
  const std::string miner = testKey(70).prefixed();
  NodeProcess mining({"--peers", entry.p2p(), "--address", miner, "--threads", "1", "--mine-diff-bits", "14"}, false);
  ASSERT_TRUE(eventually([&] { return entry.statusInt("peerCount") == 2; }, 30s)) << entry.get("/status");

  TempDir dir;
  std::string key = (dir / "k.pem").string();
  ProcessSpec w;
  w.program = std::string(KIV_BIN_DIR) + "/kiv-wallet";
  w.args = {"new", "--key", key};
  ASSERT_EQ(runProcess(w).status, 0);
  w.args = {"send", "--key", key, "--to", testKey(71).prefixed(), "--amount", "3", "--bridge", entry.url()};
  auto sent = runProcess(w);
  ASSERT_EQ(sent.status, 0) << sent.err << "\nentry: " << entry.proc->text(Stream::Out) << entry.proc->text(Stream::Err);
  std::string id = sent.out.substr(0, sent.out.find('\n'));
  ASSERT_EQ(id.size(), 64u) << sent.out;

  // The relaying node takes it into its mempool (the miner may seal it within milliseconds,
  // so the lasting trace of that is the node's count of transfers taken) ...
  EXPECT_TRUE(eventually([&] { return peer.statusInt("verifiedTxs") == 1; }, 15s)) << peer.get("/status");
  // ... the miner seals it, and every node ends up holding that block.
  EXPECT_TRUE(eventually([&] { return chainCarries(mining, id); }, 60s));
  EXPECT_TRUE(eventually([&] { return chainCarries(entry, id) && chainCarries(peer, id); }, 30s));
  EXPECT_TRUE(eventually([&] { return peer.get("/mempool").find(id) == std::string::npos; }, 15s));
}

}  // namespace
}  // namespace kiv::test
