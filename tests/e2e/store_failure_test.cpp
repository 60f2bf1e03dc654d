// A node whose data cannot be written: the real kiv-node in a private mount namespace
// where the chain file or the whole data directory is a read-only bind mount (root ignores
// file modes, not a read-only mount). A miner that cannot store its sealed blocks says so
// once, however many it seals, and leaves the file as it was; a directory where not even
// the lock file can be made stops the start with the store's error.
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "net/http_client.hpp"
#include "node_env.hpp"
#include "support/signing.hpp"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;

// Makes $1 a read-only bind mount of itself in a fresh mount namespace, then runs the rest
// of the arguments in its place (so that signals reach the program itself).
const char* kReadOnly = R"SH(mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@")SH";
const char* kUnshare = "/usr/bin/unshare";

ProcessSpec readOnlyFile(const fs::path& file, ProcessSpec inner) {
  ProcessSpec s = inner;
  s.program = kUnshare;
  s.args = {"-m", "--", "/bin/sh", "-c", kReadOnly, "sh", file.string(), inner.program};
  for (auto& a : inner.args) s.args.push_back(a);
  return s;
}

// Whether a read-only bind mount can be made here: it must refuse an append.
bool readOnlyMountsWork(const fs::path& file) {
  if (::geteuid() != 0 || ::access(kUnshare, X_OK) != 0) return false;
  ProcessSpec probe;
  probe.program = "/bin/sh";
  probe.args = {"-c", R"(if ( : >> "$0" ) 2>/dev/null; then exit 1; fi)", file.string()};
  auto r = test::runProcess(readOnlyFile(file, probe), "", 10s);
  return r.status == std::optional<int>(0);
}

// Blocks found by the miner, from "/metrics"; -1 when it cannot be read.
double blocksFound(HttpClient& client, int port) {
  HttpRequest rq;
  rq.url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
  auto r = client.send(Context().withTimeout(3s), rq);
  std::smatch m;
  if (!r.err.ok() || r.status != 200 ||
      !std::regex_search(r.body, m, std::regex("\nkiv_miner_blocks_found_total ([0-9]+)\n")))
    return -1;
  return std::stod(m[1]);
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(E2EStoreFailure, AMinerThatCannotStoreItsBlocksSaysSoOnce) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "console");
    NodeEnv env;
    const fs::path file = fs::path(env.dataDir()) / "chain.jsonl";
    test::writeChainFile(file, test::makeChain(7));  // heights 0..6: the miner seals #7
    const std::string before = test::readFile(file);
    if (!readOnlyMountsWork(file)) GTEST_SKIP() << "needs root, unshare and read-only bind mounts";

    int bport = freePort();
    auto args = offline({"--data-dir", env.dataDir(), "--address", test::testKey(1).prefixed(), "--threads", "1",
                         "--mine-diff-bits", "1", "--bridge-api", "127.0.0.1:" + std::to_string(bport)});
    if (json) args.push_back("--json");
    Process p(readOnlyFile(file, env.procSpec(args)));

    // The first refusal is told: on standard error, or as the error event.
    const Stream where = json ? Stream::Out : Stream::Err;
    const std::string said = "cannot store block #7: ";
    ASSERT_TRUE(p.waitForText(where, said, 20s)) << p.text(Stream::Out) << p.text(Stream::Err);
    // Many more blocks sealed at one bit, each refused as the first was.
    HttpClient client;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (blocksFound(client, bport) < 20 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    ASSERT_GE(blocksFound(client, bport), 20) << p.text(Stream::Err);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10s), 0);
    p.waitForEnd(Stream::Out, 5s);
    p.waitForEnd(Stream::Err, 5s);

    const std::string out = p.text(Stream::Out), err = p.text(Stream::Err);
    EXPECT_EQ(count(out + err, "cannot store block"), 1u) << out << err;
    std::smatch m;
    if (json) {
      EXPECT_TRUE(std::regex_search(out, m, std::regex(R"(\{"message":"cannot store block #7: [^"]*Read-only file system","type":"error"\}\n)")))
          << out;
    } else {
      EXPECT_TRUE(std::regex_search(err, m, std::regex(R"((^|\n)\[\d\d:\d\d:\d\d\] cannot store block #7: .*Read-only file system\n)")))
          << err;
    }
    EXPECT_EQ(test::readFile(file), before);  // nothing stored, nothing damaged
  }
}

TEST(E2EStoreFailure, AReadOnlyDataDirectoryStopsTheStartWithTheStoresError) {
  NodeEnv env;
  test::writeChainFile(fs::path(env.dataDir()) / "chain.jsonl", test::makeChain(3));
  if (!readOnlyMountsWork(env.dataDir() + "/chain.jsonl")) GTEST_SKIP() << "needs root, unshare and read-only bind mounts";
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "console");
    auto args = offline({"--data-dir", env.dataDir(), "--address", test::testKey(1).prefixed(), "--threads", "1"});
    if (json) args.push_back("--json");
    auto r = test::runProcess(readOnlyFile(env.dataDir(), env.procSpec(args)), "", 20s);
    EXPECT_EQ(r.status, std::optional<int>(1)) << r.out << r.err;
    const std::string message = "open " + env.dataDir() + "/kiv-node.lock: Read-only file system";
    EXPECT_NE((json ? r.out : r.err).find(message), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("kiv node v1.3.0"), std::string::npos);  // no miner started
  }
}

}  // namespace
}  // namespace kiv::e2e
