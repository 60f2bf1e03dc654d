// The slow-body attack on the bridge API, against the real kiv-node: CONNS connections send
// "POST /block" with "Content-Length: 2097152" and then one byte a second (a connection the
// node closes is opened again a second later), for SECONDS. Meanwhile "/status" is asked on
// a fresh connection every 100 ms. Before the attack the same probes run alone for a
// baseline. Prints the latencies, their ratio to the baseline, the growth of the node's
// peak resident size over its size before the attack, and a verdict: every probe answered
// within a second and the peak grew by at most 64 MiB.
//
// usage: bridge_slow_bodies [SECONDS [CONNS]]   (defaults 20 and 256)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/attack_bench.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Attacker {
  int fd = -1;
  Clock::time_point reopenAt{};
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int conns = argc > 2 ? std::atoi(argv[2]) : 256;
  kiv::test::TempDir dir;
  const int port = kiv::test::freeLoopbackPort();
  kiv::test::Process node(kiv::bench::soloNodeSpec(dir.str(), {"--bridge-api", "127.0.0.1:" + std::to_string(port)}));
  for (int i = 0; i < 200 && kiv::bench::probeStatus(port) < 0; ++i) std::this_thread::sleep_for(50ms);
  if (kiv::bench::probeStatus(port) < 0) return std::fprintf(stderr, "the node's bridge API did not answer\n"), 1;

  const auto probe = [port] { return kiv::bench::probeStatus(port); };
  const kiv::bench::Samples base = kiv::bench::sampleEvery(100ms, 3s, probe);
  kiv::bench::ResidentGrowth memory(node.pid());

  const std::string head =
      "POST /block HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2097152\r\n\r\n";
  std::vector<Attacker> att(static_cast<size_t>(conns));
  size_t opened = 0, closedByNode = 0, bytesSent = 0;
  std::atomic<bool> stop{false};
  kiv::bench::Samples during;
  std::thread prober([&] { during = kiv::bench::sampleEvery(100ms, std::chrono::seconds(seconds), probe, &stop); });
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    auto tick = Clock::now();
    for (auto& a : att) {
      if (a.fd < 0 && tick >= a.reopenAt) {
        a.fd = kiv::bench::connectLoopback(port, true);
        if (a.fd < 0) {
          a.reopenAt = tick + 1s;
          continue;
        }
        ++opened;
        pollfd p{a.fd, POLLOUT, 0};
        if (::poll(&p, 1, 1000) != 1 || ::send(a.fd, head.data(), head.size(), MSG_NOSIGNAL) != ssize_t(head.size())) {
          ::close(a.fd);
          a.fd = -1;
          a.reopenAt = tick + 1s;
        }
        continue;
      }
      if (a.fd < 0) continue;
      // Whatever the node answered (a 503, a close) ends this connection; reopen later.
      char junk[4096];
      ssize_t n = ::recv(a.fd, junk, sizeof junk, MSG_DONTWAIT);
      bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || n > 0;
      if (!gone) {
        gone = ::send(a.fd, "{", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1;
        if (!gone) ++bytesSent;
      }
      if (gone) {
        ::close(a.fd);
        a.fd = -1;
        a.reopenAt = tick + 1s;
        ++closedByNode;
      }
    }
    memory.sample();
    std::this_thread::sleep_until(tick + 1s);
  }
  stop = true;
  prober.join();
  for (auto& a : att)
    if (a.fd >= 0) ::close(a.fd);
  const bool alive = memory.finish(node);
  const bool pass = alive && during.allOk() && memory.growthMiB() <= 64.0;
  std::printf("baseline (no attack): probes=%zu answered=%zu median_ms=%.2f max_ms=%.2f\n", base.ms.size(),
              base.ok(), base.median(), base.max());
  std::printf("attack: conns=%d seconds=%d opened=%zu closed_by_node=%zu body_bytes_sent=%zu\n", conns, seconds,
              opened, closedByNode, bytesSent);
  std::printf("during attack: probes=%zu answered_within_1s=%zu median_ms=%.2f max_ms=%.2f (median x%.2f of baseline)\n",
              during.ms.size(), during.ok(), during.median(), during.max(),
              base.median() > 0 ? during.median() / base.median() : 0.0);
  memory.print(64);
  std::printf("verdict: %s\n", pass ? "pass" : "FAIL");
  return pass ? 0 : 1;
}
