// Miner settings of the real kiv-node: the configuration file and where it is looked
// for, the settings errors, and the first-run wizard through a pipe.
#include <sys/stat.h>

#include "node_env.hpp"
#include "support/signing.hpp"

namespace kiv::e2e {
namespace {

const std::string kBody = test::testKey(1).address;
const std::string kAddr = "kiv" + kBody;
const std::string kOther = test::testKey(2).prefixed();

const std::string kWizardBanner = "\nkiv node v1.3.0 (PQ P2P: X25519MLKEM768 + ML-DSA-65 + SHA3-256)\n";

std::string minerBanner(const std::string& addr, int threads, const std::string& worker) {
  return "kiv node v1.3.0 | " + addr + " | P2P: X25519MLKEM768 + ML-DSA-65 | threads=" + std::to_string(threads) +
         " | worker=" + worker + "\n";
}

std::string readyPrefix(const std::string& addr) { return "{\"address\":\"" + addr + "\","; }

// Writes the configuration file of the default directory under the test's HOME.
std::string writeHomeConfig(const NodeEnv& env, const std::string& content) {
  std::filesystem::create_directories(env.home() + "/.kiv-node");
  std::string path = env.home() + "/.kiv-node/kiv-node.json";
  test::writeFile(path, content);
  return path;
}

TEST(E2ESettingsErrors, InvalidAddressAndMissingAddress) {
  NodeEnv env;
  // Not an address at all, and an address with one character mistyped.
  for (const std::string& addr : {std::string("kiv-nope"), test::mistyped(kAddr)}) {
    auto bad = env.run(offline({"--address", addr, "--data-dir", env.dataDir()}));
    EXPECT_EQ(bad.status, 1) << addr;
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "invalid kiv address\n");

    auto badJ = env.run(offline({"--json", "--address", addr, "--data-dir", env.dataDir()}));
    EXPECT_EQ(badJ.status, 1) << addr;
    EXPECT_EQ(badJ.out, "{\"message\":\"invalid kiv address\",\"type\":\"error\"}\n");
    EXPECT_EQ(badJ.err, "");
  }
  // A mistyped address in the configuration file is refused the same way.
  std::string path = writeHomeConfig(env, "{\"address\":\"" + test::mistyped(kAddr) + "\"}");
  auto fromFile = env.run(offline({"--json", "--data-dir", env.dataDir()}));
  EXPECT_EQ(fromFile.status, 1);
  EXPECT_EQ(fromFile.out, "{\"message\":\"invalid kiv address\",\"type\":\"error\"}\n");
  std::filesystem::remove(path);

  // JSON mode never runs the wizard, even with an answer waiting on standard input.
  auto none = env.run(offline({"--json", "--data-dir", env.dataDir()}), kAddr + "\n");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "{\"message\":\"wallet address is required\",\"type\":\"error\"}\n");
  EXPECT_EQ(none.err, "");
  EXPECT_FALSE(std::filesystem::exists(env.home() + "/.kiv-node/kiv-node.json"));
}

TEST(E2EWizard, EnglishThroughAPipeSavesTheFile) {
  NodeEnv env;
  auto p = env.start(offline({"--data-dir", env.dataDir(), "--worker", "ignored", "--threads", "9"}));
  ASSERT_TRUE(p->waitForText(Stream::Out, "Wallet address (kiv...): ", 10s));
  p->writeStdin("nope\n\n");
  p->writeStdin("  KIV" + kBody + "  \n");
  ASSERT_TRUE(p->waitForText(Stream::Out, "| worker=", 10s));
  // The wizard's result replaces the options: the default worker and threads apply.
  std::string out = p->text(Stream::Out);
  std::string shown = kWizardBanner + "Wallet address (kiv...): Invalid address. Expected kiv... address.\n" +
                      "Wallet address (kiv...): Invalid address. Expected kiv... address.\n" +
                      "Wallet address (kiv...): kiv node v1.3.0 | " + kAddr + " | P2P: X25519MLKEM768 + ML-DSA-65 | ";
  EXPECT_EQ(out.substr(0, shown.size()), shown);
  EXPECT_EQ(out.find("threads=9"), std::string::npos);
  EXPECT_EQ(out.find("worker=ignored"), std::string::npos);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);

  std::string path = env.home() + "/.kiv-node/kiv-node.json";
  std::string saved = test::readFile(path);
  EXPECT_EQ(saved.rfind("{\n  \"address\": \"" + kAddr + "\",\n  \"worker\": \"", 0), 0u) << saved;
  EXPECT_NE(saved.find("\",\n  \"threads\": "), std::string::npos) << saved;
  EXPECT_NE(saved.find(",\n  \"endpoint\": \"https://hub.kivchain.example\",\n  \"lang\": \"en\"\n}"),
            std::string::npos)
      << saved;
  EXPECT_EQ(saved.back(), '}');
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next start takes the address from the file and asks nothing.
  auto again = env.start(offline({"--json", "--data-dir", env.dataDir()}));
  auto line = again->readLine(Stream::Out, 10s);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->rfind(readyPrefix(kAddr), 0), 0u) << *line;
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(10s), 0);
}

TEST(E2EWizard, RussianKeepsTheFileWorkerAndThreads) {
  NodeEnv env;
  env.env["LANG"] = "ru_RU.UTF-8";
  std::string path = writeHomeConfig(env, R"({"worker":"file rig","threads":4,"lang":"en"})");
  auto p = env.start(offline({"--data-dir", env.home() + "/elsewhere"}));
  ASSERT_TRUE(p->waitForText(Stream::Out, "Адрес кошелька (kiv...): ", 10s));
  p->writeStdin("kiv0\n" + kBody + "\n");
  ASSERT_TRUE(p->waitForText(Stream::Out, "| worker=", 10s));
  EXPECT_EQ(p->text(Stream::Out),
            kWizardBanner + "Адрес кошелька (kiv...): Некорректный адрес. Нужен адрес формата kiv...\n" +
                "Адрес кошелька (kiv...): " + minerBanner(kAddr, 4, "file-rig"));
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(10s), 0);
  EXPECT_EQ(test::readFile(path), "{\n  \"address\": \"" + kAddr +
                                      "\",\n  \"worker\": \"file-rig\",\n  \"threads\": 4,\n"
                                      "  \"endpoint\": \"https://hub.kivchain.example\",\n  \"lang\": \"ru\"\n}");
  EXPECT_FALSE(std::filesystem::exists(env.home() + "/elsewhere/kiv-node.json"));  // --data-dir does not move it
}

TEST(E2EWizard, EndOfInputEndsWithStatusOne) {
  for (std::string input : {"", "not an address\n"}) {
    NodeEnv env;
    auto r = env.run(offline({"--data-dir", env.dataDir()}), input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nno wallet address given\n");
    EXPECT_EQ(r.out.rfind(kWizardBanner + "Wallet address (kiv...): ", 0), 0u) << r.out;
    EXPECT_FALSE(std::filesystem::exists(env.home() + "/.kiv-node/kiv-node.json"));
  }
}

TEST(E2EWizard, SignalDuringThePromptStopsPromptly) {
  for (int sig : {SIGINT, SIGTERM}) {
    NodeEnv env;
    auto p = env.start(offline({"--data-dir", env.dataDir()}));
    ASSERT_TRUE(p->waitForText(Stream::Out, "Wallet address (kiv...): ", 10s));
    auto t0 = std::chrono::steady_clock::now();
    p->signal(sig);
    EXPECT_EQ(p->wait(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(std::filesystem::exists(env.dataDir() + "/peers.json"));  // the orderly stop
    EXPECT_FALSE(std::filesystem::exists(env.home() + "/.kiv-node/kiv-node.json"));
  }
}

TEST(E2EConfigFile, BesideTheExecutableWins) {
  NodeEnv env(/*ownBinary=*/true);
  writeHomeConfig(env, "{\"address\":\"" + kOther + "\"}");
  auto run = [&] {
    auto p = env.start(offline({"--json", "--data-dir", env.dataDir()}));
    auto line = p->readLine(Stream::Out, 10s);
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(10s), 0);
    return line.value_or("");
  };
  EXPECT_EQ(run().rfind(readyPrefix(kOther), 0), 0u);  // none beside it: the home directory's
  test::writeFile(env.binary().dir() / "kiv-node.json", "{\"address\":\"" + kAddr + "\",\"threads\":3}");
  std::string line = run();
  EXPECT_EQ(line.rfind(readyPrefix(kAddr), 0), 0u) << line;
  EXPECT_NE(line.find("\"threads\":3,"), std::string::npos);
}

TEST(E2EConfigFile, AWrongTypedValueIgnoresTheWholeFile) {
  NodeEnv env;
  writeHomeConfig(env, "{\"address\":\"" + kAddr + "\",\"threads\":\"4\"}");
  auto r = env.run(offline({"--json", "--data-dir", env.dataDir()}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"message\":\"wallet address is required\",\"type\":\"error\"}\n");
}

TEST(E2EConfigFile, AddressIsTakenAsWrittenAndOptionsOverrideTheRest) {
  NodeEnv env;
  // Not normalised: the prefix stays as written (its checksum is still checked).
  const std::string asWritten = " KIV" + kBody;
  writeHomeConfig(env, R"({"Address":")" + asWritten + R"(","WORKER":"as is!","threads":5,"endpoint":"http://ignored"})");
  auto p = env.start(offline({"--data-dir", env.dataDir()}));
  EXPECT_EQ(p->readLine(Stream::Out, 10s).value_or("") + "\n", minerBanner(asWritten, 5, "as is!"));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);
  auto q = env.start(offline({"--data-dir", env.dataDir(), "--address", kBody, "--worker", "w#1", "--threads", "2"}));
  EXPECT_EQ(q->readLine(Stream::Out, 10s),
            "kiv node v1.3.0 | " + kAddr + " | P2P: X25519MLKEM768 + ML-DSA-65 | threads=2 | worker=w-1");
  q->signal(SIGTERM);
  EXPECT_EQ(q->wait(10s), 0);
  // An address given as an option is never written to the file.
  EXPECT_EQ(test::readFile(env.home() + "/.kiv-node/kiv-node.json").find(kAddr), std::string::npos);
}

}  // namespace
}  // namespace kiv::e2e
