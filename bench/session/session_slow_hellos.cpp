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
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

long procStatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string k;
  long v = -1;
  while (in >> k) {
    if (k == key) {
      in >> v;
      return v;
    }
    in.ignore(1 << 12, '\n');
  }
  return -1;
}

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

struct Joins {
  std::vector<double> ms;  // -1: failed
  size_t ok() const { return size_t(std::count_if(ms.begin(), ms.end(), [](double v) { return v >= 0; })); }
  double median() const {
    std::vector<double> v;
    for (double x : ms)
      if (x >= 0) v.push_back(x);
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
  }
  double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

Joins runJoins(Clock::duration length, const std::atomic<bool>* stop = nullptr) {
  Joins r;
  auto end = Clock::now() + length;
  while (Clock::now() < end && !(stop && stop->load())) {
    auto next = Clock::now() + 250ms;
    r.ms.push_back(honestJoin());
    std::this_thread::sleep_until(next);
  }
  return r;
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
  kiv::test::ProcessSpec proc;
  proc.program = std::string(KIV_BIN_DIR) + "/kiv-node";
  proc.args = {"--no-hub", "--seeds=", "--seed-only", "--public", "--listen", "0.0.0.0:" + std::to_string(kPort),
               "--data-dir", dir.str()};
  proc.env["HOME"] = dir.str();
  kiv::test::Process node(proc);
  for (int i = 0; i < 100 && honestJoin() < 0; ++i) std::this_thread::sleep_for(100ms);
  if (honestJoin() < 0) return std::fprintf(stderr, "the node's listener did not answer\n%s", node.text(kiv::test::Stream::Err).c_str()), 1;

  Joins base = runJoins(3s);
  const long rssBefore = procStatusKiB(node.pid(), "VmRSS:");

  std::string header(4, '\0');
  kiv::putFrameHeader(reinterpret_cast<uint8_t*>(header.data()), announced);
  std::vector<Attacker> att(static_cast<size_t>(conns));
  size_t opened = 0, closedByNode = 0, bytesSent = 0;
  std::atomic<bool> stop{false};
  Joins during;
  std::thread prober([&] { during = runJoins(std::chrono::seconds(seconds), &stop); });
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  long rssPeakSeen = rssBefore;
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
    rssPeakSeen = std::max(rssPeakSeen, procStatusKiB(node.pid(), "VmRSS:"));
    std::this_thread::sleep_until(tick + 1s);
  }
  stop = true;
  prober.join();
  att.clear();
  const long hwm = procStatusKiB(node.pid(), "VmHWM:");
  const double growthMiB = double(std::max(hwm, rssPeakSeen) - rssBefore) / 1024.0;
  const bool alive = node.running();
  node.signal(SIGTERM);
  node.wait(10s);

  const bool allJoined = during.ok() == during.ms.size() && !during.ms.empty();
  const bool pass = alive && allJoined && growthMiB <= 64.0;
  std::printf("baseline (no attack): joins=%zu ok=%zu median_ms=%.2f max_ms=%.2f\n", base.ms.size(), base.ok(),
              base.median(), base.max());
  std::printf("attack: conns=%d from %d addresses, hello announced at %u bytes, seconds=%d opened=%zu "
              "closed_by_node=%zu trickled_bytes=%zu\n",
              conns, kAttackAddrs, announced, seconds, opened, closedByNode, bytesSent);
  std::printf("during attack: joins=%zu ok=%zu median_ms=%.2f max_ms=%.2f (median x%.2f of baseline)\n",
              during.ms.size(), during.ok(), during.median(), during.max(),
              base.median() > 0 ? during.median() / base.median() : 0.0);
  std::printf("memory: rss_before=%.1f MiB peak=%.1f MiB growth=%.1f MiB (goal <= 64)\n", rssBefore / 1024.0,
              std::max(hwm, rssPeakSeen) / 1024.0, growthMiB);
  std::printf("verdict: %s\n", pass ? "pass" : "FAIL");
  return pass ? 0 : 1;
}
