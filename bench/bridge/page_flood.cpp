// Large pages and idle connections against the bridge API of a real kiv-node, on a chain
// of heavy blocks (BLOCKS blocks of 100 signed transfers, ~0.75 MB each): NONREADERS
// connections ask "GET /blocks?limit=200" and never read the answer, IDLE connections
// connect and send nothing (both connect again when the node closes them), for SECONDS.
// Meanwhile "/status" is asked on a fresh connection every 100 ms; before the attack the
// same probes run alone for a baseline. Prints the latencies, the growth of the node's
// peak resident size, and a verdict: every probe answered within 100 ms and the peak grew
// by at most 64 MiB.
//
// usage: bridge_page_flood [SECONDS [NONREADERS [IDLE [BLOCKS]]]]   (defaults 15, 16, 300, 250)
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/attack_bench.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/signing.hpp"
#include "support/tempdir.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Closed by the node (or never connected): true. Reads nothing that is there.
bool gone(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 15;
  const int nonReaders = argc > 2 ? std::atoi(argv[2]) : 16;
  const int idle = argc > 3 ? std::atoi(argv[3]) : 300;
  const int blocks = argc > 4 ? std::atoi(argv[4]) : 250;
  kiv::test::TempDir dir;
  auto t0 = Clock::now();
  kiv::test::writeChainFile(dir / "chain.jsonl", kiv::test::makeSignedChain(blocks, 100, 4000, "flood", 0.001));
  std::printf("chain: %d blocks of 100 signed transfers, %.0f MB (made in %.1f s)\n", blocks,
              double(std::filesystem::file_size(dir / "chain.jsonl")) / 1e6,
              std::chrono::duration<double>(Clock::now() - t0).count());
  const int port = kiv::test::freeLoopbackPort();
  kiv::test::Process node(kiv::bench::soloNodeSpec(dir.str(), {"--bridge-api", "127.0.0.1:" + std::to_string(port)}));
  for (int i = 0; i < 600 && kiv::bench::probeStatus(port) < 0; ++i) std::this_thread::sleep_for(50ms);
  if (kiv::bench::probeStatus(port) < 0) return std::fprintf(stderr, "the node's bridge API did not answer\n"), 1;

  const auto probe = [port] { return kiv::bench::probeStatus(port); };
  const kiv::bench::Samples base = kiv::bench::sampleEvery(100ms, 3s, probe);
  kiv::bench::ResidentGrowth memory(node.pid());

  std::vector<int> pullers(size_t(nonReaders), -1), sleepers(size_t(idle), -1);
  std::mt19937 rng(5);
  size_t pages = 0, idleOpened = 0;
  std::atomic<bool> stop{false};
  kiv::bench::Samples during;
  std::thread prober([&] { during = kiv::bench::sampleEvery(100ms, std::chrono::seconds(seconds), probe, &stop); });
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    auto tick = Clock::now();
    for (int& fd : pullers) {
      if (fd >= 0 && !gone(fd)) continue;
      if (fd >= 0) ::close(fd);
      fd = kiv::bench::connectLoopback(port, true);
      if (fd < 0) continue;
      pollfd p{fd, POLLOUT, 0};
      const std::string rq = "GET /blocks?limit=200&from=" + std::to_string(rng() % blocks) + " HTTP/1.1\r\nHost: x\r\n\r\n";
      if (::poll(&p, 1, 1000) == 1 && ::send(fd, rq.data(), rq.size(), MSG_NOSIGNAL) == ssize_t(rq.size())) ++pages;
    }
    for (int& fd : sleepers) {
      if (fd >= 0 && !gone(fd)) continue;
      if (fd >= 0) ::close(fd);
      fd = kiv::bench::connectLoopback(port, true);
      if (fd >= 0) ++idleOpened;
    }
    memory.sample();
    std::this_thread::sleep_until(tick + 200ms);
  }
  stop = true;
  prober.join();
  for (int fd : pullers)
    if (fd >= 0) ::close(fd);
  for (int fd : sleepers)
    if (fd >= 0) ::close(fd);
  const bool alive = memory.finish(node);
  size_t within = 0;
  for (double ms : during.ms) within += ms >= 0 && ms <= 100 ? 1 : 0;
  const bool pass = alive && within == during.ms.size() && !during.ms.empty() && memory.growthMiB() <= 64.0;
  std::printf("baseline (no attack): probes=%zu answered=%zu median_ms=%.2f max_ms=%.2f\n", base.ms.size(), base.ok(),
              base.median(), base.max());
  std::printf("attack: nonreaders=%d idle=%d seconds=%d pages_asked=%zu idle_opened=%zu\n", nonReaders, idle, seconds,
              pages, idleOpened);
  std::printf("during attack: probes=%zu answered_within_100ms=%zu median_ms=%.2f max_ms=%.2f (median x%.2f of baseline)\n",
              during.ms.size(), within, during.median(), during.max(),
              base.median() > 0 ? during.median() / base.median() : 0.0);
  memory.print(64);
  std::printf("verdict: %s\n", pass ? "pass" : "FAIL");
  return pass ? 0 : 1;
}
