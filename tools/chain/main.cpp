// kiv-chain: looks at, checks and cuts back the chain file of a node's data directory while
// no node runs on it (the chain store takes the directory's lock, as the node does).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ledger/ledger.hpp"

namespace {

const char* kUsage =
    "Usage:\n"
    "  kiv-chain info     --data-dir DIR [--genesis-hash HEX] [--finality-depth N] [--min-fee DRAVO]\n"
    "  kiv-chain verify   --data-dir DIR [same options]\n"
    "  kiv-chain truncate --data-dir DIR --to HEIGHT [same options]\n"
    "\n"
    "Commands (on a data directory that no running node uses; they refuse otherwise):\n"
    "  info      load and check the chain as the node does, then print its height, head,\n"
    "            total work and finality checkpoint\n"
    "  verify    the same check, printing only the verdict; exit status 1 on a damaged file\n"
    "  truncate  cut the chain back to the blocks 0..HEIGHT, below the finality checkpoint\n"
    "            as well; the file is rewritten through a temporary file that is synced and\n"
    "            renamed over it, so that a crash leaves the old file or the new one\n"
    "\n"
    "Options:\n"
    "  --data-dir DIR        the node's data directory (holding chain.jsonl)\n"
    "  --to HEIGHT           the last height to keep (0 keeps the genesis block only)\n"
    "  --genesis-hash HEX    expected genesis block hash (default: the built-in one)\n"
    "  --finality-depth N    finality checkpoint depth in blocks (default 6)\n"
    "  --min-fee DRAVO       minimum transfer fee the chain's transfers are checked against\n"
    "                        (default 0.0001)\n"
    "\n"
    "A torn last line (the remains of an append cut short by a kill) is dropped as the node\n"
    "drops it at start; any other damage is reported with its line and nothing is changed.\n"
    "\n"
    "Exit status: 0 on success, 1 when the chain cannot be loaded or cut, 2 for a bad\n"
    "command line.\n";

int usageError(const std::string& msg) {
  std::fprintf(stderr, "kiv-chain: %s\n\n%s", msg.c_str(), kUsage);
  return 2;
}

int failure(const std::string& msg) {
  std::fprintf(stderr, "kiv-chain: %s\n", msg.c_str());
  return 1;
}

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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usageError("a command is needed");
  for (const auto& a : args)
    if (a == "-h" || a == "--help" || a == "help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  const std::string cmd = args[0];
  static const std::vector<std::string> common = {"data-dir", "genesis-hash", "finality-depth", "min-fee"};
  static const std::map<std::string, std::vector<std::string>> extra = {
      {"info", {}}, {"verify", {}}, {"truncate", {"to"}}};
  auto command = extra.find(cmd);
  if (command == extra.end()) return usageError("unknown command \"" + cmd + "\"");

  std::map<std::string, std::string> opt;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0) return usageError("unexpected argument \"" + a + "\"");
    std::string name = a.substr(2), value;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else {
      if (i + 1 >= args.size()) return usageError("--" + name + " needs a value");
      value = args[++i];
    }
    bool known = false;
    for (const auto& n : common) known = known || n == name;
    for (const auto& n : command->second) known = known || n == name;
    if (!known) return usageError("unknown option --" + name + " for " + cmd);
    if (opt.count(name)) return usageError("--" + name + " given twice");
    opt[name] = value;
  }

  const std::string dir = opt["data-dir"];
  if (dir.empty()) return usageError("--data-dir DIR is needed");
  long long depth = 6;
  if (opt.count("finality-depth") && (!parseInt(opt["finality-depth"], depth) || depth < 1))
    return usageError("--finality-depth needs a whole number of at least 1");
  double minFee = 0.0001;
  if (opt.count("min-fee") && (!parseDouble(opt["min-fee"], minFee) || minFee < 0))
    return usageError("--min-fee needs a number of at least 0");
  const std::string genesis = opt.count("genesis-hash") ? opt["genesis-hash"] : kiv::defaultGenesisHash();
  long long to = -1;
  if (cmd == "truncate") {
    if (!opt.count("to")) return usageError("truncate needs --to HEIGHT");
    if (!parseInt(opt["to"], to) || to < 0) return usageError("--to needs a height of at least 0");
  }

  // The store would make a missing directory; an offline tool only looks at one that exists.
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return failure("no data directory at " + dir);
  const std::string file = dir + "/chain.jsonl";
  bool hasFile = ::stat(file.c_str(), &st) == 0;

  auto opened = kiv::openChainStore(dir, genesis, depth, minFee);
  if (!opened) return failure(file + ": " + opened.error().message() + " (nothing was changed)");
  kiv::ChainStore& chain = *opened.value();
  const long long height = chain.height();

  if (cmd == "verify") {
    if (height < 0) return failure("no chain in " + dir + (hasFile ? " (chain.jsonl is empty)" : ""));
    std::printf("%s: verified, blocks 0..%lld, every block and transfer checked\n", file.c_str(), height);
    return 0;
  }
  if (cmd == "info") {
    if (height < 0) {
      std::printf("data dir   %s\nchain      none yet%s\n", dir.c_str(), hasFile ? " (chain.jsonl is empty)" : "");
      return 0;
    }
    long long finalized = height - depth;
    std::printf("data dir   %s\n", dir.c_str());
    std::printf("chain file %s (%lld bytes)\n", file.c_str(), ::stat(file.c_str(), &st) == 0 ? (long long)st.st_size : 0LL);
    std::printf("height     %lld\n", height);
    std::printf("head       %s\n", chain.headHash().c_str());
    std::printf("total work %.17g\n", chain.totalWork());
    if (finalized >= 0)
      std::printf("finality   depth %lld: blocks up to #%lld are final\n", depth, finalized);
    else
      std::printf("finality   depth %lld: no block is final yet\n", depth);
    return 0;
  }
  // truncate
  if (height < 0) return failure("no chain in " + dir + ": nothing to cut");
  if (auto st = chain.truncateTo(to); !st.ok())
    return failure(file + ": " + st.error().message() + " (nothing was changed)");
  std::printf("%s: cut from height %lld to %lld (%lld blocks removed); head now %s\n", file.c_str(), height,
              to, height - to, chain.headHash().c_str());
  return 0;
}
