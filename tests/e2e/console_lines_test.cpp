// What a running miner prints in each mode, from real runs: the per-block lines and their
// --quiet, the status line on standard error in console mode, and none of it in JSON mode.
#include <regex>

#include "core/json_read.hpp"
#include "ledger/ledger.hpp"
#include "node_env.hpp"
#include "support/hub_process.hpp"
#include "support/signing.hpp"
#include "support/test_pki.hpp"
#include "support/wait.hpp"

namespace kiv::e2e {
namespace {

const std::string kAddr = test::testKey(1).prefixed();
constexpr int64_t kBlocks = 3;

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The accepted count of a status line, or -1 when the line is no status line.
int64_t acceptedIn(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"(\[status\] .* accepted=(\d+) )"))) return -1;
  return std::stoll(m[1]);
}

TEST(E2EConsoleLines, PerBlockLinesQuietAndStatusLineInEachMode) {
  struct Case {
    const char* name;
    bool json;
    bool quiet;
    bool refusedHub;   // a hub on a closed port instead of --no-hub
    const char* mode;  // in the status lines
  } cases[] = {
      {"console", false, false, false, "p2p-only"},
      {"console quiet", false, true, false, "p2p-only"},
      {"console quiet, hub refused", false, true, true, "autonomous"},
      {"json quiet", true, true, false, ""},
  };
  const std::regex statusLine(R"(\[\d\d:\d\d:\d\d\] \[status\] \d+(\.\d\d [kMG])? ?H/s \| height=-?\d+ \| )"
                              R"(accepted=\d+ refused=\d+ \| peers=0 \| mode=([a-z0-9-]+))");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeEnv env;
    env.env["KIV_STATUS_INTERVAL"] = "1";
    std::vector<std::string> args = {"--address", kAddr, "--threads", "1", "--mine-diff-bits", "1",
                                     "--data-dir", env.dataDir()};
    if (c.json) args.push_back("--json");
    if (c.quiet) args.push_back("--quiet");
    if (c.refusedHub) {
      args.insert(args.end(), {"--seeds=", "--hub", "http://127.0.0.1:" + std::to_string(freePort())});
    } else {
      args = offline(args);
    }
    auto p = env.start(args);

    // Wait until the miner has sealed kBlocks blocks, as its own output says.
    auto end = std::chrono::steady_clock::now() + 40s;
    std::vector<std::string> errLines;
    int64_t blocks = 0;
    while (blocks < kBlocks && std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<Process::ms>(end - std::chrono::steady_clock::now());
      if (c.json) {
        auto line = p->readLine(Stream::Out, left);
        if (!line) break;
        if (line->find("\"type\":\"block\"") != std::string::npos) ++blocks;
      } else {
        auto line = p->readLine(Stream::Err, left);
        if (!line) break;
        errLines.push_back(*line);
        blocks = std::max(blocks, acceptedIn(*line));
      }
    }
    ASSERT_GE(blocks, kBlocks);
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(10s), 0);
    p->waitForEnd(Stream::Out, 2s);
    p->waitForEnd(Stream::Err, 2s);

    // The blocks the output speaks of are on the stored chain.
    auto store = openChainStore(env.dataDir(), "", 6, 0.0001);
    ASSERT_TRUE(store.ok());
    EXPECT_GE(store.value()->height(), kBlocks);

    const std::string out = p->text(Stream::Out);
    const std::string err = p->text(Stream::Err);  // the lines read above included
    const size_t sealedLines = countOf(out, "] [p2p-block] #");
    if (c.json) {
      EXPECT_EQ(sealedLines, 0u);
      EXPECT_EQ(countOf(err, "[status]"), 0u) << err;  // the hashrate events stand in for it
      continue;
    }
    if (c.quiet) EXPECT_EQ(sealedLines, 0u) << out;
    else EXPECT_GE(sealedLines, size_t(kBlocks)) << out;
    size_t statusLines = 0;
    std::string lastMode;
    std::smatch m;
    for (size_t at = 0, nl; at < err.size(); at = nl + 1) {
      nl = err.find('\n', at);
      if (nl == std::string::npos) nl = err.size();
      std::string line = err.substr(at, nl - at);
      if (line.find("[status]") == std::string::npos) continue;
      ++statusLines;
      EXPECT_TRUE(std::regex_match(line, m, statusLine)) << line;
      lastMode = m.size() > 2 ? std::string(m[2]) : "";
    }
    EXPECT_GE(statusLines, 1u);
    EXPECT_EQ(lastMode, c.mode);
  }
}

// Reads standard error until a line holds needle; the lines read are appended to seen.
bool errLineWith(Process& p, const std::string& needle, std::string& seen, Process::ms timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    auto line = p.readLine(Stream::Err, std::chrono::duration_cast<Process::ms>(end - std::chrono::steady_clock::now()));
    if (!line) return false;
    seen += *line + "\n";
    if (line->find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(E2EConsoleLines, FallingBackSaysWhyAndComingBackSaysSo) {
  TempDir pkiDir;
  const test::TestPKI pki = test::makeTestPKI(pkiDir.path(), "hub", "IP:127.0.0.1");
  test::HubProcess plainHub;
  ASSERT_FALSE(plainHub.url().empty()) << plainHub.error();
  test::HubProcess tlsHub({"--tls-cert", pki.certFile, "--tls-key", pki.keyFile});
  ASSERT_FALSE(tlsHub.url().empty()) << tlsHub.error();
  HttpClientOptions trust;
  trust.extraCAFile = pki.caFile;
  tlsHub.trustForControl(trust);
  plainHub.setMode("503");

  // A hub that never answers in time: two requests run out the client's limit, so this one
  // is started first and checked last.
  test::HubProcess slowHub;
  ASSERT_FALSE(slowHub.url().empty()) << slowHub.error();
  slowHub.setMode("slow", 0, 120000);
  NodeEnv slowEnv;
  auto slow = slowEnv.start({"--seeds=", "--hub", slowHub.url(), "--address", kAddr, "--threads", "1",
                             "--mine-diff-bits", "1", "--data-dir", slowEnv.dataDir()});

  struct Case {
    const char* name;
    std::string hub;
    std::vector<std::string> more;
    const char* reason;  // empty: no fall-back
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(freePort()), {}, "refused"},
      {"unresolvable", "http://no-such-hub.invalid:3090", {}, "unresolvable"},
      {"mistyped scheme", "htp://127.0.0.1:3090", {}, "bad-url"},
      {"certificate not trusted", tlsHub.url(), {}, "tls-certificate"},
      {"HTTP status", plainHub.url(), {}, "http-status"},
      {"certificate of --hub-ca", tlsHub.url(), {"--hub-ca", pki.caFile}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool json : {false, true}) {
      NodeEnv env;
      std::vector<std::string> args = {"--seeds=", "--hub", c.hub, "--address", kAddr, "--threads", "1",
                                       "--mine-diff-bits", "1", "--data-dir", env.dataDir()};
      args.insert(args.end(), c.more.begin(), c.more.end());
      if (json) args.push_back("--json");
      auto p = env.start(args);
      std::string err;
      if (*c.reason == 0) {
        // Trusted through --hub-ca: the miner works with the hub and never falls back.
        const int64_t before = tlsHub.stat("work");
        ASSERT_GE(before, 0);
        EXPECT_TRUE(test::waitUntil([&] { return tlsHub.stat("work") > before; }, 20s));
      } else if (json) {
        auto end = std::chrono::steady_clock::now() + 30s;
        std::optional<std::string> line;
        while ((line = p->readLine(Stream::Out, std::chrono::duration_cast<Process::ms>(
                                                   end - std::chrono::steady_clock::now())))) {
          if (line->find("Autonomous P2P mode active") != std::string::npos) break;
        }
        ASSERT_TRUE(line.has_value());
        EXPECT_NE(line->find(std::string("\"reason\":\"") + c.reason + "\""), std::string::npos) << *line;
      } else {
        EXPECT_TRUE(errLineWith(*p, std::string("[hub] mining alone (") + c.reason + "): ", err, 30s)) << err;
      }
      p->signal(SIGTERM);
      EXPECT_EQ(p->wait(10s), 0);
      p->waitForEnd(Stream::Err, 2s);
      if (!json) EXPECT_EQ(countOf(p->text(Stream::Err), "[hub] mining alone"), *c.reason ? 1u : 0u);
      if (json && *c.reason == 0) EXPECT_EQ(countOf(p->text(Stream::Out), "Autonomous P2P mode active"), 0u);
    }
  }

  // Back with the hub: the line says so, and the status line shows the hybrid mode again.
  // No block is sealed alone meanwhile (a target out of reach): blocks the hub never learns
  // would put it behind this node, and a hub behind is mined beside for its catch-up window
  // before the miner follows it, which is not what this step is about.
  NodeEnv env;
  env.env["KIV_STATUS_INTERVAL"] = "1";
  auto p = env.start({"--seeds=", "--hub", plainHub.url(), "--address", kAddr, "--threads", "1",
                      "--mine-diff-bits", "60", "--data-dir", env.dataDir()});
  std::string err;
  ASSERT_TRUE(errLineWith(*p, "[hub] mining alone (http-status)", err, 30s)) << err;
  plainHub.setMode("normal");
  EXPECT_TRUE(errLineWith(*p, "[hub] the hub answers again: mining with it", err, 30s)) << err;
  EXPECT_TRUE(errLineWith(*p, "mode=hybrid", err, 30s)) << err;
  // And it does mine with the hub: the hub's chain grows by the miner's solutions.
  const int64_t hubHeight = plainHub.stat("height");
  ASSERT_GE(hubHeight, 0);
  EXPECT_TRUE(test::waitUntil([&] { return plainHub.stat("height") > hubHeight; }, 20s));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);

  // The hub that never answered in time, by now.
  SCOPED_TRACE("timeout");
  std::string slowErr;
  EXPECT_TRUE(errLineWith(*slow, "[hub] mining alone (timeout): ", slowErr, 60s)) << slowErr;
  slow->signal(SIGTERM);
  EXPECT_EQ(slow->wait(10s), 0);
}

}  // namespace
}  // namespace kiv::e2e
