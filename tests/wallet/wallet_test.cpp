// kiv-wallet: the key file, the transfer it signs, and sending it to a real node's bridge API.
#include "support/ports.hpp"
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "bridge/bridge.hpp"
#include "core/text.hpp"
#include "ledger/ledger.hpp"
#include "p2p/p2p.hpp"
#include "support/process.hpp"
#include "support/signing.hpp"
#include "support/tempdir.hpp"
#include "wallet.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
constexpr double kMinFee = 0.0001;

RunResult wallet(const std::vector<std::string>& args) {
  ProcessSpec procSpec;
  procSpec.program = std::string(KIV_BIN_DIR) + "/kiv-wallet";
  procSpec.args = args;
  return runProcess(procSpec, {}, 30s);
}

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

unsigned short freePort() { return static_cast<unsigned short>(freeLoopbackPort()); }

// A node with a short chain and the bridge API on a loopback port.
struct BridgeNode {
  TempDir dir;
  std::unique_ptr<ChainStore> chain;
  std::unique_ptr<P2PNode> node;
  std::unique_ptr<BridgeAPI> api;
  Context ctx = Context().withCancel();
  std::string url;

  explicit BridgeNode(P2PConfig cfg = {}) {
    writeChainFile(dir / "chain.jsonl", makeChain(3));
    chain = std::move(openChainStore(dir.str(), "", 6, kMinFee).value());
    unsigned short port = freePort();
    cfg.DataDir = dir.str();
    cfg.MinFeeDravo = kMinFee;
    node = std::move(newP2PNode(*chain, cfg).value());
    if (auto err = node->Start(ctx); !err.ok()) throw std::runtime_error(err.error().message());
    api = startBridgeAPI(*node, "127.0.0.1:" + std::to_string(port), ctx);
    url = "http://127.0.0.1:" + std::to_string(port);
  }
  ~BridgeNode() {
    ctx.cancel();
    api.reset();
    node->Stop();
  }
};

const std::regex kAddress("^kiv3[1-9A-HJ-NP-Za-km-z]{50}$");
const std::regex kHexId("^[0-9a-f]{64}$");

TEST(WalletKey, NewWritesAPrivateFileAndNeverOverwritesIt) {
  TempDir dir;
  std::string key = (dir / "me.pem").string();
  auto r = wallet({"new", "--key", key});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string addr = firstLine(r.out);
  EXPECT_TRUE(std::regex_match(addr, kAddress)) << addr;
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string pem = readFile(key);
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

  // The address is the one derived from the key's public half.
  auto k = wallet::readKeyFile(key);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(addr, "kiv" + DeriveRawAddressFromMLDSA65(k->pub));
  auto a = wallet({"address", "--key", key});
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(firstLine(a.out), addr);

  // A second "new" on the same file is refused and leaves the key as it was.
  auto again = wallet({"new", "--key", key});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  EXPECT_EQ(readFile(key), pem);
  // Two keys are two addresses.
  auto other = wallet({"new", "--key", (dir / "other.pem").string()});
  ASSERT_EQ(other.status, 0);
  EXPECT_NE(firstLine(other.out), addr);
}

TEST(WalletKey, CommandLineAndKeyFileErrors) {
  TempDir dir;
  std::string key = (dir / "k.pem").string();
  ASSERT_EQ(wallet({"new", "--key", key}).status, 0);
  writeFile(dir / "junk.pem", "not a key\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 2, "a command is needed"},
      {{"balance", "--key", key}, 2, "unknown command"},
      {{"new"}, 2, "--key FILE is needed"},
      {{"address", "--key"}, 2, "--key needs a value"},
      {{"address", "--key", key, "--to", "x"}, 2, "unknown option --to"},
      {{"send", "--key", key, "--amount", "1"}, 2, "--to ADDR is needed"},
      {{"send", "--key", key, "--to", "kiv3x"}, 2, "--amount TEXT is needed"},
      {{"send", "--key", key, "--to", "kiv3x", "--amount", "1", "--fee", "cheap"}, 2, "--fee must be a number"},
      {{"send", "--key", key, "--to", "kiv3x", "--amount", "1", "--fee", "-1"}, 2, "--fee must be a number"},
      {{"address", "--key", (dir / "missing.pem").string()}, 1, "cannot read key file"},
      {{"address", "--key", (dir / "junk.pem").string()}, 1, "holds no private key"},
  };
  for (const auto& c : cases) {
    auto r = wallet(c.args);
    std::string line;
    for (auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << line << "\n" << r.err;
    EXPECT_TRUE(r.out.empty()) << line;
  }
  auto help = wallet({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("PKCS#8 PEM"), std::string::npos);
}

TEST(WalletTransfer, IsSignedOverTheFirstMessageForm) {
  auto key = wallet::generateKey();
  ASSERT_TRUE(key);
  const KeyPair& to = testKey(60);
  for (const std::string& recipient : {to.prefixed(), to.address, "KIV" + to.address}) {
    wallet::TransferSpec order;
    order.to = recipient;
    order.amount = "12.5";
    auto tx = wallet::buildTransfer(key.value(), order);
    ASSERT_TRUE(tx) << tx.error().message();
    EXPECT_EQ(tx->FromAddress, key->prefixed());
    EXPECT_EQ(tx->ToAddress, recipient);
    EXPECT_EQ(tx->Symbol, "KIV");
    EXPECT_EQ(tx->FeeDravo, 0.0001);
    EXPECT_TRUE(std::regex_match(tx->Nonce, std::regex("^[0-9a-f]{16}$"))) << tx->Nonce;
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    EXPECT_LE(std::llabs(tx->Timestamp - now), 5);
    EXPECT_EQ(tx->TxID, ComputeID(*tx));
    // The form the node tries first, so that it costs the node one verification.
    auto pk = ParseMLDSA65PublicKey(tx->FromPublicKeyBase64);
    ASSERT_TRUE(pk);
    EXPECT_TRUE(VerifyMLDSA65(pk.value(), signingMessage(key->address, to.address, "KIV", "12.5", tx->Timestamp,
                                                        tx->Nonce),
                              tx->SignatureBase64));
    P2PTx copy = *tx;
    EXPECT_TRUE(VerifyLocal(copy, kMinFee).ok());
  }
  // Two transfers of the same content are two transfers.
  wallet::TransferSpec order;
  order.to = to.prefixed();
  order.amount = "1";
  auto a = wallet::buildTransfer(key.value(), order), b = wallet::buildTransfer(key.value(), order);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->TxID, b->TxID);
  // What the node would refuse never leaves the wallet.
  struct Bad {
    std::string to, amount, symbol, error;
  } bad[] = {
      {key->prefixed(), "1", "KIV", "invalid toAddress"},
      {to.prefixed(), "", "KIV", "invalid amount"},
      {to.prefixed(), "1", "", "invalid symbol"},
      {to.prefixed(), "1", "THIRTEENCHARS", "invalid symbol"},
      {"kiv3short", "1", "KIV", "is not an address"},
      {mistyped(to.prefixed()), "1", "KIV", "invalid kiv address"},
      {to.address + std::string(22, 'A'), "1", "KIV", "invalid kiv address"},  // 73 characters
  };
  for (const auto& c : bad) {
    wallet::TransferSpec s;
    s.to = c.to;
    s.amount = c.amount;
    s.symbol = c.symbol;
    auto r = wallet::buildTransfer(key.value(), s);
    ASSERT_FALSE(r) << c.error;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
}

TEST(WalletSend, HandsTheTransferToTheNode) {
  BridgeNode n;
  TempDir dir;
  std::string key = (dir / "k.pem").string();
  auto made = wallet({"new", "--key", key});
  ASSERT_EQ(made.status, 0);
  std::string from = firstLine(made.out);
  const std::string to = testKey(61).prefixed();

  auto r = wallet({"send", "--key", key, "--to", to, "--amount", "42", "--bridge", n.url});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string id = firstLine(r.out);
  EXPECT_TRUE(std::regex_match(id, kHexId)) << r.out;
  auto pool = n.node->SnapshotMempool(0);
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool[0].TxID, id);
  EXPECT_EQ(pool[0].FromAddress, from);
  EXPECT_EQ(pool[0].ToAddress, to);
  EXPECT_EQ(pool[0].Amount, "42");

  // --symbol and --fee reach the transfer; the URL may end in a slash.
  r = wallet({"send", "--key", key, "--to", to, "--amount", "7", "--symbol", "GLD", "--fee", "0.25", "--bridge",
              n.url + "/"});
  ASSERT_EQ(r.status, 0) << r.err;
  id = firstLine(r.out);
  bool found = false;
  for (const auto& tx : n.node->SnapshotMempool(0))
    if (tx.TxID == id) {
      found = true;
      EXPECT_EQ(tx.Symbol, "GLD");
      EXPECT_EQ(tx.FeeDravo, 0.25);
    }
  EXPECT_TRUE(found);

  // The node's refusal is printed and ends with status 1; nothing is taken.
  r = wallet({"send", "--key", key, "--to", to, "--amount", "1", "--fee", "0.00001", "--bridge", n.url});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the node refused the transfer: fee 0.000010000 below minimum 0.000100000 dravo (0.1 mg "
                       "gold floor)"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.out.empty());
  // Refused before it is sent: a transfer to oneself.
  r = wallet({"send", "--key", key, "--to", from, "--amount", "1", "--bridge", n.url});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("invalid toAddress"), std::string::npos) << r.err;
  EXPECT_EQ(n.node->MempoolCount(), 2);
  EXPECT_EQ(n.node->verifiedTxs(), 2);

  // No node at the address.
  r = wallet({"send", "--key", key, "--to", to, "--amount", "1", "--bridge",
              "http://127.0.0.1:" + std::to_string(freePort())});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("transfer not sent"), std::string::npos) << r.err;
  r = wallet({"send", "--key", key, "--to", to, "--amount", "1", "--bridge", "https://127.0.0.1:1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("http://"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kiv::test

namespace kiv::test {
namespace {

TEST(WalletLookUp, FindsTransfersAndBlocksAndSaysWhatTheNodeDoesNotHold) {
  BridgeNode n;
  // Waiting in the mempool, then found by id.
  P2PTx waiting = makeSignedTx(testKey(70), testKey(71).prefixed(), "3", 0.001, 1800000100, "wallet-lookup");
  ASSERT_TRUE(n.node->AddAndGossipTx("", waiting).ok());
  auto r = wallet({"tx", "--id", waiting.TxID, "--bridge", n.url});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"state\":\"mempool\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"nonce\":\"wallet-lookup\""), std::string::npos) << r.out;

  // A block by height and by its hash.
  const std::string hash = n.chain->getBlockHashes(2, 1).front();
  for (const std::string& key : {std::string("2"), hash}) {
    r = wallet({"block", "--id", key, "--bridge", n.url});
    ASSERT_EQ(r.status, 0) << key << ": " << r.err;
    EXPECT_NE(r.out.find("\"hash\":\"" + hash + "\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"height\":2"), std::string::npos) << r.out;
  }

  // What the node does not hold, what is not an id, and what the command line lacks.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"tx", "--id", std::string(64, 'e'), "--bridge", n.url}, 1, "transfer " + std::string(64, 'e') + " not found"},
      {{"tx", "--id", "abc", "--bridge", n.url}, 1, "transfer id must be 64 hexadecimal digits"},
      {{"block", "--id", "99", "--bridge", n.url}, 1, "block 99 not found"},
      {{"block", "--id", "../status", "--bridge", n.url}, 2, "--id must be"},
      {{"tx", "--bridge", n.url}, 2, "--id is needed"},
  };
  for (const auto& c : cases) {
    auto got = wallet(c.args);
    EXPECT_EQ(got.status, c.status) << c.args[0] << " " << c.args[1] << ": " << got.err;
    EXPECT_NE(got.err.find(c.err), std::string::npos) << got.err;
    EXPECT_TRUE(got.out.empty()) << got.out;
  }
}

}  // namespace
}  // namespace kiv::test
