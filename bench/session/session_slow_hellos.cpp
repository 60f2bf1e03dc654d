// Slow hellos against the peer listener of a real kiv-node, in a private network namespace
// so that the attacker's addresses are routable: CONNS connections from a few addresses of
// one host each finish TLS, announce a hello of ANNOUNCED bytes and then send a byte a
// second (a connection the node closes is opened again a second later), for SECONDS.
// Meanwhile an honest peer from another address joins (TLS, hello, the node's hello back)
// every 250 ms. The same joins run alone first for a baseline. Prints the join times and
// their ratio to the baseline, the growth of the node's peak resident size, and a verdict:
// every honest join succeeded and the peak grew by at most 64 MiB.
//
// usage: session_slow_hellos [SECONDS [CONNS [ANNOUNCED]]]   (defaults 20, 256, 2097152)
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/attack_bench.hpp"
#include "ledger/ledger.hpp"
#include "support/p2p_peer.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kiv::test::P2PTestConn;

namespace {

constexpr int kPort = 21300;  // inside the private namespace: no other process sees it
constexpr int kAttackAddrs = 4;
const char* kHonestAddr = "10.78.0.100";

std::string attackAddr(int i) { return "10.78.0." + std::to_string(1 + i % kAttackAddrs) + ":" + std::to_string(kPort); }

// One honest join: milliseconds until the node answered a ping after both hellos (it
// answers only a registered peer), -1 when it did not within 5 s.
double honestJoin() {
  auto t0 = Clock::now();
  auto c = P2PTestConn::join(std::string(kHonestAddr) + ":" + std::to_string(kPort),
                             kiv::test::testHello(kiv::test::testPeerID(), kiv::kDefaultGenesisHash));
  if (!c) return -1;
  kiv::P2PFrame ping;
  ping.Type = "ping";
  ping.Nonce = 5;
  if (!c->send(ping) || !c->waitFor("pong", 5000ms)) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Attacker {
  std::unique_ptr<P2PTestConn> conn;
  Clock::time_point reopenAt{};
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int conns = argc > 2 ? std::atoi(argv[2]) : 256;
  const uint32_t announced = argc > 3 ? uint32_t(std::atol(argv[3])) : kiv::kMaxFrameSize;
  if (::geteuid() != 0) return std::fprintf(stderr, "session_slow_hellos: needs root for a network namespace\n"), 2;
  if (::unshare(CLONE_NEWNET) != 0) return std::perror("unshare"), 2;
  std::string ipCmd = "ip link set lo up";
  for (int i = 1; i <= kAttackAddrs; ++i) ipCmd += " && ip addr add 10.78.0." + std::to_string(i) + "/32 dev lo";
  ipCmd += std::string(" && ip addr add ") + kHonestAddr + "/32 dev lo";
  if (std::system(ipCmd.c_str()) != 0) return std::fprintf(stderr, "session_slow_hellos: ip failed\n"), 2;
  ::signal(SIGPIPE, SIG_IGN);

  kiv::test::TempDir dir;
  kiv::test::Process node(kiv::bench::soloNodeSpec(dir.str(), {"--public", "--listen", "0.0.0.0:" + std::to_string(kPort)}));
  for (int i = 0; i < 100 && honestJoin() < 0; ++i) std::this_thread::sleep_for(100ms);
  if (honestJoin() < 0) return std::fprintf(stderr, "the node's listener did not answer\n%s", node.text(kiv::test::Stream::Err).c_str()), 1;

  const kiv::bench::Samples base = kiv::bench::sampleEvery(250ms, 3s, honestJoin);
  kiv::bench::ResidentGrowth memory(node.pid());

  std::string header(4, '\0');
  kiv::putFrameHeader(reinterpret_cast<uint8_t*>(header.data()), announced);
  std::vector<Attacker> att(static_cast<size_t>(conns));
  size_t opened = 0, closedByNode = 0, bytesSent = 0;
  std::atomic<bool> stop{false};
  kiv::bench::Samples during;
  std::thread prober([&] { during = kiv::bench::sampleEvery(250ms, std::chrono::seconds(seconds), honestJoin, &stop); });
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    auto tick = Clock::now();
    for (size_t i = 0; i < att.size() && Clock::now() < end; ++i) {
      auto& a = att[i];
      if (!a.conn && tick >= a.reopenAt) {
        a.conn = P2PTestConn::dial(attackAddr(int(i)), {}, nullptr, 1000ms);
        if (!a.conn || !a.conn->writeRaw(header + "{", 1000ms)) {
          a.conn.reset();
          a.reopenAt = tick + 1s;
          continue;
        }
        ++opened;
        continue;
      }
      if (!a.conn) continue;
      if (a.conn->writeRaw("x", 200ms)) {
        ++bytesSent;
      } else {
        a.conn.reset();
        a.reopenAt = tick + 1s;
        ++closedByNode;
      }
    }
    memory.sample();
    std::this_thread::sleep_until(tick + 1s);
  }
  stop = true;
  prober.join();
  att.clear();
  const bool alive = memory.finish(node);
  const bool pass = alive && during.allOk() && memory.growthMiB() <= 64.0;
  std::printf("baseline (no attack): joins=%zu ok=%zu median_ms=%.2f max_ms=%.2f\n", base.ms.size(), base.ok(),
              base.median(), base.max());
  std::printf("attack: conns=%d from %d addresses, hello announced at %u bytes, seconds=%d opened=%zu "
              "closed_by_node=%zu trickled_bytes=%zu\n",
              conns, kAttackAddrs, announced, seconds, opened, closedByNode, bytesSent);
  std::printf("during attack: joins=%zu ok=%zu median_ms=%.2f max_ms=%.2f (median x%.2f of baseline)\n",
              during.ms.size(), during.ok(), during.median(), during.max(),
              base.median() > 0 ? during.median() / base.median() : 0.0);
  memory.print(64);
  std::printf("verdict: %s\n", pass ? "pass" : "FAIL");
  return pass ? 0 : 1;
}
