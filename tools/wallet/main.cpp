// kiv-wallet: makes an ML-DSA-65 key, sends signed transfers through a node's bridge API and
// looks transfers and blocks up there.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "subcommands.hpp"
#include "wallet.hpp"

namespace {

const char* kUsage =
    "Usage:\n"
    "  kiv-wallet new     --key FILE\n"
    "  kiv-wallet address --key FILE\n"
    "  kiv-wallet send    --key FILE --to ADDR --amount TEXT [--symbol KIV] [--fee DRAVO]\n"
    "                     [--bridge URL]\n"
    "  kiv-wallet tx      --id ID [--bridge URL]\n"
    "  kiv-wallet block   --id HASH|HEIGHT [--bridge URL]\n"
    "\n"
    "Commands:\n"
    "  new       make an ML-DSA-65 key pair, write it to FILE and print its address\n"
    "  address   print the address of the key in FILE (\"kiv\" + 51 base58 characters)\n"
    "  send      sign a transfer with the key in FILE and hand it to the node's bridge API;\n"
    "            prints the transfer id, or the node's error (exit status 1)\n"
    "  tx        where the transfer with this id is: prints the node's answer (JSON) with\n"
    "            \"state\" \"confirmed\" and its block's height, hash and confirmations, or\n"
    "            \"mempool\" while it waits; the node's error when it knows of none (status 1)\n"
    "  block     the block with this hash or at this height: prints the node's answer (JSON),\n"
    "            or the node's error (status 1)\n"
    "\n"
    "Options:\n"
    "  --key FILE      the key file\n"
    "  --to ADDR       recipient address, with or without the \"kiv\" prefix\n"
    "  --amount TEXT   amount, as text (1 to 32 bytes); carried, not parsed\n"
    "  --symbol SYM    asset symbol, 1 to 12 bytes (default KIV)\n"
    "  --fee DRAVO     fee offered, in dravo (default 0.0001, the node's usual minimum)\n"
    "  --id ID         a transfer id or block hash (64 hexadecimal digits) or a height\n"
    "  --bridge URL    the node's bridge API (default http://127.0.0.1:3091; the node runs\n"
    "                  with --bridge-api 127.0.0.1:3091)\n"
    "\n"
    "Key file: the private key (with its public half) as PKCS#8 PEM, the text between\n"
    "\"-----BEGIN PRIVATE KEY-----\" and \"-----END PRIVATE KEY-----\", as OpenSSL writes it\n"
    "(`openssl pkey -in FILE -text` shows it). It is created with permissions 0600 and is\n"
    "never overwritten: `new` refuses an existing FILE. Keep it secret; whoever holds it\n"
    "can spend from its address.\n"
    "\n"
    "Exit status: 0 on success, 1 when the key, the transfer or the node refuses, 2 for a\n"
    "bad command line.\n";

using kiv::tools::Invocation;
using kiv::tools::Tool;

// 0, or the status of the usage error a missing --key gets.
int needKey(const Tool& tool, const Invocation& line) {
  return line.value("key").empty() ? tool.usageError("--key FILE is needed") : 0;
}

int newKey(const Tool& tool, const Invocation& line) {
  if (int bad = needKey(tool, line)) return bad;
  auto key = kiv::wallet::generateKey();
  if (!key) return tool.failure(key.error().message());
  if (auto err = kiv::wallet::writeKeyFile(line.value("key"), key.value()); !err.ok())
    return tool.failure(err.error().message());
  std::printf("%s\n", key->prefixed().c_str());
  return 0;
}

// 0, or the status of the error that kept the key of --key from being read.
int readKey(const Tool& tool, const Invocation& line, kiv::wallet::Key& key) {
  if (int bad = needKey(tool, line)) return bad;
  auto read = kiv::wallet::readKeyFile(line.value("key"));
  if (!read) return tool.failure(read.error().message());
  key = std::move(read).value();
  return 0;
}

int address(const Tool& tool, const Invocation& line) {
  kiv::wallet::Key key;
  if (int bad = readKey(tool, line, key)) return bad;
  std::printf("%s\n", key.prefixed().c_str());
  return 0;
}

int send(const Tool& tool, const Invocation& line) {
  kiv::wallet::Key key;
  if (int bad = readKey(tool, line, key)) return bad;
  if (!line.has("to")) return tool.usageError("--to ADDR is needed");
  if (!line.has("amount")) return tool.usageError("--amount TEXT is needed");
  kiv::wallet::TransferSpec ts;
  ts.to = line.value("to");
  ts.amount = line.value("amount");
  if (line.has("symbol")) ts.symbol = line.value("symbol");
  if (line.has("fee")) {
    const std::string f = line.value("fee");
    char* end = nullptr;
    double v = std::strtod(f.c_str(), &end);
    if (f.empty() || end != f.c_str() + f.size() || !std::isfinite(v) || v < 0)
      return tool.usageError("--fee must be a number of dravo, 0 or more (got \"" + f + "\")");
    ts.feeDravo = v;
  }
  std::string bridge = line.has("bridge") ? line.value("bridge") : "http://127.0.0.1:3091";
  auto tx = kiv::wallet::buildTransfer(key, ts);
  if (!tx) return tool.failure("transfer not sent: " + tx.error().message());
  auto id = kiv::wallet::sendTransfer(bridge, tx.value());
  if (!id) return tool.failure(id.error().message());
  std::printf("%s\n", id.value().c_str());
  return 0;
}

// "tx" and "block": what the node answers for /PREFIX/ID.
int lookUpAt(const Tool& tool, const Invocation& line, const std::string& prefix) {
  const std::string id = line.value("id");
  if (id.empty()) return tool.usageError("--id is needed");
  if (id.find_first_of("/?#% ") != std::string::npos) return tool.usageError("--id must be an id, a hash or a height (got \"" + id + "\")");
  std::string bridge = line.has("bridge") ? line.value("bridge") : "http://127.0.0.1:3091";
  auto answer = kiv::wallet::lookUp(bridge, prefix + id);
  if (!answer) return tool.failure(answer.error().message());
  std::printf("%s\n", answer.value().c_str());
  return 0;
}

int tx(const Tool& tool, const Invocation& line) { return lookUpAt(tool, line, "/tx/"); }
int block(const Tool& tool, const Invocation& line) { return lookUpAt(tool, line, "/block/"); }

}  // namespace

int main(int argc, char** argv) {
  return kiv::tools::dispatch(Tool("kiv-wallet", kUsage), {argv + 1, argv + argc},
                              {
                                  {"new", {"key"}, newKey},
                                  {"address", {"key"}, address},
                                  {"send", {"key", "to", "amount", "symbol", "fee", "bridge"}, send},
                                  {"tx", {"id", "bridge"}, tx},
                                  {"block", {"id", "bridge"}, block},
                              });
}
