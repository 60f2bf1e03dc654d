// What an operator of a running node sees: "/metrics" read by the Prometheus project's own
// parser, and the live page rendered by a real browser (headless Chromium), both against
// real kiv-node processes on loopback.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "bridge/bridge.hpp"
#include "core/json_read.hpp"
#include "driver/driver_metrics.hpp"
#include "net/http_client.hpp"
#include "node_env.hpp"
#include "p2p/p2p.hpp"
#include "support/raw_client.hpp"
#include "support/signing.hpp"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;
const std::string kAddr = test::testKey(1).prefixed();

// An executable on PATH (or at an absolute path), or empty.
std::string onPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    std::string p = d + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Debian's own interpreter: its python3-prometheus-client lives beside it, whatever other
// python3 comes first on PATH.
const char* kPython = "/usr/bin/python3";

// Fetches /metrics until the miner's hashrate is above zero (at most 20 s), parses it with
// prometheus_client and prints one line per sample: family, type, sample name, labels, value.
const char* kParse = R"PY(
import sys, time, urllib.request
from prometheus_client.parser import text_string_to_metric_families
url = sys.argv[1]
deadline = time.time() + 20
while True:
    with urllib.request.urlopen(url, timeout=5) as r:
        ctype = r.headers.get("Content-Type")
        text = r.read().decode("utf-8")
    families = list(text_string_to_metric_families(text))
    rate = [s.value for f in families for s in f.samples if s.name == "kiv_miner_hashrate_hashes_per_second"]
    if (rate and rate[0] > 0) or time.time() > deadline:
        break
    time.sleep(0.5)
print("content-type", ctype)
for f in families:
    for s in f.samples:
        labels = ",".join(k + "=" + v for k, v in sorted(s.labels.items()))
        print(f.name, f.type, s.name, labels or "-", repr(float(s.value)))
)PY";

struct Sample {
  std::string family, type;
  double value = 0;
};

// A chain of the built-in genesis and six blocks of two transfers each, in a data directory.
void writeChain(const NodeEnv& env) {
  fs::create_directories(env.dataDir());
  test::writeChainFile(fs::path(env.dataDir()) / "chain.jsonl", test::makeChain(7, 2));
}

std::string bridgeAddr(int port) { return "127.0.0.1:" + std::to_string(port); }

TEST(E2EMetrics, TheRealParserReadsEveryFigureOfAMiner) {
  ASSERT_EQ(::access(kPython, X_OK), 0) << kPython << " missing (scripts/install-deps.sh installs it)";
  NodeEnv env;
  writeChain(env);
  int bport = freePort();
  auto p = env.start(offline({"--data-dir", env.dataDir(), "--address", kAddr, "--threads", "1", "--mine-diff-bits",
                              "64", "--bridge-api", bridgeAddr(bport)}));
  ASSERT_TRUE(p->waitForText(Stream::Out, "kiv node v1.3.0 | ", 20s)) << p->text(Stream::Err);

  test::ProcessSpec proc;
  proc.program = kPython;
  proc.args = {"-c", kParse, "http://" + bridgeAddr(bport) + "/metrics"};
  auto r = test::runProcess(proc, "", 40s);
  ASSERT_EQ(r.status, std::optional<int>(0)) << r.err;

  std::map<std::string, Sample> got;  // by sample name and labels
  std::istringstream lines(r.out);
  std::string contentType;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string family, type, name, labels, value;
    f >> family >> type;
    if (family == "content-type") {
      std::getline(f, contentType);
      contentType = type + contentType;
      continue;
    }
    f >> name >> labels >> value;
    std::string key = labels == "-" ? name : name + "{" + labels + "}";
    got[key] = Sample{family, type, std::stod(value)};
  }
  EXPECT_EQ(contentType, "text/plain; version=0.0.4; charset=utf-8");
  auto value = [&](const std::string& k) {
    EXPECT_TRUE(got.count(k)) << k << " missing from:\n" << r.out;
    return got.count(k) ? got[k].value : NAN;
  };
  auto typeOf = [&](const std::string& k) { return got.count(k) ? got[k].type : ""; };

  EXPECT_EQ(value("kiv_chain_height"), 6);
  EXPECT_GT(value("kiv_chain_head_age_seconds"), 0);
  EXPECT_GT(value("kiv_chain_cumulative_work"), 0);
  EXPECT_EQ(value("kiv_peers{direction=inbound}"), 0);
  EXPECT_EQ(value("kiv_peers{direction=outbound}"), 0);
  EXPECT_EQ(value("kiv_bans"), 0);
  EXPECT_EQ(value("kiv_mempool_transfers"), 0);
  EXPECT_EQ(value("kiv_refused_blocks_total"), 0);
  EXPECT_EQ(value("kiv_refused_transfers_total"), 0);
  EXPECT_EQ(typeOf("kiv_refused_blocks_total"), "counter");
  EXPECT_GE(value("kiv_signatures_verified_total"), 12);  // the twelve transfers of the chain, at start
  EXPECT_EQ(got.count("kiv_signatures_verified_per_second"), 0u);  // the rate is the server's to take
  EXPECT_EQ(value("kiv_sync_best_peer_height"), -1);
  EXPECT_EQ(value("kiv_sync_progress_ratio"), 1);
  EXPECT_EQ(value("kiv_sync_target_height"), -1);  // no sync from several peers under way
  EXPECT_EQ(value("kiv_sync_blocks_per_second"), 0);
  EXPECT_EQ(value("kiv_sync_peers"), 0);
  EXPECT_EQ(value("kiv_sync_remaining_seconds"), 0);
  EXPECT_EQ(value("kiv_sync_reorder_buffer_bytes"), 0);
  EXPECT_EQ(typeOf("kiv_sync_reorder_buffer_peak_bytes"), "gauge");
  EXPECT_EQ(value("kiv_startup_blocks"), 7);
  EXPECT_EQ(typeOf("kiv_startup_blocks"), "gauge");
  EXPECT_EQ(value("kiv_startup_blocks_checked"), 7);
  EXPECT_GT(value("kiv_startup_duration_seconds"), 0);
  EXPECT_GT(value("kiv_miner_hashrate_hashes_per_second"), 0);
  EXPECT_EQ(typeOf("kiv_miner_hashrate_hashes_per_second"), "gauge");
  EXPECT_GT(value("kiv_miner_hashes_total"), 0);
  EXPECT_EQ(value("kiv_miner_blocks_found_total"), 0);  // 64 bits: out of reach
  EXPECT_EQ(value("kiv_miner_blocks_accepted_total"), 0);
  EXPECT_EQ(value("kiv_miner_autonomous"), 1);
  EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(value("process_cpu_seconds_total"), 0);
  EXPECT_EQ(typeOf("process_cpu_seconds_total"), "counter");
  EXPECT_GT(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
  EXPECT_GT(value("process_open_fds"), 3);
  EXPECT_GT(value("process_max_fds"), value("process_open_fds"));
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(value("process_start_time_seconds"), now, 120);
  EXPECT_EQ(value("kiv_build_info{hub_proto=3,p2p_proto=kiv-p2p/1.2,version=1.3.0}"), 1);

  // The conventions Prometheus's own checker holds a scrape to (where it is installed).
  if (std::string promtool = onPath("promtool"); !promtool.empty()) {
    auto scrape = test::rawRequest(static_cast<unsigned short>(bport), "GET", "/metrics");
    ASSERT_TRUE(scrape);
    test::ProcessSpec check;
    check.program = promtool;
    check.args = {"check", "metrics"};
    auto verdict = test::runProcess(check, scrape->body, 20s);
    EXPECT_EQ(verdict.status, std::optional<int>(0)) << verdict.out << verdict.err << "\n" << scrape->body;
  }

  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);
}

// Polls "/metrics" and "/status" from before the node listens until "/status" answers 200
// (at most 30 s), parsing every "/metrics" with prometheus_client; prints one line per read:
// the status code of "/status", its Retry-After, the load's figures and the chain height
// ("-" where absent), the last line with figures read after that 200.
const char* kWatchLoad = R"PY(
import sys, time, urllib.request, urllib.error
from prometheus_client.parser import text_string_to_metric_families
base = sys.argv[1]
deadline = time.time() + 30
print("ready", flush=True)
def get(path):
    try:
        with urllib.request.urlopen(base + path, timeout=5) as r:
            return r.status, r.headers.get("Retry-After"), r.read().decode("utf-8")
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Retry-After"), e.read().decode("utf-8")
while time.time() < deadline:
    try:
        # "/metrics" first: when "/status" still refuses after it, both were read during the load.
        _, _, text = get("/metrics")
        status, retry, body = get("/status")
        if status == 200:
            _, _, text = get("/metrics")
    except (urllib.error.URLError, ConnectionError):
        time.sleep(0.005)  # not listening yet
        continue
    values = {s.name: s.value for f in text_string_to_metric_families(text) for s in f.samples}
    fig = lambda k: repr(float(values[k])) if k in values else "-"
    print(status, retry or "-", fig("kiv_startup_blocks_checked"), fig("kiv_startup_blocks"),
          fig("kiv_chain_height"), body.strip() if status != 200 else "-", flush=True)
    if status == 200:
        break
)PY";

struct LoadRead {
  int status = 0;
  std::string retryAfter, body;
  double checked = NAN, total = NAN, height = NAN;
};

double figure(const std::string& v) {
  try {
    return v == "-" ? NAN : std::stod(v);
  } catch (const std::exception&) {
    ADD_FAILURE() << "not a figure: " << v;
    return NAN;
  }
}

TEST(E2EMetrics, TheStartUpLoadIsWatchedWhileItRuns) {
  ASSERT_EQ(::access(kPython, X_OK), 0) << kPython << " missing (scripts/install-deps.sh installs it)";
  // Enough blocks that the load takes a good part of a second, however fast the machine.
  constexpr int kBlocks = 120000;
  NodeEnv env;
  test::writeChainFile(fs::path(env.dataDir()) / "chain.jsonl", test::makeChain(kBlocks, 0, nullptr, 0));
  int bport = freePort();

  test::ProcessSpec watch;
  watch.program = kPython;
  watch.args = {"-c", kWatchLoad, "http://" + bridgeAddr(bport)};
  test::Process watcher(watch);  // first: it waits for the API to listen
  ASSERT_EQ(watcher.readLine(Stream::Out, 20s), std::optional<std::string>("ready")) << watcher.text(Stream::Err);
  auto p = env.start(offline({"--seed-only", "--data-dir", env.dataDir(), "--bridge-api", bridgeAddr(bport)}));
  ASSERT_TRUE(watcher.waitForEnd(Stream::Out, 40s)) << watcher.text(Stream::Err);
  ASSERT_EQ(watcher.wait(5s), std::optional<int>(0)) << watcher.text(Stream::Err);

  std::vector<LoadRead> reads;
  std::istringstream lines(watcher.text(Stream::Out));
  for (std::string line; std::getline(lines, line);) {
    if (line == "ready") continue;
    std::istringstream f(line);
    LoadRead r;
    std::string checked, total, height;
    f >> r.status >> r.retryAfter >> checked >> total >> height;
    std::getline(f >> std::ws, r.body);
    r.checked = figure(checked);
    r.total = figure(total);
    r.height = figure(height);
    reads.push_back(r);
  }
  ASSERT_FALSE(reads.empty());
  const std::string all = watcher.text(Stream::Out);
  // Read while the load ran: the refusal, and figures of a load under way, never a chain.
  bool midway = false;
  double last = -1;
  for (size_t i = 0; i + 1 < reads.size(); ++i) {
    const LoadRead& r = reads[i];
    SCOPED_TRACE("read " + std::to_string(i));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.retryAfter, "2");
    EXPECT_TRUE(std::regex_match(r.body, std::regex(R"(\{"error":"loading chain: \d+( of \d+)? blocks checked","ok":false\})")))
        << r.body;
    EXPECT_TRUE(std::isnan(r.height));
    EXPECT_GE(r.checked, last);  // it only moves on
    last = r.checked;
    // The total is estimated from the bytes read until the load reaches the file's end.
    if (std::abs(r.total - kBlocks) <= kBlocks / 20 && r.checked >= 0 && r.checked < kBlocks) midway = true;
  }
  EXPECT_TRUE(midway) << "no read while the load was under way:\n" << all;
  // Then the node serves: the whole load checked, the chain loaded.
  const LoadRead& end = reads.back();
  EXPECT_EQ(end.status, 200);
  EXPECT_EQ(end.retryAfter, "-");
  EXPECT_EQ(end.checked, kBlocks);
  EXPECT_EQ(end.total, kBlocks);
  EXPECT_EQ(end.height, kBlocks - 1);

  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);
}

// Headless Chromium loads the page from the node and runs its scripts; the DOM after them
// is returned. Chromium's sandbox cannot start as root, so only then is it turned off.
test::RunResult chromium(const std::string& binary, const fs::path& profile, const std::vector<std::string>& more) {
  test::ProcessSpec proc;
  proc.program = binary;
  proc.args = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile.string()};
  if (::geteuid() == 0) proc.args.push_back("--no-sandbox");
  for (const auto& m : more) proc.args.push_back(m);
  return test::runProcess(proc, "", 60s);
}

std::string spanText(const std::string& dom, const std::string& id) {
  std::smatch m;
  if (std::regex_search(dom, m, std::regex("<span id=\"" + id + "\">([^<]*)</span>"))) return m[1];
  return "<no span " + id + ">";
}

TEST(E2EPage, HeadlessChromiumRendersTheNodesLiveFigures) {
  std::string browser = onPath("chromium");
  if (browser.empty()) browser = onPath("chromium-browser");
  ASSERT_FALSE(browser.empty()) << "chromium not found on PATH (scripts/install-deps.sh installs it)";

  // A seed with a chain, and a miner that peers with it: the seed shows one peer.
  NodeEnv seedEnv, minerEnv;
  writeChain(seedEnv);
  int seedP2P = freePort(), seedBridge = freePort();
  auto seed = seedEnv.start(offline({"--seed-only", "--public", "--listen", bridgeAddr(seedP2P), "--data-dir",
                                     seedEnv.dataDir(), "--bridge-api", bridgeAddr(seedBridge)}));
  ASSERT_TRUE(seed->waitForText(Stream::Out, "seed started", 20s)) << seed->text(Stream::Err);
  auto miner = minerEnv.start(offline({"--data-dir", minerEnv.dataDir(), "--address", kAddr, "--threads", "1",
                                       "--mine-diff-bits", "64", "--peers", bridgeAddr(seedP2P)}));
  // Until the seed counts the miner among its peers.
  HttpClient client;
  auto peerCount = [&] {
    HttpRequest rq;
    rq.url = "http://" + bridgeAddr(seedBridge) + "/status";
    auto r = client.send(Context().withTimeout(3s), rq);
    if (!r.err.ok() || r.status != 200) return int64_t(-1);
    auto doc = json::parse(r.body);
    int64_t n = -1;
    if (!doc || (*doc)["peerCount"].get(n)) return int64_t(-1);
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (peerCount() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(peerCount(), 1) << seed->text(Stream::Out) << miner->text(Stream::Err);

  test::TempDir profile;
  const std::string url = "http://" + bridgeAddr(seedBridge) + "/";
  // The page fills itself from /status and /metrics as soon as it has loaded; virtual time
  // lets Chromium run its timers and fetches before it prints the DOM.
  auto r = chromium(browser, profile / "p", {"--virtual-time-budget=5000", "--dump-dom", url});
  ASSERT_EQ(r.status, std::optional<int>(0)) << r.err;
  const std::string dom = r.out;
  bool ok = spanText(dom, "height") == "6" && spanText(dom, "peers") == "1" &&
            dom.find("id=\"state\" class=\"ok\">live<") != std::string::npos &&
            dom.find("<td class=\"link\">6</td>") != std::string::npos;  // the newest block heads the table
  if (!ok) {
    // Kept for whoever looks at the failure.
    fs::path shot = fs::path(KIV_BIN_DIR) / "test-artifacts" / "bridge-page.png";
    fs::create_directories(shot.parent_path());
    chromium(browser, profile / "shot",
             {"--virtual-time-budget=5000", "--window-size=1280,1100", "--screenshot=" + shot.string(), url});
    ADD_FAILURE() << "the page did not show the node's figures; screenshot: " << shot << "\nDOM:\n" << dom;
  }
  EXPECT_EQ(spanText(dom, "height"), "6");
  EXPECT_EQ(spanText(dom, "peers"), "1");
  EXPECT_EQ(spanText(dom, "mempool"), "0");
  EXPECT_EQ(spanText(dom, "hashrate"), "not mining");  // a seed does not mine

  miner->signal(SIGTERM);
  seed->signal(SIGTERM);
  EXPECT_EQ(miner->wait(10s), 0);
  EXPECT_EQ(seed->wait(10s), 0);
}

TEST(E2EPage, WhileTheChainLoadsThePageShowsHowFarItHasGot) {
  std::string browser = onPath("chromium");
  if (browser.empty()) browser = onPath("chromium-browser");
  ASSERT_FALSE(browser.empty()) << "chromium not found on PATH (scripts/install-deps.sh installs it)";
  // The API as the node opens it before its load, with the node's own start-up figures,
  // and a load held a quarter of the way through while the browser looks.
  driver::StartupWatch startup;
  startup.begin();
  startup.progress.total.store(5000);
  startup.progress.checked.store(1200);
  const auto began = std::chrono::steady_clock::now();
  int port = freePort();
  auto api = openBridgeAPI(bridgeAddr(port), startup.progress, [&] {
    return driver::driverMetrics(startup.figures(), nullptr, std::chrono::steady_clock::now() - began);
  });

  test::TempDir profile;
  const std::string url = "http://" + bridgeAddr(port) + "/";
  auto r = chromium(browser, profile / "p", {"--virtual-time-budget=3000", "--dump-dom", url});
  ASSERT_EQ(r.status, std::optional<int>(0)) << r.err;
  const std::string dom = r.out;
  const std::regex line(R"(loading chain: 1200 of 5000 blocks checked \(\d+ blocks/s\))");
  const std::string detail = spanText(dom, "startupDetail");
  if (!std::regex_match(detail, line)) {
    fs::path shot = fs::path(KIV_BIN_DIR) / "test-artifacts" / "bridge-page-loading.png";
    fs::create_directories(shot.parent_path());
    chromium(browser, profile / "shot",
             {"--virtual-time-budget=3000", "--window-size=1280,1100", "--screenshot=" + shot.string(), url});
    ADD_FAILURE() << "the page did not show the load; screenshot: " << shot << "\nDOM:\n" << dom;
  }
  EXPECT_EQ(spanText(dom, "startup"), "24 %");
  EXPECT_NE(dom.find("id=\"state\" class=\"busy\">loading chain<"), std::string::npos) << dom;
  EXPECT_NE(dom.find("id=\"startupBar\" style=\"width: 24%;\""), std::string::npos) << dom;
  EXPECT_EQ(spanText(dom, "height"), "\u2013");  // no chain figure before the chain is loaded
}

TEST(E2EPage, AReloadedPageHasItsChartsLooksUpTransfersAndFitsAPhone) {
  std::string browser = onPath("chromium");
  if (browser.empty()) browser = onPath("chromium-browser");
  ASSERT_FALSE(browser.empty()) << "chromium not found on PATH (scripts/install-deps.sh installs it)";
  // A node whose API samples its figures every 20 ms (every 10 s when run as the program).
  test::TempDir dir;
  const auto blocks = test::makeChain(7, 2);
  test::writeChainFile(dir / "chain.jsonl", blocks);
  auto store = openChainStore(dir.str(), "", 6, 0.0001);
  ASSERT_TRUE(store);
  P2PConfig cfg;
  cfg.DataDir = dir.str();
  auto node = newP2PNode(*store.value(), cfg);
  ASSERT_TRUE(node);
  Context ctx = Context().withCancel();
  ASSERT_TRUE(node.value()->Start(ctx).ok());
  const int port = freePort();
  auto api = startBridgeAPI(*node.value(), bridgeAddr(port), ctx, {}, HistoryOptions{std::chrono::milliseconds(20), 8640});
  ASSERT_FALSE(api->startError()) << api->startError()->message();
  // Until the node holds at least 60 samples: more than the page could gather by itself.
  auto samples = [&] {
    auto r = test::rawRequest(static_cast<unsigned short>(port), "GET", "/history");
    if (!r || r->status != 200) return size_t(0);
    auto doc = json::parse(r->body);
    size_t n = 0;
    if (doc)
      for (auto t : (*doc)["t"].get_array()) n += t.is_number() ? 1 : 0;
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (samples() < 60 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_GE(samples(), 60u);

  // A phone's width, and a link that asks for a transfer of block 4.
  const std::string txId = ComputeID(blocks[4].P2PTxs.front());
  const std::string url = "http://" + bridgeAddr(port) + "/#q=" + txId;
  test::TempDir profile;
  auto r = chromium(browser, profile / "p", {"--virtual-time-budget=5000", "--window-size=420,900", "--dump-dom", url});
  ASSERT_EQ(r.status, std::optional<int>(0)) << r.err;
  const std::string dom = r.out;
  std::smatch m;
  const bool fits = std::regex_search(dom, m, std::regex("data-overflow=\"(\\d+)\"")) && m[1] == "0";
  const size_t plotAt = dom.find("id=\"plotHeight\"");
  const std::string plot = plotAt == std::string::npos ? "" : dom.substr(plotAt, dom.find("</svg>", plotAt) - plotAt);
  size_t segments = 0;
  for (size_t at = plot.find(" L"); at != std::string::npos; at = plot.find(" L", at + 1)) ++segments;
  const size_t lookupAt = dom.find("id=\"lookup\"");
  const std::string found = lookupAt == std::string::npos ? "" : dom.substr(lookupAt, 4000);
  const bool shown = found.find("<td>confirmed</td>") != std::string::npos &&
                     found.find(blocks[4].Hash) != std::string::npos && found.find(">4</td>") != std::string::npos;
  if (!fits || segments < 50 || !shown) {
    fs::path shot = fs::path(KIV_BIN_DIR) / "test-artifacts" / "bridge-page-phone.png";
    fs::create_directories(shot.parent_path());
    chromium(browser, profile / "shot",
             {"--virtual-time-budget=5000", "--window-size=420,900", "--screenshot=" + shot.string(), url});
    ADD_FAILURE() << "fits " << fits << ", chart segments " << segments << ", lookup shown " << shown
                  << "; screenshot: " << shot << "\nDOM:\n" << dom;
  }
  ctx.cancel();
  api.reset();
  node.value()->Stop();
}

test::RunResult installInto(const std::string& prefix, const std::string& destdir) {
  test::ProcessSpec proc;
  proc.program = "/bin/bash";
  proc.args = {std::string(KIV_SOURCE_DIR) + "/scripts/install.sh", KIV_BIN_DIR};
  proc.env["PREFIX"] = prefix;
  proc.env["DESTDIR"] = destdir;
  return test::runProcess(proc, "", 60s);
}

TEST(E2EInstall, DestdirAndPrefixLayOutTheBinariesTheUnitAndTheManPage) {
  test::TempDir stage;
  auto r = installInto("/usr", stage.str());
  ASSERT_EQ(r.status, std::optional<int>(0)) << r.err;
  struct Want {
    const char* path;
    unsigned mode;
  } files[] = {{"usr/bin/kiv-node", 0755}, {"usr/bin/kiv-wallet", 0755}, {"usr/bin/kiv-hub", 0755},
               {"usr/bin/kiv-chain", 0755},
               {"usr/lib/systemd/system/kiv-node.service", 0644}, {"usr/share/man/man1/kiv-node.1", 0644},
               {"usr/share/doc/kiv-node/kiv-node.default", 0644}};
  for (const auto& f : files) {
    struct stat st;
    ASSERT_EQ(::stat((stage / f.path).c_str(), &st), 0) << f.path;
    EXPECT_EQ(st.st_mode & 0777, f.mode) << f.path;
  }
  // The unit runs the installed program, the staging root appears nowhere.
  std::string unit = test::readFile(stage / "usr/lib/systemd/system/kiv-node.service");
  EXPECT_NE(unit.find("ExecStart=/usr/bin/kiv-node --data-dir /var/lib/kiv-node $KIV_NODE_OPTS"), std::string::npos);
  EXPECT_EQ(unit.find(stage.str()), std::string::npos);

  // The man page has one entry per option of the usage text, and groff reads it without a warning.
  std::string man = test::readFile(stage / "usr/share/man/man1/kiv-node.1");
  size_t options = 0;
  for (size_t at = 0; (at = man.find(".TP\n.B \\-\\-", at)) != std::string::npos; ++at) ++options;
  EXPECT_EQ(options, 24u);
  for (const char* opt : {"genesis\\-hash", "bridge\\-api", "no\\-hub", "json", "version", "quiet", "hub\\-ca"})
    EXPECT_NE(man.find(std::string(".B \\-\\-") + opt), std::string::npos) << opt;
  // The settings the node reads from its environment are there too.
  const size_t environment = man.find(".SH ENVIRONMENT\n");
  ASSERT_NE(environment, std::string::npos);
  for (const char* var : {"KIV_STATUS_INTERVAL", "KIV_SYNC_INTERVAL"})
    EXPECT_NE(man.find(std::string(".TP\n.B ") + var + "\n", environment), std::string::npos) << var;
  test::ProcessSpec groff;
  groff.program = "/usr/bin/groff";
  groff.args = {"-man", "-Tutf8", "-ww", "-z", (stage / "usr/share/man/man1/kiv-node.1").string()};
  auto g = test::runProcess(groff, "", 30s);
  EXPECT_EQ(g.status, std::optional<int>(0)) << g.err;
  EXPECT_EQ(g.err, "");

  // The tools' pages: an entry for every option and command of their own usage texts, every
  // page they name exists, and groff reads them without a warning.
  for (const char* tool : {"kiv-wallet", "kiv-chain"}) {
    SCOPED_TRACE(tool);
    std::string page = test::readFile(stage / "usr/share/man/man1" / (std::string(tool) + ".1"));
    test::ProcessSpec help;
    help.program = (std::filesystem::path(KIV_BIN_DIR) / tool).string();
    help.args = {"--help"};
    auto h = test::runProcess(help, "", 30s);
    std::string usage = h.out + h.err;
    size_t entries = 0;
    std::istringstream lines(usage);
    for (std::string line; std::getline(lines, line);) {
      static const std::regex entry(R"(^  (--[a-z-]+|[a-z]+)( [A-Z]+)?  +\S)");
      std::smatch em;
      if (!std::regex_search(line, em, entry)) continue;
      ++entries;
      std::string term = em[1];
      for (size_t at = 0; (at = term.find('-', at)) != std::string::npos; at += 2) term.replace(at, 1, "\\-");
      EXPECT_NE(page.find(".TP\n.B " + term), std::string::npos) << term;
    }
    EXPECT_GE(entries, 5u) << usage;
    for (std::string_view other : {"kiv\\-node", "kiv\\-wallet", "kiv\\-chain"})
      if (page.find(std::string(".BR ") + std::string(other)) != std::string::npos) {
        std::string file(other);
        file.erase(std::remove(file.begin(), file.end(), '\\'), file.end());
        EXPECT_TRUE(std::filesystem::exists(stage / "usr/share/man/man1" / (file + ".1"))) << file;
      }
    groff.args = {"-man", "-Tutf8", "-ww", "-z", (stage / "usr/share/man/man1" / (std::string(tool) + ".1")).string()};
    auto gt = test::runProcess(groff, "", 30s);
    EXPECT_EQ(gt.status, std::optional<int>(0)) << gt.err;
    EXPECT_EQ(gt.err, "");
  }
  EXPECT_NE(man.find(".BR kiv\\-chain (1)"), std::string::npos);

  // Installed for real under a prefix of its own, systemd's own checker accepts the unit, and
  // its view of the sandboxing is the "OK" band.
  test::TempDir prefix;
  auto direct = installInto(prefix.str(), "");
  ASSERT_EQ(direct.status, std::optional<int>(0)) << direct.err;
  std::string unitPath = (prefix / "lib/systemd/system/kiv-node.service").string();
  test::ProcessSpec verify;
  verify.program = "/usr/bin/systemd-analyze";
  verify.args = {"verify", "--man=no", unitPath};
  auto v = test::runProcess(verify, "", 60s);
  EXPECT_EQ(v.status, std::optional<int>(0)) << v.out << v.err;
  test::ProcessSpec security;
  security.program = "/usr/bin/systemd-analyze";
  security.args = {"security", "--offline=yes", unitPath};
  auto sec = test::runProcess(security, "", 60s);
  std::smatch m;
  std::string all = sec.out + sec.err;
  ASSERT_TRUE(std::regex_search(all, m, std::regex(R"(Overall exposure level for kiv-node\.service: ([0-9.]+))")))
      << all;
  EXPECT_LE(std::stod(m[1]), 2.0) << all;
}

}  // namespace
}  // namespace kiv::e2e
