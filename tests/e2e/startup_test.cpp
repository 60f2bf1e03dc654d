// The command line and the start-up of the real kiv-node: version, usage, parse errors,
// chain store failures and the signal-bound run.
#include <sys/stat.h>

#include <tuple>

#include "core/record.hpp"
#include "ledger/ledger.hpp"
#include "node_env.hpp"

namespace kiv::e2e {
namespace {

const std::string kVersionLine = "kiv node 1.3.0 (p2p=kiv-p2p/1.2 tls=X25519MLKEM768 sig=ML-DSA-65 pow=SHA3-256)\n";

TEST(E2EVersion, PrintedBeforeAnythingElse) {
  NodeEnv env;
  test::writeFile(env.home() + "/file", "x");
  for (auto args : std::vector<std::vector<std::string>>{
           {"--version"},
           {"-version", "--json"},
           {"--json", "--version=true", "--data-dir", env.home() + "/file/sub"},  // an unusable data dir
           {"--version", "--address=bad", "--genesis-hash=zz"},
       }) {
    auto r = env.run(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, kVersionLine);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(env.home() + "/.kiv-node"));  // nothing was created
  auto off = env.run({"--version=false", "--bogus"});
  EXPECT_EQ(off.status, 2);
}

TEST(E2EUsage, HelpGoesToStandardErrorWithExitZero) {
  NodeEnv env;
  for (const char* h : {"-h", "--help", "-help"}) {
    auto r = env.run({h});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Usage of kiv-node:\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("  -hub string\n    \tkivchain hub URL (default https://hub.kivchain.example)\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("  -seeds string\n    \tcomma-separated bootstrap seed peers (default "
                         "\"seed1.kivchain.example:3090,seed2.kivchain.example:3090\")\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("  -genesis-hash string\n    \texpected genesis #0 block hash (default \"" +
                         defaultGenesisHash() + "\")\n"),
              std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(env.home() + "/.kiv-node"));
}

TEST(E2EUsage, BadCommandLinesExitTwoWithMessageAndUsage) {
  NodeEnv env;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  std::vector<Case> cases = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--json", "--address"}, "flag needs an argument: -address"},
      {{"--threads=abc"}, "invalid value \"abc\" for flag -threads: parse error"},
      {{"--finality-depth", "1.5"}, "invalid value \"1.5\" for flag -finality-depth: parse error"},
      {{"--min-fee=x"}, "invalid value \"x\" for flag -min-fee: parse error"},
      {{"--json=yes"}, "invalid boolean value \"yes\" for -json: parse error"},
      // Values that parse but cannot be meant, and words that would hide the options after them.
      {{"mine", "--no-hub"}, "unexpected argument \"mine\": kiv-node takes options only"},
      {{"--no-hub", "--", "--json"}, "unexpected argument \"--json\": kiv-node takes options only"},
      {{"--bridge-api", "127.0.0.1:99999"},
       "invalid value \"127.0.0.1:99999\" for flag -bridge-api: port 99999 is outside 0-65535"},
      {{"--public", "--listen=:70000"}, "invalid value \":70000\" for flag -listen: port 70000 is outside 0-65535"},
      {{"--advertise", "example.org:0"},
       "invalid value \"example.org:0\" for flag -advertise: port 0 is outside 1-65535"},
      {{"--genesis-hash", "xyz"}, "invalid value \"xyz\" for flag -genesis-hash: a block hash is 64 hexadecimal digits"},
      {{"--finality-depth", "-1"}, "invalid value \"-1\" for flag -finality-depth: a depth is 1 block or more"},
      {{"--min-fee", "-1"}, "invalid value \"-1\" for flag -min-fee: a fee is 0 or more dravo"},
      {{"--min-fee", "nan"}, "invalid value \"NaN\" for flag -min-fee: a fee is 0 or more dravo"},
      {{"--hub-ca", env.home() + "/none.pem"},
       "invalid value \"" + env.home() + "/none.pem\" for flag -hub-ca: the file cannot be read or is empty"},
      {{"--hub-ca", env.home() + "/not-a-ca"},
       "invalid value \"" + env.home() + "/not-a-ca\" for flag -hub-ca: the file holds no PEM certificate"},
  };
  test::writeFile(env.home() + "/not-a-ca", "not a certificate\n");
  for (const auto& c : cases) {
    auto r = env.run(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.message + "\nUsage of kiv-node:\n", 0), 0u) << r.err.substr(0, 200);
    EXPECT_NE(r.err.find("  -version\n    \tprint version and exit\n"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(env.home() + "/.kiv-node"));
}

TEST(E2EUsage, DoubtfulValuesAreWarnedOfAndTheStartGoesOn) {
  NodeEnv env;
  test::writeFile(env.home() + "/file", "x");
  // The unusable data directory ends the start right after the warnings, with the store's
  // exit status: the warnings did not stop it.
  auto r = env.run({"--no-hub", "--seeds=", "--data-dir", env.home() + "/file/sub", "--threads=-3",
                    "--finality-depth=0", "--listen=:4000", "--peers", "notaport,127.0.0.1:3090,h:99999"});
  EXPECT_EQ(r.status, 1) << r.err;
  for (const char* w : {
           "warning: -threads -3 is not a thread count; the configured or default count is used\n",
           "warning: -finality-depth 0 is not a depth; the default depth of 6 blocks is used\n",
           "warning: -listen \":4000\" has no effect without --public (the node accepts no peers)\n",
           "warning: -peers entry \"notaport\" is not host:port (missing port in address); it cannot be dialled\n",
           "warning: -peers entry \"h:99999\" is not host:port (port 99999 is outside 1-65535); it cannot be dialled\n",
       })
    EXPECT_NE(r.err.find(w), std::string::npos) << w << "\n" << r.err;
  EXPECT_EQ(r.err.find("127.0.0.1:3090"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("chain store error: "), std::string::npos) << r.err;
  // A hub URL the miner cannot use, from either option.
  for (auto [flag, url, why] : {std::tuple{"hub", "htp://hub.example", "unsupported protocol scheme \"htp\""},
                                std::tuple{"endpoint", "hub.example:3090", "unsupported protocol scheme \"\""}}) {
    auto hub = env.run({std::string("--") + flag, url, "--seeds=", "--data-dir", env.home() + "/file/sub"});
    EXPECT_EQ(hub.status, 1) << hub.err;
    const std::string w = std::string("warning: -") + flag + " \"" + url + "\" is not a usable http:// or https:// URL (" +
                          why + "); the miner will mine alone\n";
    EXPECT_NE(hub.err.find(w), std::string::npos) << w << "\n" << hub.err;
  }
  // Defaults and good values give no warning.
  auto quiet = env.run({"--no-hub", "--seeds=", "--data-dir", env.home() + "/file/sub", "--public", "--listen=:0"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.err.find("warning:"), std::string::npos) << quiet.err;
}

// The message openChainStore gives for this directory, computed in the test itself.
std::string storeError(const std::string& dir, const std::string& genesis) {
  auto r = openChainStore(dir, genesis, 6, 0.0001);
  EXPECT_FALSE(r.ok());
  return r.ok() ? std::string("(opened)") : r.error().message();
}

std::string genesisLine() { return json::encode(builtinGenesisBlock()).value() + "\n"; }

TEST(E2EChainStoreErrors, ConsoleAndJSON) {
  NodeEnv env;
  auto dir = env.dataDir();
  std::filesystem::create_directories(dir);
  const std::string other(64, 'e');
  struct Case {
    const char* name;
    std::string chain;
    std::vector<std::string> extra;
    std::string genesis;
    std::string wantPrefix;
  };
  std::vector<Case> cases = {
      {"corrupt", genesisLine() + "\n{not json\n", {}, defaultGenesisHash(), "corrupt chain.jsonl at line 2: "},
      {"foreign", genesisLine(), {"--genesis-hash=" + other}, other,
       "local verification failed at height 0: genesis hash mismatch: expected " + other + ", got " +
           builtinGenesisBlock().Hash},
  };
  for (const auto& c : cases) {
    test::writeFile(dir + "/chain.jsonl", c.chain);
    std::string msg = storeError(dir, c.genesis);
    EXPECT_EQ(msg.rfind(c.wantPrefix, 0), 0u) << msg;

    auto args = offline({"--data-dir", dir});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = env.run(args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "chain store error: " + msg + "\n") << c.name;

    args.push_back("--json");
    auto j = env.run(args);
    EXPECT_EQ(j.status, 1) << c.name;
    std::string quoted;
    json::appendString(quoted, "chain store error: " + msg);
    EXPECT_EQ(j.out, "{\"message\":" + quoted + ",\"type\":\"error\"}\n") << c.name;
    EXPECT_EQ(j.err, "") << c.name;
    // The file is never repaired or removed.
    EXPECT_EQ(test::readFile(dir + "/chain.jsonl"), c.chain);
  }
}

TEST(E2EChainStoreErrors, UnusableDataDirectory) {
  NodeEnv env;
  test::writeFile(env.home() + "/file", "x");
  std::string dir = env.home() + "/file/sub";
  std::string msg = storeError(dir, defaultGenesisHash());
  auto r = env.run(offline({"--data-dir", dir, "--json"}));
  EXPECT_EQ(r.status, 1);
  std::string quoted;
  json::appendString(quoted, "chain store error: " + msg);
  EXPECT_EQ(r.out, "{\"message\":" + quoted + ",\"type\":\"error\"}\n");
}

// One node per data directory: a second one is refused at once, in console and JSON
// mode, while the first runs on unharmed; the lock goes with the first one's process,
// even when it is killed.
TEST(E2EDataDirLock, SecondNodeIsRefusedUntilTheFirstIsGone) {
  NodeEnv env;
  const std::string dir = env.dataDir();
  test::writeFile(dir + "/chain.jsonl", genesisLine());
  auto first = env.start(offline({"--seed-only", "--data-dir", dir}));
  auto banner = first->readLine(Stream::Out, 10s);
  ASSERT_TRUE(banner.has_value());
  const std::string msg = "chain store error: data directory " + dir +
                          " is in use by another kiv-node (lock file " + dir + "/kiv-node.lock)";
  auto second = env.run(offline({"--seed-only", "--data-dir", dir}));
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, msg + "\n");
  auto json = env.run(offline({"--seed-only", "--data-dir", dir, "--json"}));
  EXPECT_EQ(json.status, 1);
  std::string quoted;
  json::appendString(quoted, msg);
  EXPECT_EQ(json.out, "{\"message\":" + quoted + ",\"type\":\"error\"}\n");
  // The first node is still running and its chain is whole.
  EXPECT_FALSE(first->wait(0ms).has_value());
  EXPECT_EQ(test::readFile(dir + "/chain.jsonl"), genesisLine());

  first->signal(SIGKILL);
  ASSERT_EQ(first->wait(10s), 128 + SIGKILL);
  auto third = env.start(offline({"--seed-only", "--data-dir", dir}));
  auto again = third->readLine(Stream::Out, 10s);
  ASSERT_TRUE(again.has_value()) << third->text(Stream::Err);
  // The same chain is loaded (the peer id is new with every start).
  EXPECT_NE(again->find("seed started"), std::string::npos) << *again;
  EXPECT_EQ(again->substr(again->rfind("| ")), "| height=0");
  third->signal(SIGTERM);
  EXPECT_EQ(third->wait(10s), 0);
}

TEST(E2ERun, DefaultDataDirectoryUnderHome) {
  NodeEnv env;
  auto p = env.start(offline({"--seed-only", "--data-dir", "   "}));
  // The banner comes after the chain store is open and the signals are bound; the
  // directory alone appears before the binding, when a signal would still kill it.
  ASSERT_TRUE(p->readLine(Stream::Out, 10s).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(env.home() + "/.kiv-node"));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);
}

TEST(E2ERun, SignalsEndTheRunWithExitZeroAndASecondIsAbsorbed) {
  for (int sig : {SIGINT, SIGTERM}) {
    NodeEnv env;
    test::writeFile(env.dataDir() + "/chain.jsonl", genesisLine());
    auto p = env.start(offline({"--seed-only", "--data-dir", env.dataDir()}));
    // The banner comes after the signals are bound (until then a signal would kill it).
    ASSERT_TRUE(p->readLine(Stream::Out, 10s).has_value());
    p->signal(sig);
    p->signal(sig);
    EXPECT_EQ(p->wait(10s), 0) << sig;
  }
}

}  // namespace
}  // namespace kiv::e2e
