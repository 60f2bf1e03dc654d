// What a running miner prints in each mode, from real runs: the per-block lines and their
// --quiet, the status line on standard error in console mode, and none of it in JSON mode.
#include <regex>

#include "core/json_read.hpp"
#include "ledger/ledger.hpp"
#include "node_env.hpp"
#include "support/signing.hpp"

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
    std::string err = p->text(Stream::Err);
    for (const auto& l : errLines) err += l + "\n";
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

}  // namespace
}  // namespace kiv::e2e
