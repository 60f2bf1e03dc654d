// A node for the bridge load run: a verified chain of 1,000 blocks in a temporary
// directory and the bridge API on 127.0.0.1:PORT. SIGUSR1 starts (and, sent again, stops) a
// nonce search on THREADS workers (default: every core) with the real miner's search and
// priority, one that never finds a block, so the API is measured while the node mines;
// FREE_CPUS sets the CPUs the search leaves to the node while it is busy (0: none; default:
// the miner's). SIGUSR2 while it mines, and each stop, print "mined hashes=H seconds=S":
// the hashes since the start or the last such line. SIGINT/SIGTERM end it.
// PORT 0 picks a free port. Prints "port=P status_bytes=N blocks_bytes=M" (the answer sizes
// for the floor responder), then "ready".
#include "support/ports.hpp"
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/context.hpp"
#include "core/record.hpp"
#include "mining/pow_internal.hpp"
#include "bridge/bridge.hpp"
#include "p2p/p2p.hpp"
#include "support/signing.hpp"
#include "support/tempdir.hpp"

using namespace kiv;

static int freePort() { return kiv::test::freeLoopbackPort(); }

int main(int argc, char** argv) {
  if (argc < 2) return std::fprintf(stderr, "usage: %s PORT [THREADS [FREE_CPUS]]\n", argv[0]), 2;
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGUSR1);
  sigaddset(&sigs, SIGUSR2);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);  // before any thread starts

  test::TempDir dir;
  auto blocks = test::makeChain(1000);
  test::writeChainFile(dir / "chain.jsonl", blocks);
  auto chain = openChainStore(dir.str(), "", 6, 0.0001);
  if (!chain) return std::fprintf(stderr, "chain: %s\n", chain.error().message().c_str()), 1;
  P2PConfig cfg;
  cfg.DataDir = dir.str();
  cfg.MinFeeDravo = 0.0001;
  cfg.FinalityDepth = 6;
  int port = std::atoi(argv[1]);
  if (port == 0) port = freePort();
  auto node = newP2PNode(*chain.value(), cfg);
  if (!node) return std::fprintf(stderr, "node: %s\n", node.error().message().c_str()), 1;
  Context ctx = Context().withCancel();
  if (auto err = node.value()->Start(ctx); !err.ok()) return std::fprintf(stderr, "start: %s\n", err.error().message().c_str()), 1;
  auto api = startBridgeAPI(*node.value(), "127.0.0.1:" + std::to_string(port), ctx);
  if (auto err = api->startError()) return std::fprintf(stderr, "bridge: %s\n", err->message().c_str()), 1;

  std::string status;
  StatusSnapshot(*node.value()).encode(status);
  std::string page = "{\"blocks\":[";
  auto pageBlocks = chain.value()->getBlocks(0, 200);
  for (size_t i = 0; i < pageBlocks.size(); ++i) page += (i ? "," : "") + json::encode(pageBlocks[i]).value();
  page += "],\"height\":999,\"ok\":true}";
  std::printf("port=%d status_bytes=%zu blocks_bytes=%zu\nready\n", port, status.size() + 1, page.size() + 1);
  std::fflush(stdout);

  const int64_t threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : std::max(1u, std::thread::hardware_concurrency());
  pow::SearchOptions search;
  if (argc > 3) search.freeCpusWhileBusy = std::max(0, std::atoi(argv[3]));
  std::optional<Context> mining;
  std::thread miner;
  std::atomic<uint64_t> total{0}, searched{0};
  auto started = std::chrono::steady_clock::now();
  // The hashes since the search started or since the last mark, and that time.
  auto mark = [&] {
    const auto now = std::chrono::steady_clock::now();
    const double secs = std::chrono::duration<double>(now - started).count();
    started = now;
    std::printf("mined hashes=%llu seconds=%.3f\n", static_cast<unsigned long long>(searched.exchange(0)), secs);
    std::fflush(stdout);
  };
  auto stopMining = [&] {
    if (!mining) return;
    mining->cancel();
    miner.join();
    mining.reset();
    mark();
  };
  for (;;) {
    int sig = 0;
    sigwait(&sigs, &sig);
    if (sig == SIGUSR2) {
      if (mining) mark();
      continue;
    }
    if (sig != SIGUSR1) break;
    if (mining) {
      stopMining();
      continue;
    }
    mining = ctx.withCancel();
    started = std::chrono::steady_clock::now();
    miner = std::thread([c = *mining, threads, &search, &total, &searched] {
      // A zero target is never met: the search runs until it is cancelled.
      (void)pow::mineHeaderWith(c, "kivchain-v1|1000|bench|bench|bench|", std::string(64, '0'), threads, total,
                                searched, search);
    });
  }
  stopMining();
  ctx.cancel();
  api.reset();
  node.value()->Stop();
  return 0;
}
