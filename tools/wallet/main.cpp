// kiv-wallet: makes an ML-DSA-65 key and sends signed transfers through a node's bridge API.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "wallet.hpp"

namespace {

const char* kUsage =
    "Usage:\n"
    "  kiv-wallet new     --key FILE\n"
    "  kiv-wallet address --key FILE\n"
    "  kiv-wallet send    --key FILE --to ADDR --amount TEXT [--symbol KIV] [--fee DRAVO]\n"
    "                     [--bridge URL]\n"
    "\n"
    "Commands:\n"
    "  new       make an ML-DSA-65 key pair, write it to FILE and print its address\n"
    "  address   print the address of the key in FILE (\"kiv\" + 51 base58 characters)\n"
    "  send      sign a transfer with the key in FILE and hand it to the node's bridge API;\n"
    "            prints the transfer id, or the node's error (exit status 1)\n"
    "\n"
    "Options:\n"
    "  --key FILE      the key file\n"
    "  --to ADDR       recipient address, with or without the \"kiv\" prefix\n"
    "  --amount TEXT   amount, as text (1 to 32 bytes); carried, not parsed\n"
    "  --symbol SYM    asset symbol, 1 to 12 bytes (default KIV)\n"
    "  --fee DRAVO     fee offered, in dravo (default 0.0001, the node's usual minimum)\n"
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

int usageError(const std::string& msg) {
  std::fprintf(stderr, "kiv-wallet: %s\n\n%s", msg.c_str(), kUsage);
  return 2;
}

int failure(const std::string& msg) {
  std::fprintf(stderr, "kiv-wallet: %s\n", msg.c_str());
  return 1;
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
  std::string cmd = args[0];
  static const std::map<std::string, std::vector<std::string>> allowed = {
      {"new", {"key"}},
      {"address", {"key"}},
      {"send", {"key", "to", "amount", "symbol", "fee", "bridge"}},
  };
  auto command = allowed.find(cmd);
  if (command == allowed.end()) return usageError("unknown command \"" + cmd + "\"");

  std::map<std::string, std::string> opt;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string a = args[i];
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
    for (const auto& n : command->second) known = known || n == name;
    if (!known) return usageError("unknown option --" + name + " for " + cmd);
    if (opt.count(name)) return usageError("--" + name + " given twice");
    opt[name] = value;
  }
  if (opt["key"].empty()) return usageError("--key FILE is needed");
  const std::string keyPath = opt["key"];

  if (cmd == "new") {
    auto key = kiv::wallet::generateKey();
    if (!key) return failure(key.error().message());
    if (auto err = kiv::wallet::writeKeyFile(keyPath, key.value()); !err.ok()) return failure(err.error().message());
    std::printf("%s\n", key->prefixed().c_str());
    return 0;
  }

  auto key = kiv::wallet::readKeyFile(keyPath);
  if (!key) return failure(key.error().message());
  if (cmd == "address") {
    std::printf("%s\n", key->prefixed().c_str());
    return 0;
  }

  // send
  if (!opt.count("to")) return usageError("--to ADDR is needed");
  if (!opt.count("amount")) return usageError("--amount TEXT is needed");
  kiv::wallet::TransferSpec ts;
  ts.to = opt["to"];
  ts.amount = opt["amount"];
  if (opt.count("symbol")) ts.symbol = opt["symbol"];
  if (opt.count("fee")) {
    const std::string& f = opt["fee"];
    char* end = nullptr;
    double v = std::strtod(f.c_str(), &end);
    if (f.empty() || end != f.c_str() + f.size() || !std::isfinite(v) || v < 0)
      return usageError("--fee must be a number of dravo, 0 or more (got \"" + f + "\")");
    ts.feeDravo = v;
  }
  std::string bridge = opt.count("bridge") ? opt["bridge"] : "http://127.0.0.1:3091";
  auto tx = kiv::wallet::buildTransfer(key.value(), ts);
  if (!tx) return failure("transfer not sent: " + tx.error().message());
  auto id = kiv::wallet::sendTransfer(bridge, tx.value());
  if (!id) return failure(id.error().message());
  std::printf("%s\n", id.value().c_str());
  return 0;
}
