// kiv-chain: looks at, checks and cuts back the chain file of a node's data directory while
// no node runs on it (the chain store takes the directory's lock, as the node does).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ledger/ledger.hpp"
#include "subcommands.hpp"

namespace {

const char* kUsage =
    "Usage:\n"
    "  kiv-chain info     --data-dir DIR [--genesis-hash HEX] [--finality-depth N] [--min-fee DRAVO]\n"
    "  kiv-chain verify   --data-dir DIR [same options]\n"
    "  kiv-chain truncate --data-dir DIR --to HEIGHT [same options]\n"
    "  kiv-chain truncate --data-dir DIR --to-last-good [--to HEIGHT] [same options]\n"
    "  kiv-chain reconsider --data-dir DIR [--hash HASH] [same options]\n"
    "\n"
    "Commands (on a data directory that no running node uses; they refuse otherwise):\n"
    "  info      load and check the chain as the node does, then print its height, head,\n"
    "            total work, finality checkpoint and invalidated blocks\n"
    "  verify    the same check, printing only the verdict; exit status 1 on a damaged file\n"
    "  truncate  cut the chain back to the blocks 0..HEIGHT, below the finality checkpoint\n"
    "            as well. The file is cut in place after the kept lines and synced, so that\n"
    "            a crash leaves the old length or the new one; only the lines removed are\n"
    "            read (when they do not follow each other, the whole file is checked and a\n"
    "            damaged one refused). With --to-last-good, the file is checked as the node\n"
    "            checks it and cut before its first line that fails, and further down to\n"
    "            --to HEIGHT when given: the way back for a file the node refuses to load\n"
    "            The first block cut off is recorded as invalidated (in invalidated.txt\n"
    "            beside the chain file): the node refuses it and every block built on it, so\n"
    "            that peers still on the abandoned branch cannot hand it back\n"
    "  reconsider  lift the invalidation of the block HASH, or of every block without --hash\n"
    "\n"
    "Options:\n"
    "  --data-dir DIR        the node's data directory (holding chain.jsonl)\n"
    "  --to HEIGHT           the last height to keep (0 keeps the genesis block only)\n"
    "  --to-last-good        keep the blocks before the first line that fails its checks\n"
    "  --hash HASH           an invalidated block (see info)\n"
    "  --genesis-hash HEX    expected genesis block hash (default: the built-in one)\n"
    "  --finality-depth N    finality checkpoint depth in blocks (default 6)\n"
    "  --min-fee DRAVO       minimum transfer fee the chain's transfers are checked against\n"
    "                        (default 0.0001)\n"
    "\n"
    "A torn last line (the remains of an append cut short by a kill) is dropped as the node\n"
    "drops it at start; any other damage is reported with its line and nothing is changed,\n"
    "except by truncate --to-last-good, which says what it removed.\n"
    "\n"
    "Exit status: 0 on success, 1 when the chain cannot be loaded or cut, 2 for a bad\n"
    "command line.\n";

bool parseInt(const std::string& s, long long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(s.c_str(), &end, 10);
  return errno == 0 && end && *end == '\0';
}

bool parseDouble(const std::string& s, double& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtod(s.c_str(), &end);
  return errno == 0 && end && *end == '\0';
}

using kiv::tools::Invocation;
using kiv::tools::Tool;

// The options every command takes, checked.
struct StoreOptions {
  std::string dir;
  long long depth = 6;
  double minFee = 0.0001;
  std::string genesis;
};

// 0, or the status of the usage error a bad option gets.
int readStoreOptions(const Tool& tool, const Invocation& line, StoreOptions& o) {
  o.dir = line.value("data-dir");
  if (o.dir.empty()) return tool.usageError("--data-dir DIR is needed");
  if (line.has("finality-depth") && (!parseInt(line.value("finality-depth"), o.depth) || o.depth < 1))
    return tool.usageError("--finality-depth needs a whole number of at least 1");
  if (line.has("min-fee") && (!parseDouble(line.value("min-fee"), o.minFee) || o.minFee < 0))
    return tool.usageError("--min-fee needs a number of at least 0");
  o.genesis = line.has("genesis-hash") ? line.value("genesis-hash") : kiv::defaultGenesisHash();
  return 0;
}

// The chain of a data directory, loaded and checked as the node loads it.
struct OpenChain {
  std::string file;
  bool hasFile = false;
  std::unique_ptr<kiv::ChainStore> store;
  long long height = -1;
};

// 0, or the status of the failure that kept the chain from loading.
int openChain(const Tool& tool, const StoreOptions& o, OpenChain& c) {
  // The store would make a missing directory; an offline tool only looks at one that exists.
  struct stat st{};
  if (::stat(o.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return tool.failure("no data directory at " + o.dir);
  c.file = o.dir + "/chain.jsonl";
  c.hasFile = ::stat(c.file.c_str(), &st) == 0;
  auto opened = kiv::openChainStore(o.dir, o.genesis, o.depth, o.minFee);
  if (!opened) return tool.failure(c.file + ": " + opened.error().message() + " (nothing was changed)");
  c.store = std::move(opened).value();
  c.height = c.store->height();
  return 0;
}

// Both steps for a command that takes nothing more.
int readAndOpen(const Tool& tool, const Invocation& line, StoreOptions& o, OpenChain& c) {
  if (int bad = readStoreOptions(tool, line, o)) return bad;
  return openChain(tool, o, c);
}

int showInfo(const Tool& tool, const Invocation& line) {
  StoreOptions o;
  OpenChain c;
  if (int bad = readAndOpen(tool, line, o, c)) return bad;
  const std::string& dir = o.dir;
  auto invalidated = [&] {
    for (const auto& b : c.store->invalidated())
      std::printf("refused    block #%lld %s (invalidated; kiv-chain reconsider lifts it)\n",
                  static_cast<long long>(b.height), b.hash.c_str());
  };
  if (c.height < 0) {
    std::printf("data dir   %s\nchain      none yet%s\n", dir.c_str(), c.hasFile ? " (chain.jsonl is empty)" : "");
    invalidated();
    return 0;
  }
  struct stat st{};
  long long finalized = c.height - o.depth;
  std::printf("data dir   %s\n", dir.c_str());
  std::printf("chain file %s (%lld bytes)\n", c.file.c_str(),
              ::stat(c.file.c_str(), &st) == 0 ? (long long)st.st_size : 0LL);
  std::printf("height     %lld\n", c.height);
  std::printf("head       %s\n", c.store->headHash().c_str());
  std::printf("total work %.17g\n", c.store->totalWork());
  if (finalized >= 0)
    std::printf("finality   depth %lld: blocks up to #%lld are final\n", o.depth, finalized);
  else
    std::printf("finality   depth %lld: no block is final yet\n", o.depth);
  invalidated();
  return 0;
}

int verifyChain(const Tool& tool, const Invocation& line) {
  StoreOptions o;
  OpenChain c;
  if (int bad = readAndOpen(tool, line, o, c)) return bad;
  if (c.height < 0) return tool.failure("no chain in " + o.dir + (c.hasFile ? " (chain.jsonl is empty)" : ""));
  std::printf("%s: verified, blocks 0..%lld, every block and transfer checked\n", c.file.c_str(), c.height);
  return 0;
}

int truncateChain(const Tool& tool, const Invocation& line) {
  StoreOptions o;
  if (int bad = readStoreOptions(tool, line, o)) return bad;
  const bool lastGood = line.has("to-last-good");
  long long to = -1;
  if (!line.has("to") && !lastGood) return tool.usageError("truncate needs --to HEIGHT or --to-last-good");
  if (line.has("to") && (!parseInt(line.value("to"), to) || to < 0))
    return tool.usageError("--to needs a height of at least 0");
  struct stat st{};
  if (::stat(o.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return tool.failure("no data directory at " + o.dir);
  const std::string file = o.dir + "/chain.jsonl";
  auto cut = lastGood ? kiv::cutChainToLastGood(o.dir, to, o.genesis, o.depth, o.minFee)
                      : kiv::cutChain(o.dir, to, o.genesis, o.depth, o.minFee, /*recordCut=*/true);
  if (!cut) return tool.failure(file + ": " + cut.error().message() + " (nothing was changed)");
  const kiv::ChainCut& c = cut.value();
  if (!c.damage.ok()) {
    std::printf("%s: %s\n", file.c_str(), c.damage.error().message().c_str());
    if (c.to < 0)
      std::printf("%s: no block before it, the file is cut to nothing: %llu bytes removed\n", file.c_str(),
                  (unsigned long long)c.removedBytes);
    else
      std::printf("%s: cut after block #%lld, removing %llu bytes from byte %llu on; head now %s\n", file.c_str(),
                  (long long)c.to, (unsigned long long)c.removedBytes, (unsigned long long)c.keptBytes,
                  c.headHash.c_str());
    return 0;
  }
  if (c.from == c.to) {
    std::printf("%s: no damage found, blocks 0..%lld pass every check; nothing was cut\n", file.c_str(),
                (long long)c.to);
    return 0;
  }
  std::printf("%s: cut from height %lld to %lld (%lld blocks removed, %llu bytes); head now %s\n", file.c_str(),
              (long long)c.from, (long long)c.to, (long long)(c.from - c.to), (unsigned long long)c.removedBytes,
              c.headHash.c_str());
  if (lastGood || c.firstCut.empty()) return 0;
  // The abandoned branch, known by its first block, was recorded before the lock went.
  if (!c.recordErr.ok())
    return tool.failure("the chain was cut, but the abandoned branch could not be recorded: " +
                        c.recordErr.error().message());
  std::printf("block #%lld %s is invalidated: the node refuses that branch until \"kiv-chain reconsider --data-dir %s\"\n",
              (long long)c.to + 1, c.firstCut.c_str(), o.dir.c_str());
  return 0;
}

int reconsider(const Tool& tool, const Invocation& line) {
  StoreOptions o;
  OpenChain c;
  if (int bad = readAndOpen(tool, line, o, c)) return bad;
  const std::string hash = line.value("hash");
  std::vector<kiv::InvalidatedBlock> keep, lifted;
  for (const auto& b : c.store->invalidated()) (hash.empty() || b.hash == hash ? lifted : keep).push_back(b);
  if (!hash.empty() && lifted.empty()) return tool.failure("block " + hash + " is not invalidated in " + o.dir);
  if (auto st = kiv::writeInvalidated(o.dir, keep); !st.ok()) return tool.failure(st.error().message());
  for (const auto& b : lifted)
    std::printf("block #%lld %s is no longer refused\n", static_cast<long long>(b.height), b.hash.c_str());
  if (lifted.empty()) std::printf("no block is invalidated in %s\n", o.dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> store = {"data-dir", "genesis-hash", "finality-depth", "min-fee"};
  std::vector<std::string> withTo = store;
  withTo.push_back("to");
  std::vector<std::string> withHash = store;
  withHash.push_back("hash");
  return kiv::tools::dispatch(Tool("kiv-chain", kUsage), {argv + 1, argv + argc},
                              {
                                  {"info", store, showInfo},
                                  {"verify", store, verifyChain},
                                  {"truncate", withTo, truncateChain, {"to-last-good"}},
                                  {"reconsider", withHash, reconsider},
                              });
}
