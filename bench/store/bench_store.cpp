// The chain store on long chains: memory per block, start-up, the first append after a
// start, a short fork adopted near the tip (also on a file in another encoding), readers
// during an adoption, what the durable writes cost, and kiv-chain's cut of the long chain.
// Every figure is printed beside a baseline measured in the same run.
//
// Loads are measured in child processes (this program started again), so that each
// memory figure is the process's own. KIV_BENCH_STORE_BLOCKS changes the long chain
// (default 1,000,000 empty blocks, each with a proof of work at 1 bit and no target of its
// own, so that the load derives the target from the difficulty as for a hub's blocks);
// KIV_BENCH_STORE_TX_BLOCKS the signed one (300 blocks of 100 transfers).
//
// KIV_BENCH_STORE_BASELINE names the bench_store of a previous build: its load of the same
// long chain is then the baseline of the load's CPU per block, in interleaved rounds.
// KIV_BENCH_STORE_10M=1 adds a load of 10,000,000 empty blocks, written once into
// KIV_BENCH_CACHE (default ~/.cache/kiv-bench) and kept there for later runs.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_setup.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "ledger/ledger.hpp"
#include "ledger/ledger_internal.hpp"
#include "support/signing.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace kiv;
using bench::Clock;
using bench::envInt;
using bench::secondsSince;

// The store of a directory this program wrote, as the node loads it.
std::unique_ptr<ChainStore> openStore(const std::string& dir) {
  return bench::openStore(dir, kDefaultGenesisHash, 0.001);
}

// VmRSS and VmHWM of this process in bytes.
std::pair<double, double> memory() {
  std::ifstream f("/proc/self/status");
  std::string line;
  double rss = 0, hwm = 0;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atof(line.c_str() + 6) * 1024;
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atof(line.c_str() + 6) * 1024;
  }
  return {rss, hwm};
}

// CPU time of this process so far (user and system, all threads).
double cpuSeconds() {
  rusage u;
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A chain file of the built-in genesis block and n empty blocks mined at `bits` (none for
// 0), written as it goes; `other`: each empty list written as [] where the node writes
// null, as another program may write it (valid, but not the node's own encoding).
void writeEmptyChain(const std::filesystem::path& path, int64_t n, double bits = 0, bool other = false) {
  FILE* f = std::fopen(path.c_str(), "w");
  Block prev = builtinGenesisBlock();
  std::string line = json::encode(prev).value() + "\n";
  std::fwrite(line.data(), 1, line.size(), f);
  for (int64_t h = 1; h <= n; ++h) {
    Block b;
    b.Height = h;
    b.PrevHash = prev.Hash;
    b.Timestamp = "2026-06-01T00:00:00Z";
    b.MerkleRoot = computeMerkleRoot({});
    b.Miner = "kiv3hGP3FasWF4WE9tEZFLZnmccRAb4fCAnp8VEsSaU9kopESUVRCq";
    b.SubsidyDravo = 0.0001;
    b.TotalRewardDravo = 0.0001;
    b.DifficultyBits = bits;
    b.Nonce = std::to_string(h);
    if (bits > 0) {
      test::mine(b);
    } else {
      b.Hash = computeBlockHash(b);
    }
    line = json::encode(b).value() + "\n";
    if (other) {
      const size_t at = line.find("\"txIds\":null");
      if (at == std::string::npos) std::exit(1);
      line.replace(at, 12, "\"txIds\":[]");
    }
    std::fwrite(line.data(), 1, line.size(), f);
    prev = std::move(b);
  }
  // On disk before anything is measured: the first sync of a store must not pay for it.
  std::fflush(f);
  ::fsync(fileno(f));
  std::fclose(f);
}

// The chain of signed transfers: n blocks of 100.
std::vector<Block> signedChain(int n) { return test::makeSignedChain(n, 100, 3000, "store", 0.001); }

// ---- children: one load each, figures on standard output ----

// The store's load.
int childLoad(const char* dir) {
  auto t0 = Clock::now();
  auto s = openChainStore(dir, kDefaultGenesisHash, 6, 0.001);
  double secs = secondsSince(t0);
  if (!s.ok()) {
    std::fprintf(stderr, "load failed: %s\n", s.error().message().c_str());
    return 1;
  }
  auto [rss, hwm] = memory();
  std::printf("%.6f %.0f %.0f %lld %.6f\n", secs, rss, hwm, static_cast<long long>((*s)->height()), cpuSeconds());
  return 0;
}

Block nextBlock(const Block& prev, const std::string& miner, double bits = 0);

// A 6-block fork from 5 below the tip adopted on a freshly loaded store: its time, the
// resident size before it and the peak during it (the peak of the load is forgotten first).
int childAdopt(const char* dir) {
  auto s = openChainStore(dir, kDefaultGenesisHash, 6, 0.001);
  if (!s.ok()) {
    std::fprintf(stderr, "load failed: %s\n", s.error().message().c_str());
    return 1;
  }
  ChainStore& st = **s;
  std::vector<Block> base = st.getBlocks(st.height() - 5, 1);
  if (base.empty()) return 1;
  std::vector<Block> fork;
  Block p = base[0];
  for (int i = 0; i < 6; ++i) {
    p = nextBlock(p, "kiv-bench-fork", 1);
    fork.push_back(p);
  }
  std::ofstream("/proc/self/clear_refs") << "5";
  auto [rss, hwm0] = memory();
  (void)hwm0;
  auto t0 = Clock::now();
  auto r = st.TryAdoptBranch(fork);
  double secs = secondsSince(t0);
  if (!r.changed) {
    std::fprintf(stderr, "fork not adopted: %s\n", r.err.ok() ? "" : r.err.error().message().c_str());
    return 1;
  }
  auto [rss1, hwm] = memory();
  (void)rss1;
  std::printf("%.6f %.0f %.0f %lld %.6f\n", secs, rss, hwm, static_cast<long long>(st.height()), cpuSeconds());
  return 0;
}

// The walk a store that keeps every block in memory does: lines in order on one thread,
// each decoded, checked against the one before it and kept.
int childSerialWalk(const char* dir) {
  auto t0 = Clock::now();
  std::ifstream f(std::string(dir) + "/chain.jsonl");
  std::vector<Block> blocks;
  std::string line;
  double work = 0;
  while (std::getline(f, line)) {
    auto b = json::decode<Block>(trimSpace(line));
    if (!b) return 1;
    if (!verifyBlockFull(*b, blocks.empty() ? nullptr : &blocks.back(), kDefaultGenesisHash, 0.001).ok()) return 1;
    work += blockWork(&*b);
    blocks.push_back(std::move(*b));
  }
  double secs = secondsSince(t0);
  auto [rss, hwm] = memory();
  std::printf("%.6f %.0f %.0f %lld %.6f\n", secs, rss, hwm, static_cast<long long>(blocks.size()) - 1, cpuSeconds());
  return work > 0 ? 0 : 1;
}

struct LoadFigures {
  double secs = 0, rss = 0, hwm = 0;
  long long height = -1;
  double cpu = 0;
};

std::string selfExe() {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) std::exit(1);
  exe[n] = 0;
  return exe;
}

// One load by a child: this program, or the given one (a previous build's).
LoadFigures runChild(const char* mode, const std::string& dir, const std::string& exe = selfExe()) {
  std::string cmd = std::string("'") + exe + "' " + mode + " '" + dir + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  LoadFigures f;
  if (!p || std::fscanf(p, "%lf %lf %lf %lld %lf", &f.secs, &f.rss, &f.hwm, &f.height, &f.cpu) != 5) {
    std::fprintf(stderr, "child %s failed\n", mode);
    std::exit(1);
  }
  ::pclose(p);
  return f;
}

double loadAverage() {
  double l = 0;
  std::ifstream f("/proc/loadavg");
  f >> l;
  return l;
}

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

// ---- in-process figures: the first append and a short fork on a loaded store ----

struct WriteFigures {
  double firstAppend = 0, firstAppendCpu = 0, adoption = 0, maxRead = 0;
};

// CPU time of the calling thread: what an operation costs apart from waiting for the disk.
double threadCpu() {
  timespec t;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A block on top of prev, with no proof of work, from another miner than the chain's.
Block nextBlock(const Block& prev, const std::string& miner, double bits) {
  Block b;
  b.Height = prev.Height + 1;
  b.PrevHash = prev.Hash;
  b.Timestamp = "2026-06-02T00:00:00Z";
  b.MerkleRoot = computeMerkleRoot({});
  b.Miner = miner;
  b.DifficultyBits = bits;
  b.Nonce = "0";
  if (bits > 0) {
    test::mine(b);
  } else {
    b.Hash = computeBlockHash(b);
  }
  return b;
}

// The first adoption on a file in another valid encoding against the same adoption on a
// file the node wrote, each in a fresh process, in three interleaved rounds (the first
// round is the first adoption on each file).
void otherEncoding(const std::string& ownDir, int64_t n) {
  bench::ChainDir otherDir;
  writeEmptyChain(otherDir.chainFile(), n, 1, true);
  std::vector<double> ratios, peaks;
  double first = 0, firstOwn = 0, firstOther = 0;
  for (int r = 0; r < 3; ++r) {
    LoadFigures own, other;
    if (r % 2) {
      other = runChild("--child-adopt", otherDir.str());
      own = runChild("--child-adopt", ownDir);
    } else {
      own = runChild("--child-adopt", ownDir);
      other = runChild("--child-adopt", otherDir.str());
    }
    ratios.push_back(other.secs / own.secs);
    peaks.push_back(other.hwm / other.rss);
    if (r == 0) first = ratios.back(), firstOwn = own.secs, firstOther = other.secs;
  }
  std::printf("first adoption, another encoding   %8.3f ms   baseline file the node wrote %8.3f ms   x%.2f (goal <= 2; "
              "median of 3 rounds x%.2f)\n",
              firstOther * 1e3, firstOwn * 1e3, first, bench::median(ratios));
  std::printf("  its peak / steady memory         %8.3f      (goal <= 1.1; largest of 3 rounds %.3f; load average %.1f)\n",
              peaks[0], *std::max_element(peaks.begin(), peaks.end()), loadAverage());
}

WriteFigures writes(const std::string& dir) {
  WriteFigures w;
  // The first append after each of five starts (a sync each: the median of five).
  std::vector<double> firsts, cpus;
  for (int i = 0; i < 5; ++i) {
    auto st = openStore(dir);
    Block next = nextBlock(*st->headCopy(), "kiv-bench-append");
    auto t0 = Clock::now();
    double c0 = threadCpu();
    if (!st->appendVerified(next).ok()) std::exit(1);
    cpus.push_back(threadCpu() - c0);
    firsts.push_back(secondsSince(t0));
  }
  std::sort(firsts.begin(), firsts.end());
  std::sort(cpus.begin(), cpus.end());
  w.firstAppend = firsts[2];
  w.firstAppendCpu = cpus[2];
  auto s = openStore(dir);
  Clock::time_point t0;

  // A fork of 6 blocks from 5 below the tip, a little heavier; readers ask for the
  // status figures all the while.
  int64_t H = s->height();
  std::vector<Block> base = s->getBlocks(H - 5, 1);
  Block at = base.at(0);
  std::vector<Block> fork;
  Block p = at;
  for (int i = 0; i < 6; ++i) {
    p = nextBlock(p, "kiv-bench-fork", 1);
    fork.push_back(p);
  }
  std::atomic<bool> stop{false};
  std::atomic<double> maxRead{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto r0 = Clock::now();
      volatile int64_t h = s->height();
      std::string hh = s->headHash();
      volatile double tw = s->totalWork();
      volatile bool v = s->isVerified();
      (void)h, (void)tw, (void)v;
      double d = secondsSince(r0);
      if (d > maxRead.load()) maxRead = d;
    }
  });
  t0 = Clock::now();
  auto r = s->TryAdoptBranch(fork);
  w.adoption = secondsSince(t0);
  stop = true;
  reader.join();
  if (!r.changed) {
    std::fprintf(stderr, "fork not adopted: %s\n", r.err.ok() ? "" : r.err.error().message().c_str());
    std::exit(1);
  }
  w.maxRead = maxRead.load();
  return w;
}

// ---- what durability costs ----

void durability(const std::string& dir) {
  // Appends to a store (each synced) against the same lines written without a sync.
  test::TempDir d;
  std::string sdir = (d / "store").string();
  auto s = openStore(sdir);
  if (!s->appendVerified(builtinGenesisBlock()).ok()) std::exit(1);
  const int n = 200;
  std::vector<Block> blocks;
  Block p = builtinGenesisBlock();
  for (int i = 0; i < n; ++i) {
    p = nextBlock(p, "kiv-bench-durable");
    blocks.push_back(p);
  }
  auto t0 = Clock::now();
  for (const auto& b : blocks)
    if (!s->appendVerified(b).ok()) std::exit(1);
  double synced = secondsSince(t0) / n;

  std::string plain = (d / "plain.jsonl").string();
  t0 = Clock::now();
  for (const auto& b : blocks) {
    // What an append did before: encode, open, one write, close.
    std::string line = json::encode(b).value() + "\n";
    FILE* f = std::fopen(plain.c_str(), "a");
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
  double unsynced = secondsSince(t0) / n;

  // A page of a sync: one sync for 100 blocks against 100 appends.
  test::TempDir d2;
  auto s2 = openStore(d2.str());
  std::vector<Block> page = {builtinGenesisBlock()};
  page.insert(page.end(), blocks.begin(), blocks.begin() + 100);
  t0 = Clock::now();
  auto r = s2->TryAdoptBranch(page);
  double pageSecs = secondsSince(t0);
  if (!r.changed) std::exit(1);
  std::printf("durable append (fdatasync)        %8.3f ms   baseline unsynced append %8.3f ms   cost x%.1f\n",
              synced * 1e3, unsynced * 1e3, synced / unsynced);
  std::printf("sync page of 100 blocks           %8.3f ms   baseline 100 synced appends %8.3f ms   x%.2f\n",
              pageSecs * 1e3, synced * 100 * 1e3, pageSecs / (synced * 100));
  (void)dir;
}

// ---- kiv-chain truncate ----

// The height of the last block of a chain file, from its last line.
int64_t lastHeight(const std::string& file) {
  std::ifstream f(file, std::ios::binary | std::ios::ate);
  const std::streamoff size = f.tellg();
  const std::streamoff tail = std::min<std::streamoff>(size, 64 * 1024);
  std::string buf(static_cast<size_t>(tail), '\0');
  f.seekg(size - tail);
  f.read(buf.data(), tail);
  while (!buf.empty() && buf.back() == '\n') buf.pop_back();
  auto b = json::decode<Block>(trimSpace(buf.substr(buf.rfind('\n') + 1)));
  return b ? b->Height : -1;
}

// The wall time of a run of kiv-chain; exits on a failed run.
double runChainTool(const std::vector<std::string>& args) {
  const std::string tool = std::string(KIV_BIN_DIR) + "/kiv-chain";
  std::vector<char*> argv = {const_cast<char*>(tool.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execv(tool.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  double secs = secondsSince(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "kiv-chain %s failed\n", args[0].c_str());
    std::exit(1);
  }
  return secs;
}

// Cuts 5 blocks off the long chain with kiv-chain, three times; baselines: one read of the
// whole file, and a synced copy of it (what a cut through a rewritten file costs at least).
void cutBench(const std::string& dir) {
  const std::string file = dir + "/chain.jsonl";
  auto t0 = Clock::now();
  {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    }
  }
  double readSecs = secondsSince(t0);
  const std::string copy = dir + "/copy.jsonl";
  t0 = Clock::now();
  {
    std::ifstream in(file, std::ios::binary);
    FILE* out = std::fopen(copy.c_str(), "w");
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
      std::fwrite(buf.data(), 1, static_cast<size_t>(in.gcount()), out);
    std::fflush(out);
    ::fdatasync(fileno(out));
    std::fclose(out);
  }
  double copySecs = secondsSince(t0);
  std::filesystem::remove(copy);
  double best = 1e9, worst = 0;
  int64_t h = lastHeight(file);
  for (int i = 0; i < 3; ++i, h -= 5) {
    double secs = runChainTool({"truncate", "--data-dir", dir, "--to", std::to_string(h - 5)});
    best = std::min(best, secs);
    worst = std::max(worst, secs);
  }
  if (lastHeight(file) != h) {
    std::fprintf(stderr, "cut to %lld, the file ends at %lld\n", static_cast<long long>(h),
                 static_cast<long long>(lastHeight(file)));
    std::exit(1);
  }
  std::printf("kiv-chain truncate --to H-5        %8.3f ms   baselines: read of the file %8.3f ms, synced copy %8.3f ms"
              "   (slowest of 3: %.3f ms; goal <= 100 ms)\n",
              best * 1e3, readSecs * 1e3, copySecs * 1e3, worst * 1e3);
}

// The load's CPU per block against a previous build's on the same file: interleaved rounds,
// the median of the pairs' ratios.
void previousBuild(const std::string& exe, const std::string& dir, int64_t n) {
  std::vector<double> ours, theirs, ratio, wallOurs, wallTheirs;
  for (int r = 0; r < 5; ++r) {
    LoadFigures a, b;
    if (r % 2) {
      a = runChild("--child-load", dir);
      b = runChild("--child-load", dir, exe);
    } else {
      b = runChild("--child-load", dir, exe);
      a = runChild("--child-load", dir);
    }
    if (a.height != n || b.height != n) {
      std::fprintf(stderr, "loaded heights %lld / %lld\n", a.height, b.height);
      std::exit(1);
    }
    ours.push_back(a.cpu / static_cast<double>(n));
    theirs.push_back(b.cpu / static_cast<double>(n));
    ratio.push_back(b.cpu / a.cpu);
    wallOurs.push_back(a.secs);
    wallTheirs.push_back(b.secs);
  }
  std::printf("load CPU per empty block           %8.2f us   baseline previous build %8.2f us   x%.2f less (goal >= 2)\n",
              bench::median(ours) * 1e6, bench::median(theirs) * 1e6, bench::median(ratio));
  std::printf("  wall time of the load            %8.3f s    baseline previous build %8.3f s   (load average %.1f)\n",
              bench::median(wallOurs), bench::median(wallTheirs), loadAverage());
}

// 10,000,000 empty blocks, written once into the cache folder (a few minutes) and loaded
// from there; the wall-time goal holds on idle cores.
void tenMillion() {
  const int64_t n = 10000000;
  std::filesystem::path cache;
  if (const char* c = std::getenv("KIV_BENCH_CACHE"); c && *c) cache = c;
  else if (const char* h = std::getenv("HOME"); h && *h) cache = std::filesystem::path(h) / ".cache" / "kiv-bench";
  else cache = "/tmp/kiv-bench-cache";
  std::filesystem::path dir = cache / "empty-10M";
  std::filesystem::path file = dir / "chain.jsonl";
  if (!std::filesystem::exists(dir / "complete")) {
    std::filesystem::create_directories(dir);
    auto t0 = Clock::now();
    writeEmptyChain(file, n, 1);
    std::ofstream(dir / "complete") << n << "\n";
    std::printf("(10M-block chain written into %s in %.0f s)\n", dir.c_str(), secondsSince(t0));
  }
  // Loaded in place: a load writes only to a file whose last line is cut short.
  LoadFigures f = runChild("--child-load", dir.string());
  if (f.height != n) {
    std::fprintf(stderr, "loaded height %lld of %lld\n", f.height, static_cast<long long>(n));
    std::exit(1);
  }
  std::printf("start-up load of 10M empty blocks  %8.3f s    (goal <= 5 s on %u idle cores)   CPU %.1f s, cores busy %.1f, "
              "peak %.0f MiB (load average %.1f)\n",
              f.secs, std::thread::hardware_concurrency(), f.cpu, f.cpu / f.secs, mib(f.hwm), loadAverage());
}

int benchMain() {
  const int64_t nLong = envInt("KIV_BENCH_STORE_BLOCKS", 1000000);
  const int nShort = 1000;
  const int txBlocks = envInt("KIV_BENCH_STORE_TX_BLOCKS", 300);
  std::printf("chain store on %lld empty blocks (%u cores)\n", static_cast<long long>(nLong),
              std::thread::hardware_concurrency());

  bench::ChainDir genesisDir, shortDir, longDir;
  writeEmptyChain(genesisDir.chainFile(), 0);
  writeEmptyChain(shortDir.chainFile(), nShort);
  auto t0 = Clock::now();
  writeEmptyChain(longDir.chainFile(), nLong, 1);
  std::printf("(chain file written in %.1f s)\n", secondsSince(t0));

  LoadFigures g = runChild("--child-load", genesisDir.str());
  LoadFigures lg = runChild("--child-load", longDir.str());
  LoadFigures sw = runChild("--child-serial", longDir.str());
  if (lg.height != nLong || sw.height != nLong) {
    std::fprintf(stderr, "loaded heights %lld / %lld\n", lg.height, sw.height);
    return 1;
  }
  std::printf("memory per block above genesis     %8.0f B    baseline (blocks kept in memory) %8.0f B   goal <= 300\n",
              (lg.rss - g.rss) / static_cast<double>(nLong), (sw.rss - g.rss) / static_cast<double>(nLong));
  std::printf("peak during load / after load      %8.2f      (peak %.0f MiB, after %.0f MiB)\n", lg.hwm / lg.rss,
              mib(lg.hwm), mib(lg.rss));
  std::printf("start-up load                      %8.3f s    baseline serial walk %8.3f s   x%.1f faster (goal >= 5)\n",
              lg.secs, sw.secs, sw.secs / lg.secs);
  // On a busy machine the wall time says little; the CPU time the load needs and the
  // cores it kept busy tell what an idle one would give.
  std::printf("  CPU time of the load             %8.3f s    baseline %8.3f s   cores busy %.1f (load average %.1f)\n", lg.cpu,
              sw.cpu, lg.cpu / lg.secs, loadAverage());

  if (const char* base = std::getenv("KIV_BENCH_STORE_BASELINE"); base && *base) previousBuild(base, longDir.str(), nLong);
  if (const char* big = std::getenv("KIV_BENCH_STORE_10M"); big && std::strcmp(big, "1") == 0) tenMillion();

  otherEncoding(longDir.str(), nLong);

  WriteFigures ws = writes(shortDir.str());
  WriteFigures wl = writes(longDir.str());
  std::printf("first append after a start         %8.3f ms   on %d blocks %8.3f ms   x%.2f (goal <= 2)\n",
              wl.firstAppend * 1e3, nShort, ws.firstAppend * 1e3, wl.firstAppend / ws.firstAppend);
  std::printf("  its CPU time (without the sync)  %8.3f ms   on %d blocks %8.3f ms   x%.2f (goal <= 2)\n",
              wl.firstAppendCpu * 1e3, nShort, ws.firstAppendCpu * 1e3, wl.firstAppendCpu / ws.firstAppendCpu);
  std::printf("6-block fork 5 below the tip       %8.3f ms   on %d blocks %8.3f ms   x%.2f (goal <= 2)\n",
              wl.adoption * 1e3, nShort, ws.adoption * 1e3, wl.adoption / ws.adoption);
  std::printf("longest status read in adoption    %8.3f ms   on %d blocks %8.3f ms   (goal <= 100 ms)\n",
              wl.maxRead * 1e3, nShort, ws.maxRead * 1e3);

  durability(longDir.str());
  cutBench(longDir.str());

  // Signed transfers: the peak of a load against a genesis-only start.
  t0 = Clock::now();
  // The chain is freed once written: the children load it from the file.
  bench::ChainDir txDir(signedChain(txBlocks));
  double fileBytes = static_cast<double>(std::filesystem::file_size(txDir.chainFile()));
  std::printf("(%d x 100 signed transfers, %.0f MB, made in %.1f s)\n", txBlocks, fileBytes / 1e6, secondsSince(t0));
  LoadFigures lt = runChild("--child-load", txDir.str());
  LoadFigures st = runChild("--child-serial", txDir.str());
  std::printf("peak loading signed transfers      %8.1f MiB  baseline (blocks kept in memory) %8.1f MiB  genesis-only %.1f MiB  goal <= 128\n",
              mib(lt.hwm), mib(st.hwm), mib(g.hwm));
  std::printf("load of signed transfers           %8.3f s    baseline serial walk %8.3f s   x%.1f\n", lt.secs, st.secs,
              st.secs / lt.secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child-load") == 0) return childLoad(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--child-serial") == 0) return childSerialWalk(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--child-adopt") == 0) return childAdopt(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--write-signed") == 0) {
    test::writeChainFile(std::string(argv[2]) + "/chain.jsonl", signedChain(std::atoi(argv[3])));
    return 0;
  }
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--write-empty") == 0) {
    writeEmptyChain(std::string(argv[2]) + "/chain.jsonl", std::atoll(argv[3]), argc == 5 ? std::atof(argv[4]) : 0);
    return 0;
  }
  return benchMain();
}
