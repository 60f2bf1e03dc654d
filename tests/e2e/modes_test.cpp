// Run modes of the real kiv-node: seed-only with and without a hub, the miner's
// readiness, the status ticker, node start failures and the orderly shutdown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "core/record.hpp"
#include "ledger/ledger.hpp"
#include "net/http_client.hpp"
#include "node_env.hpp"
#include "support/signing.hpp"
#include "scripted_hub.hpp"

namespace kiv::e2e {
namespace {

// Tests also pass this address with a leading space or without its first three characters, and
// still expect this full form back from the node.
const std::string kAddr = test::testKey(1).prefixed();

// A port with a listener that the test holds.
class TakenPort {
 public:
  // Holds a loopback port for the object's lifetime, so that a node told to listen there must fail
  // to bind. The socket listens as well as binds, because on Linux a listening socket refuses a
  // second bind even when the newcomer sets SO_REUSEADDR.
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which makes bind pick a free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    // Reads the chosen port back into a. It arrives in network byte order, hence the ntohs below.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

// Waits until the node's bridge API serves "/status" (it listens during the chain load
// already, refusing it then): the node has started, so the signals are bound.
bool waitForBridge(Process& p, int port) {
  // Polls by plain HTTP requests and returns false when the process ends or the tries run out. A
  // signal sent before this returns true could meet the default action instead of the orderly
  // stop.
  HttpClient client;
  HttpRequest rq;
  rq.url = "http://127.0.0.1:" + std::to_string(port) + "/status";
  // A refused connection fails at once, so 1000 tries with 10 ms between them give a node about 10
  // seconds to start. Slow answers stretch that, as each request may take up to 2 seconds.
  for (int i = 0; i < 1000; ++i) {
    auto r = client.send(Context().withTimeout(2s), rq);
    if (r.err.ok() && r.status == 200) return true;
    // Checked after the request, so a node that died during start-up fails the test quickly
    // instead of using up the remaining tries.
    if (!p.running()) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string bridge(int port) { return "127.0.0.1:" + std::to_string(port); }

// Used with regex_match, so the whole line must fit. The listen field is empty because the node
// gets no listen address, and the height is -1 because its data directory holds no chain.
const std::regex kSeedBanner(
    R"(kiv node v1\.3\.0 seed started \| peerId=(\S+) \| listen= \| tls=X25519MLKEM768 \| sig=ML-DSA-65 \| height=-1)");

TEST(E2ESeedOnly, WithoutHubMakesNoRequestAndStopsOnSIGTERM) {
  // The hub would answer properly if asked, so a count of 0 at the end shows that the nodes never
  // tried, not that their requests failed.
  ScriptedHub hub([](const HubRequest&) { return emptyChainPage(); });
  // A console node and a JSON node side by side, both given a hub that --no-hub ignores.
  struct Run {
    bool json;
    NodeEnv env;
    int bport = freePort();
    std::unique_ptr<Process> p;
  };
  // Only json and env are given here. Each element draws its own bridge port from the default
  // initializer, so the two nodes do not collide.
  Run runs[2] = {{false, {}}, {true, {}}};
  for (auto& r : runs) {
    auto args = offline({"--seed-only", "--hub", hub.url(), "--data-dir", r.env.dataDir(), "--bridge-api",
                         bridge(r.bport)});
    if (r.json) args.push_back("--json");
    r.p = r.env.start(args);
  }
  auto line = runs[0].p->readLine(Stream::Out, 10s);
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(std::regex_match(*line, kSeedBanner)) << *line;
  for (auto& r : runs) ASSERT_TRUE(waitForBridge(*r.p, r.bport));
  // A sync loop that ignored the flag would have made at least one periodic request by then,
  // besides the one at start.
  std::this_thread::sleep_for(2500ms);  // longer than a sync period
  for (auto& r : runs) {
    r.p->signal(SIGTERM);
    EXPECT_EQ(r.p->wait(10s), 0);
    EXPECT_TRUE(std::filesystem::exists(r.env.dataDir() + "/peers.json"));  // written by the orderly stop
    // The process can be gone before its last output has been read from the pipe, so the end of
    // the stream is awaited before the text is compared.
    r.p->waitForEnd(Stream::Out, 2s);
    std::string out = r.p->text(Stream::Out);
    if (r.json) EXPECT_EQ(out, "");  // JSON mode: nothing at start
    else EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_EQ(r.p->text(Stream::Err), "");
  }
  EXPECT_EQ(hub.count(), 0u);
}

// Exit status 0 together with a peers.json file tells an orderly stop from the default action of
// these signals, which would end the process without writing anything. The three nodes run side by
// side, so the waits overlap.
TEST(E2ESeedOnly, InterruptTerminateAndHangUpEachStopInOrder) {
  struct Run {
    int sig;
    NodeEnv env;
    int bport = freePort();
    std::unique_ptr<Process> p;
  };
  Run runs[3] = {{SIGINT, NodeEnv()}, {SIGTERM, NodeEnv()}, {SIGHUP, NodeEnv()}};
  for (auto& r : runs)
    r.p = r.env.start(offline({"--seed-only", "--no-hub", "--data-dir", r.env.dataDir(), "--bridge-api", bridge(r.bport)}));
  // All the nodes must be up before the first signal goes out.
  for (auto& r : runs) ASSERT_TRUE(waitForBridge(*r.p, r.bport));
  for (auto& r : runs) r.p->signal(r.sig);
  for (auto& r : runs) {
    EXPECT_EQ(r.p->wait(10s), 0) << strsignal(r.sig);
    EXPECT_TRUE(std::filesystem::exists(r.env.dataDir() + "/peers.json")) << strsignal(r.sig);
  }
}

TEST(E2ESeedOnly, WithHubSyncsAtOnceAndAboutEveryTwoSeconds) {
  ScriptedHub hub([](const HubRequest&) { return emptyChainPage(); });
  NodeEnv env;
  // The two extra slashes must not reach the request: the target checked below still starts with a
  // single one.
  auto p = env.start({"--seed-only", "--seeds=", "--hub", hub.url() + "//", "--data-dir", env.dataDir()});
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(hub.waitForCount(1, 10s));
  EXPECT_LT(hub.requests()[0].at - start, 2s);  // at once, not after the first period
  // Three requests give two gaps to measure. The 15 second limit is the only upper bound on the
  // period.
  ASSERT_TRUE(hub.waitForCount(3, 15s));
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(10s), 0);
  auto reqs = hub.requests();
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    // The page served is empty, so the chain never grows and each sync asks from height 0 again.
    EXPECT_EQ(r.target, "/api/chain/blocks?from=0&limit=100");
  }
  // The limit lies below the nominal 2 seconds to allow for timer and scheduling jitter, yet it
  // still catches a loop that runs without a pause.
  for (size_t i = 1; i < reqs.size(); ++i) EXPECT_GE(reqs[i].at - reqs[i - 1].at, 1500ms) << i;
  EXPECT_TRUE(std::filesystem::exists(env.dataDir() + "/peers.json"));
}

TEST(E2ESeedOnly, SignalCutsAHangingSyncShort) {
  // This answer leaves the request hanging, so the node is inside its sync when the signal comes.
  ScriptedHub hub([](const HubRequest&) { return HubAnswer{0, "", true}; });
  NodeEnv env;
  auto p = env.start({"--seed-only", "--seeds=", "--hub", hub.url(), "--data-dir", env.dataDir(), "--json"});
  ASSERT_TRUE(hub.waitForCount(1, 10s));
  // The clock starts only after the hub has seen the request, so the time measured is that of the
  // stop alone, not of the process start.
  auto t0 = std::chrono::steady_clock::now();
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // far below the 12 s request limit
  EXPECT_EQ(p->text(Stream::Out), "");
}

TEST(E2ENodeStart, TakenListenPortIsAStartError) {
  // Declared outside the loop, so that the port stays taken for both the console and the JSON run.
  TakenPort taken;
  for (bool json : {false, true}) {
    NodeEnv env;
    auto args = offline({"--seed-only", "--public", "--listen", "127.0.0.1:" + std::to_string(taken.port()),
                         "--data-dir", env.dataDir()});
    if (json) args.push_back("--json");
    // No signal is sent: the node has to end by itself with status 1.
    auto r = env.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The same plain text is expected in JSON mode, on standard error and with nothing on standard
    // output. It must name the address and port that failed, so that the operator can tell which
    // option to change.
    EXPECT_TRUE(std::regex_match(r.err, std::regex("p2p start error: .*127\\.0\\.0\\.1:" +
                                                   std::to_string(taken.port()) + ".*\n")))
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  }
}

TEST(E2ENodeStart, ListeningSeedShowsItsAddress) {
  NodeEnv env;
  int port = freePort();
  auto p = env.start(offline({"--seed-only", "--public", "--listen", "127.0.0.1:" + std::to_string(port),
                              "--data-dir", env.dataDir()}));
  auto line = p->readLine(Stream::Out, 10s);
  ASSERT_TRUE(line.has_value());
  // The counterpart of kSeedBanner for a node that listens: only the listen field differs, and it
  // must carry the port chosen above.
  EXPECT_TRUE(std::regex_match(*line, std::regex(R"(kiv node v1\.3\.0 seed started \| peerId=\S+ \| listen=127\.0\.0\.1:)" +
                                                 std::to_string(port) +
                                                 R"( \| tls=X25519MLKEM768 \| sig=ML-DSA-65 \| height=-1)")))
      << *line;
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);
}

// Builds the exact ready event, with its keys in alphabetical order. Threads 2, finality depth 3
// and worker rig-7 are fixed here, so a caller must start its node with options that lead to these
// values.
std::string readyLine(const std::string& mode, int64_t height, bool verified) {
  return R"({"address":")" + kAddr + R"(","chainHeight":)" + std::to_string(height) + R"(,"chainVerified":)" +
         (verified ? "true" : "false") + R"(,"finalityDepth":3,"p2pMode":")" + mode +
         R"(","p2pPeers":0,"p2pProto":"kiv-p2p/1.2","p2pTransport":"X25519MLKEM768","pqSigAlg":"ML-DSA-65",)"
         R"("threads":2,"type":"ready","version":"1.3.0","worker":"rig-7"})";
}

TEST(E2EMiner, ReadyAndHashrateEventsWithoutHub) {
  NodeEnv env;
  // With the genesis block on disk the node starts at height 0 with a verified chain, hence the 0
  // and true given to readyLine. An empty directory gives -1 and false, as in the hybrid test.
  test::writeFile(env.dataDir() + "/chain.jsonl", json::encode(builtinGenesisBlock()).value() + "\n");
  ScriptedHub hub([](const HubRequest&) { return emptyChainPage(); });
  // Two inputs are deliberately not in final form: the address lacks its prefix and the worker
  // name has a space. The ready line must show the full address and "rig-7".
  auto p = env.start(offline({"--json", "--address", kAddr.substr(3), "--worker", "rig 7", "--threads", "2",
                              "--finality-depth", "3", "--hub", hub.url(), "--data-dir", env.dataDir()}));
  EXPECT_EQ(p->readLine(Stream::Out, 10s), readyLine("autonomous", 0, true));
  // The first report comes after about 2 seconds; every event is one line of one object.
  std::optional<std::string> line;
  // Skips other events, such as blocks the miner may seal meanwhile. The 10 seconds apply to each
  // line, not to the whole loop.
  while ((line = p->readLine(Stream::Out, 10s)) && line->find("\"type\":\"hashrate\"") == std::string::npos) {
    EXPECT_EQ(line->front(), '{');
  }
  ASSERT_TRUE(line.has_value());
  std::smatch m;
  // The mode reads "p2p-only" here, though the ready event of the same node says "autonomous".
  // Values that depend on mining speed are matched by shape only.
  ASSERT_TRUE(std::regex_match(
      *line, m,
      std::regex(R"(\{"acceptedBlocks":(\d+),"balanceDravo":0,"chainHeight":(\d+),"chainVerified":true,)"
                 R"("earnedSession":([0-9.e-]+),"finalityDepth":3,"haveEarnings":(true|false),"hps":(\d+),)"
                 R"("mempoolCount":0,"p2pBanned":0,"p2pMode":"p2p-only","p2pPeers":0,)"
                 R"("p2pTransport":"X25519MLKEM768","p2pVerifiedTxs":0,"pqSigAlg":"ML-DSA-65",)"
                 R"("type":"hashrate","uptimeSec":(\d+)\})")))
      << *line;
  // Group 6 is uptimeSec. The report is due after about 2 seconds, so 1 to 4 leaves room for
  // rounding and a slow machine.
  EXPECT_GE(std::stoi(m[6]), 1);
  EXPECT_LE(std::stoi(m[6]), 4);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);
  EXPECT_EQ(hub.count(), 0u);  // --no-hub: no request, not even the start-up sync
  EXPECT_EQ(p->text(Stream::Err), "");
}

TEST(E2EMiner, ReadyInHybridModeAndAStartUpSync) {
  NodeEnv env;
  // Only the chain page is served and anything else gets a 503, so the miner is never handed work
  // and its chain stays empty.
  ScriptedHub hub([](const HubRequest& r) {
    if (r.target.rfind("/api/chain/blocks", 0) == 0) return emptyChainPage();
    return HubAnswer{503, R"({"ok":false,"error":"busy"})", false};
  });
  // Also covers two other spellings of options: --endpoint in place of --hub, and --finality-depth
  // with its value after an equals sign.
  auto p = env.start({"--json", "--seeds=", "--address", kAddr, "--worker", "rig-7", "--threads", "2",
                      "--finality-depth=3", "--endpoint", hub.url(), "--data-dir", env.dataDir()});
  EXPECT_EQ(p->readLine(Stream::Out, 10s), readyLine("hybrid", -1, false));
  ASSERT_TRUE(hub.waitForCount(1, 10s));
  // The sync has to be the very first request, ahead of any request for work.
  EXPECT_EQ(hub.requests()[0].target, "/api/chain/blocks?from=0&limit=100");
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(10s), 0);
}

TEST(E2EMiner, ConsoleBanner) {
  NodeEnv env;
  // The address goes in with a leading space, and the banner must show it without.
  auto p = env.start(offline({"--address", " " + kAddr, "--worker", "rig-7", "--threads", "3", "--data-dir",
                              env.dataDir()}));
  EXPECT_EQ(p->readLine(Stream::Out, 10s),
            "kiv node v1.3.0 | " + kAddr + " | P2P: X25519MLKEM768 + ML-DSA-65 | threads=3 | worker=rig-7");
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);
}

TEST(E2EMiner, SignalDuringAHangingStartUpSync) {
  ScriptedHub hub([](const HubRequest&) { return HubAnswer{0, "", true}; });
  NodeEnv env;
  auto p = env.start({"--json", "--seeds=", "--address", kAddr, "--hub", hub.url(), "--data-dir", env.dataDir()});
  // The request reaching the hub, not the ready line, marks the moment to send the signal: the
  // start-up sync is then under way and cannot finish by itself.
  ASSERT_TRUE(hub.waitForCount(1, 10s));
  auto t0 = std::chrono::steady_clock::now();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace kiv::e2e
