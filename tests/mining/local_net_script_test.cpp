// scripts/local-net.sh (what `make run` runs) as a user meets it: a taken port stops it at
// once with the port named, and its p2p mode shows a wallet transfer from the mempool into
// every node's chain, then stops every node in order on Ctrl-C.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/json_read.hpp"
#include "loop_fixture.hpp"
#include "net/http_client.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A listening socket on 127.0.0.1:port for as long as it lives; -1 when the bind failed.
// (SO_REUSEADDR: it takes over a port reserved by freeLoopbackPort.)
class Listener {
 public:
  explicit Listener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The first port of the range the kernel gives to outgoing connections and to binds to
// port 0 (the usual 32768 when it cannot be read).
int ephemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 0, hi = 0;
  if (in >> lo >> hi && lo > 0) return lo;
  return 32768;
}

// A base port that is reserved with its next seven ports for the rest of the test. It is
// taken below the ephemeral range: there the connections of the tests running beside this
// one hold ports of their own (a port in use by a connection cannot be reserved), so that
// eight in a row are seldom all free on a busy machine.
int freePortBase() {
  const int low = 10000, high = ephemeralLow() - 8;
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    int base = high > low ? std::uniform_int_distribution<int>(low, high)(rng) : test::freeLoopbackPort();
    if (base <= 0 || base > 65000) continue;
    bool all = true;
    for (int i = high > low ? 0 : 1; i < 8 && all; ++i) all = test::reserveLoopbackPort(base + i);
    if (all) return base;
  }
  return -1;
}

struct Script {
  test::TempDir dir;
  std::unique_ptr<test::Process> p;
  void start(std::map<std::string, std::optional<std::string>> env) {
    test::ProcessSpec proc;
    proc.program = "/bin/bash";
    proc.args = {std::string(KIV_SOURCE_DIR) + "/scripts/local-net.sh", KIV_BIN_DIR};
    env["KIV_LOCAL_RUN_DIR"] = (dir / "run").string();
    env["HOME"] = dir.str();
    proc.env = std::move(env);
    p = std::make_unique<test::Process>(proc);
  }
  ~Script() {
    // The script's own trap stops the nodes it started, even when a check failed.
    if (p && p->running()) {
      p->signal(SIGTERM);
      p->wait(20s);
    }
  }
};

TEST(LocalNetScript, ATakenPortStopsItAtOnceNamingThePort) {
  int base = freePortBase();
  ASSERT_GT(base, 0);
  int hubPort = test::freeLoopbackPort();
  struct Case {
    const char* mode;
    int taken;
  } cases[] = {{"hub", hubPort}, {"hub", base + 6}, {"p2p", base + 1}, {"p2p", base + 7}};
  for (const auto& c : cases) {
    Listener hold(c.taken);
    ASSERT_TRUE(hold.ok()) << c.taken;
    Script s;
    s.start({{"KIV_LOCAL_MODE", c.mode},
             {"KIV_LOCAL_HUB_PORT", std::to_string(hubPort)},
             {"KIV_LOCAL_PORT_BASE", std::to_string(base)}});
    EXPECT_EQ(s.p->wait(10s), std::optional<int>(1)) << c.mode << " " << c.taken;
    EXPECT_TRUE(s.p->waitForEnd(test::Stream::Err, 5s));
    EXPECT_NE(s.p->text(test::Stream::Err).find("port 127.0.0.1:" + std::to_string(c.taken) + " is already taken"),
              std::string::npos)
        << s.p->text(test::Stream::Err);
    EXPECT_FALSE(fs::exists(s.dir / "run" / "seed" / "chain.jsonl"));  // nothing was started
  }
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The last n lines of a text, for a failure's message.
std::string lastLines(const std::string& text, size_t n) {
  size_t at = text.size();
  for (size_t k = 0; k <= n && at > 0; ++k) at = text.rfind('\n', at - 1) == std::string::npos ? 0 : text.rfind('\n', at - 1);
  return text.substr(at);
}

TEST(LocalNetScript, P2PModeMinesAWalletTransferIntoEveryChainAndStopsInOrder) {
  int base = freePortBase();
  ASSERT_GT(base, 0);
  Script s;
  // The script's own 20 bits: at 16 two miners on an idle machine seal over a hundred
  // blocks a second each, far more than the 50 frames a second a peer is sent, so that
  // they fork apart, their send queues fill and they lose each other.
  s.start({{"KIV_LOCAL_MODE", "p2p"}, {"KIV_LOCAL_BITS", "20"}, {"KIV_LOCAL_PORT_BASE", std::to_string(base)}});
  const fs::path run = s.dir / "run";
  const std::string seedBridge = "http://127.0.0.1:" + std::to_string(base + 5);
  ASSERT_TRUE(s.p->waitForText(test::Stream::Out, "[seed] kiv node v1.3.0 seed started", 30s))
      << s.p->text(test::Stream::Err);
  // A transfer is handed on to the peers connected when it arrives: the seed waits for
  // both miners first (a loaded machine can start them seconds after it).
  HttpClient client;
  auto seedPeers = [&]() -> int64_t {
    HttpRequest rq;
    rq.url = seedBridge + "/status";
    auto r = client.send(Context().withTimeout(3s), rq);
    if (!r.err.ok() || r.status != 200) return -1;
    auto doc = json::parse(r.body);
    int64_t n = -1;
    if (!doc || (*doc)["peerCount"].get(n)) return -1;
    return n;
  };
  ASSERT_TRUE(test::waitUntil([&] { return seedPeers() == 2; }, 60s)) << s.p->text(test::Stream::Out);

  // The miners' key sends to a fresh address through the seed's bridge API.
  auto wallet = [&](std::vector<std::string> args) {
    test::ProcessSpec proc;
    proc.program = std::string(KIV_BIN_DIR) + "/kiv-wallet";
    proc.args = std::move(args);
    return test::runProcess(proc, "", 30s);
  };
  auto made = wallet({"new", "--key", (s.dir / "to.key").string()});
  ASSERT_EQ(made.status, std::optional<int>(0)) << made.err;
  std::string to = made.out.substr(0, made.out.find('\n'));
  // The banner comes after the node's start, which opened its bridge API.
  auto sent = wallet({"send", "--key", (run / "miner.key").string(), "--to", to, "--amount", "5", "--bridge",
                      seedBridge});
  ASSERT_EQ(sent.status, std::optional<int>(0)) << sent.err;
  std::string txId = sent.out.substr(0, sent.out.find('\n'));
  ASSERT_EQ(txId.size(), 64u) << sent.out;

  for (const char* name : {"seed", "miner1", "miner2"}) {
    EXPECT_TRUE(test::waitUntil(
        [&] { return readAll(run / name / "chain.jsonl").find("\"txId\":\"" + txId + "\"") != std::string::npos; },
        60s))
        << name << "\n" << lastLines(s.p->text(test::Stream::Out), 40) << lastLines(s.p->text(test::Stream::Err), 20);
  }

  s.p->signal(SIGINT);
  EXPECT_EQ(s.p->wait(30s), std::optional<int>(0)) << s.p->text(test::Stream::Err);
  // The exit can come before the reader thread has taken the last line from the pipe.
  EXPECT_TRUE(s.p->waitForText(test::Stream::Out, "local-net: stopped", 5s)) << s.p->text(test::Stream::Out);
  for (const char* name : {"seed", "miner1", "miner2"}) EXPECT_TRUE(fs::exists(run / name / "peers.json")) << name;
}

}  // namespace
}  // namespace kiv
