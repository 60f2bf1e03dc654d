// The bridge API's lookups on a long chain: "/tx/ID", "/block/HASH" and "/block/HEIGHT"
// over real HTTP on loopback against a node on a chain of 1,000,000 blocks (each listing two
// transfer ids, every 10,000th carrying a signed transfer), each beside "/status" measured
// in the same run; and what the id index costs in resident memory: the same chain without
// transfer ids, loaded in a child process of its own, is the baseline.
// KIV_BENCH_LOOKUP_BLOCKS changes the length.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "common/bench_setup.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "ledger/ledger.hpp"
#include "p2p/p2p.hpp"
#include "support/raw_client.hpp"
#include "support/signing.hpp"

namespace {

using namespace kiv;
using bench::Clock;

constexpr int kCarryEvery = 10000;

std::string hexId(std::mt19937_64& rng) {
  static const char* d = "0123456789abcdef";
  std::string s(64, '0');
  for (auto& c : s) c = d[rng() & 15];
  return s;
}

// The chain file: the built-in genesis block and n blocks without proof of work, each
// listing `ids` transfer ids (none: empty blocks); with ids, every kCarryEvery-th block
// carries a signed transfer too. Returns the ids listed, the carried ones first.
std::vector<std::string> writeChain(const std::string& path, int64_t n, int ids) {
  FILE* f = std::fopen(path.c_str(), "w");
  Block prev = builtinGenesisBlock();
  std::string line = json::encode(prev).value() + "\n";
  std::fwrite(line.data(), 1, line.size(), f);
  std::mt19937_64 rng(7);
  std::vector<std::string> carried, listed;
  for (int64_t h = 1; h <= n; ++h) {
    Block b;
    b.Height = h;
    b.PrevHash = prev.Hash;
    b.Timestamp = "2026-06-01T00:00:00Z";
    b.Miner = "kiv3hGP3FasWF4WE9tEZFLZnmccRAb4fCAnp8VEsSaU9kopESUVRCq";
    b.SubsidyDravo = 0.0001;
    b.TotalRewardDravo = 0.0001;
    for (int i = 0; i < ids; ++i) b.TxIds.push_back(hexId(rng));
    if (ids > 0 && h % kCarryEvery == 0) {
      P2PTx tx = test::makeSignedTx(test::testKey(h % 8), test::testKey(h % 8 + 1).prefixed(), "1", 0.001,
                                    1800000000 + h, "lookup-" + std::to_string(h));
      tx.TxID = ComputeID(tx);
      b.TxIds.push_back(tx.TxID);
      carried.push_back(tx.TxID);
      b.P2PTxs.push_back(std::move(tx));
    } else if (ids > 0 && h % 997 == 0) {
      listed.push_back(b.TxIds.front());
    }
    b.TxCount = static_cast<int64_t>(b.TxIds.size());
    b.MerkleRoot = computeMerkleRoot(b.TxIds);
    b.Nonce = std::to_string(h);
    b.Hash = computeBlockHash(b);
    line = json::encode(b).value() + "\n";
    std::fwrite(line.data(), 1, line.size(), f);
    prev = std::move(b);
  }
  std::fclose(f);
  carried.insert(carried.end(), listed.begin(), listed.end());
  return carried;
}

double rssBytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) * 1024;
  return 0;
}

// A child that loads dir's chain and prints its resident size.
double childRss(const char* self, const std::string& dir) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::execl(self, self, "--child-load", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[64] = {};
  ssize_t got = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return got > 0 ? std::atof(buf) : -1;
}

struct Timing {
  double p50, p99, max;
};

Timing timeRequests(kiv::test::RawConn& c, const std::vector<std::string>& targets, int expectStatus) {
  std::vector<double> ms;
  for (const auto& t : targets) {
    auto t0 = Clock::now();
    if (!c.send(test::requestText("GET", t))) std::exit(1);
    auto r = c.read(std::chrono::seconds(30));
    ms.push_back(bench::secondsSince(t0) * 1e3);
    if (!r || r->status != expectStatus) {
      std::fprintf(stderr, "%s: %d %s\n", t.c_str(), r ? r->status : 0, r ? r->body.c_str() : "no answer");
      std::exit(1);
    }
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back()};
}

int benchMain(const char* self) {
  const int64_t n = bench::envInt("KIV_BENCH_LOOKUP_BLOCKS", 1000000);
  bench::ChainDir withIds, empty;
  auto t0 = Clock::now();
  const auto ids = writeChain(withIds.chainFile().string(), n, 2);
  (void)writeChain(empty.chainFile().string(), n, 0);
  std::printf("lookups on %lld blocks of two listed transfer ids (chains written in %.1f s, load average %.1f)\n",
              static_cast<long long>(n), bench::secondsSince(t0), [] {
                double l = 0;
                std::ifstream("/proc/loadavg") >> l;
                return l;
              }());

  const double rssIds = childRss(self, withIds.str()), rssEmpty = childRss(self, empty.str());
  std::printf("resident after load                %8.1f MiB  baseline without transfer ids %8.1f MiB   %.1f B a listed id\n",
              rssIds / 1048576, rssEmpty / 1048576, (rssIds - rssEmpty) / (2.0 * static_cast<double>(n)));

  auto store = bench::openStore(withIds.str(), kDefaultGenesisHash, 0.001, n);
  P2PConfig cfg;
  cfg.DataDir = withIds.str();
  cfg.MinFeeDravo = 0.001;
  cfg.FinalityDepth = 6;
  auto node = newP2PNode(*store, cfg);
  if (!node) return 1;
  Context ctx = Context().withCancel();
  if (!node.value()->Start(ctx).ok()) return 1;
  auto api = startBridgeAPI(*node.value(), "127.0.0.1:0", ctx);
  const auto port = static_cast<unsigned short>(std::stoi(api->localAddr().substr(api->localAddr().rfind(':') + 1)));

  std::mt19937_64 rng(11);
  std::vector<std::string> status, txs, missing, byHash, byHeight;
  for (int i = 0; i < 400; ++i) {
    status.push_back("/status");
    txs.push_back("/tx/" + ids[rng() % ids.size()]);
    missing.push_back("/tx/" + hexId(rng));
    const int64_t h = static_cast<int64_t>(rng() % static_cast<uint64_t>(n + 1));
    byHash.push_back("/block/" + store->getBlockHashes(h, 1).front());
    byHeight.push_back("/block/" + std::to_string(h));
  }
  test::RawConn c(port);
  (void)timeRequests(c, status, 200);  // warm
  const Timing st = timeRequests(c, status, 200);
  auto line = [&](const char* what, const Timing& t) {
    std::printf("%-34s p50 %6.3f ms  p99 %6.3f ms  max %6.3f ms   baseline /status p50 %6.3f ms  p99 %6.3f ms   goal p99 <= 10 ms\n",
                what, t.p50, t.p99, t.max, st.p50, st.p99);
  };
  line("GET /tx/ID (on the chain)", timeRequests(c, txs, 200));
  line("GET /tx/ID (nowhere)", timeRequests(c, missing, 404));
  line("GET /block/HASH", timeRequests(c, byHash, 200));
  line("GET /block/HEIGHT", timeRequests(c, byHeight, 200));
  ctx.cancel();
  api.reset();
  node.value()->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child-load") == 0) {
    auto s = bench::openStore(argv[2], kDefaultGenesisHash, 0.001);
    std::printf("%.0f\n", rssBytes());
    return s ? 0 : 1;
  }
  return benchMain(argv[0]);
}
