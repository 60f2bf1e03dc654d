#include "driver/driver.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.hpp"
#include "chain/chain_state.hpp"
#include "driver/catalogue.hpp"
#include "driver/deployment.hpp"
#include "driver/driver_metrics.hpp"
#include "driver/load_report.hpp"
#include "driver/mining_events.hpp"
#include "driver/node_adapter.hpp"
#include "driver/option_checks.hpp"
#include "driver/options.hpp"
#include "driver/output.hpp"
#include "driver/settings.hpp"
#include "driver/signals.hpp"
#include "driver/startup.hpp"
#include "driver/sync_report.hpp"
#include "driver/ticker.hpp"
#include "ledger/ledger.hpp"
#include "mining/block_feed.hpp"
#include "net/http_client.hpp"
#include "mining/hub_client.hpp"
#include "mining/mining_loop.hpp"
#include "mining/mining_state.hpp"
#include "p2p/p2p.hpp"

namespace kiv::driver {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSeedSyncPeriod = std::chrono::seconds(2);

// After the node has started, the settings failures end the process at once: the node
// is not stopped and its peer file is not written.
[[noreturn]] void exitNow(int status) { ::_exit(status); }

class Run {
 public:
  Run(Options o, Deployment d, SignalBinding& sig) : opt_(std::move(o)), dep_(std::move(d)), sig_(sig) {}

  ~Run() {
    if (ticker_.joinable()) ticker_.join();
    if (syncReport_.joinable()) syncReport_.join();
  }

  int start() {
    started_ = Clock::now();
    lang_ = detectLang(opt_.lang);
    json_ = opt_.json;
    hubURL_ = resolveHubURL(opt_, dep_);
    dataDir_ = resolveDataDir(opt_);

    // A long load says how far it has got: every few seconds on the console, and in
    // "/metrics" and on the page of a bridge API that listens from now on. The API's own
    // failure is told once the node runs, as it is when it listens later.
    startup_.begin();
    std::shared_ptr<OpenedBridgeAPI> bridge;
    if (!opt_.bridgeAPI.empty()) bridge = openBridgeAPI(opt_.bridgeAPI, startup_.progress, [this] { return figures(); }, &work_);
    std::optional<LoadReporter> report;
    if (!json_) report.emplace(startup_.progress, [](std::string_view line) { writeStderr(line); });
    auto store = openChainStore(dataDir_, opt_.genesisHash, opt_.finalityDepth, opt_.minFee, &startup_.progress,
                                verify_);
    report.reset();
    startup_.end();
    if (!store) {
      if (json_) emitJSON(errorEvent(chainStoreErrorMessage(store.error())));
      else writeStderr(chainStoreErrorLine(store.error()));
      return 1;
    }
    chain_ = std::move(store.value());
    state_chain_ = std::make_unique<ChainState>(*chain_);
    bootstrap_ = bootstrapList(opt_);
    ctx_ = sig_.bind();
    return startNode(std::move(bridge));
  }

 private:
  // What "/metrics" shows of this process: the start-up and, once it runs, the miner.
  std::vector<MetricSample> figures() const {
    return driverMetrics(startup_.figures(), miner_.load(), Clock::now() - started_);
  }

  int startNode(std::shared_ptr<OpenedBridgeAPI> bridge) {
    P2PConfig cfg;
    cfg.DataDir = dataDir_;
    cfg.GenesisHash = opt_.genesisHash;
    cfg.Public = opt_.isPublic;
    cfg.ListenAddr = opt_.listen;
    cfg.AdvertiseAddr = opt_.advertise;
    cfg.Bootstrap = bootstrap_;
    cfg.MinFeeDravo = opt_.minFee;
    cfg.FinalityDepth = opt_.finalityDepth;
    cfg.Work = &work_;
    BlockFeed* feed = &feed_;
    // Every new head, from any route: never waits; a full feed drops it.
    cfg.OnNewBlock = [feed](const Block& b) { feed->tryPut(b); };
    bool json = json_;
    cfg.OnLog = [json](const std::string& msg) {
      if (!json) writeStdout(p2pLogLine(std::chrono::system_clock::now(), msg));
    };
    cfg.OnAlert = [json](const std::string& msg) {
      if (json) emitJSON(errorEvent(msg));
      else writeStderr(p2pWarningLine(std::chrono::system_clock::now(), msg));
    };

    auto node = newP2PNode(*state_chain_, std::move(cfg));
    if (!node) {
      writeStderr(p2pInitErrorLine(node.error()));
      return 1;
    }
    node_ = std::move(node.value());
    if (auto err = node_->Start(ctx_); !err.ok()) {
      writeStderr(p2pStartErrorLine(err.error()));
      return 1;
    }
    if (bridge) bridge_ = adoptBridgeAPI(std::move(bridge), *node_, ctx_);
    reportBridge();
    link_ = std::make_unique<P2PNodeLink>(*node_);
    HttpClientOptions httpOpts;
    httpOpts.extraCAFile = opt_.hubCA;  // beside the system's roots
    http_ = std::make_unique<HttpClient>(httpOpts);
    if (!json_) startSyncReport();  // no event tells of a sync in JSON mode

    if (opt_.seedOnly) seedOnly();
    else miner();
    return shutdown();
  }

  // The bridge API is optional: a failed listen is told and the node runs on; an API that
  // other hosts can reach is told too, since its routes take transfers and blocks from anyone.
  void reportBridge() {
    if (!bridge_) return;
    if (auto err = bridge_->startError()) {
      if (json_) emitJSON(errorEvent(bridgeStartErrorMessage(*err)));
      else writeStderr(bridgeStartErrorLine(*err));
    } else if (bridge_->exposed()) {
      writeStderr(bridgeExposedLine(bridge_->localAddr()));
    }
  }

  void startSyncReport() {
    SyncReportConfig sc;
    sc.every = syncLineInterval();
    sc.progress = [this] {
      const SyncProgress sp = node_->syncProgress();
      if (!sp.running) return hubSync_.view();
      SyncView v;
      v.running = true;
      v.line.height = sp.next - 1;
      v.line.target = sp.target;
      v.line.blocksPerSecond = sp.blocksPerSecond;
      v.line.peers = sp.peers;
      return v;
    };
    sc.chainHeight = [this] { return chain_->height(); };
    syncReport_ = std::thread([this, sc] { runSyncReport(ctx_, sc); });
  }

  bool hubInUse() const { return !opt_.noHub && !hubURL_.empty(); }

  // Its outcome is not used: the caller goes on with whatever chain the sync left.
  void syncOnce() {
    hubSync_.begin(chain_->height());
    (void)syncFromServer(*state_chain_, ctx_, *http_, hubURL_, nullptr, nullptr,
                         [this](int64_t height, int64_t hubHeight) { hubSync_.page(height, hubHeight); });
    hubSync_.end();
  }

  void seedOnly() {
    if (!json_) writeStdout(seedBanner(node_->peerID(), node_->ListenAddrString(), chain_->height()));
    if (!hubInUse()) {
      ctx_.wait();
      return;
    }
    syncOnce();
    auto next = Clock::now() + kSeedSyncPeriod;
    for (;;) {
      if (ctx_.waitFor(next - Clock::now())) return;
      syncOnce();
      // Ticks that fell due during a long synchronisation leave one pending tick, not more.
      auto now = Clock::now();
      next += kSeedSyncPeriod;
      while (next + kSeedSyncPeriod <= now) next += kSeedSyncPeriod;
    }
  }

  void miner() {
    std::string path = configPath();
    std::optional<Config> file;
    if (auto loaded = loadConfig(path)) file = std::move(loaded.value());

    SettingsInputs in;
    in.file = file;
    in.addressOption = opt_.address;
    in.workerOption = opt_.worker;
    in.threadsOption = opt_.threads;
    in.json = json_;
    in.hubURL = hubURL_;
    in.lang = lang_;
    in.defaultWorker = defaultWorker();
    in.defaultThreads = defaultThreads();
    SettingsOutcome s = resolveSettings(in);
    if (s.kind == SettingsOutcome::Kind::Fail) {
      if (json_) emitJSON(errorEvent(s.error));
      else writeStderr(s.error + "\n");
      exitNow(1);
    }
    Config settings = s.cfg;
    if (s.kind == SettingsOutcome::Kind::NeedWizard) {
      LineReader reader(STDIN_FILENO, ctx_);
      auto w = runWizard(lang_, file, reader, STDOUT_FILENO, dep_.hubURL, in.defaultWorker, in.defaultThreads);
      if (w.kind == WizardOutcome::Kind::Cancelled) return;  // the orderly shutdown follows
      if (w.kind == WizardOutcome::Kind::InputEnded) {
        writeStderr(noAddressGivenLines());
        exitNow(1);
      }
      settings = w.cfg;
      (void)saveConfig(path, settings);  // a failed save is not reported: the wizard asks again next time
    }

    if (json_) {
      ReadyInfo r;
      r.address = settings.Address;
      r.worker = settings.Worker;
      r.threads = settings.Threads;
      r.peers = node_->PeerCount();
      r.noHub = opt_.noHub;
      r.finalityDepth = opt_.finalityDepth;
      r.chainHeight = chain_->height();
      r.chainVerified = chain_->isVerified();
      emitJSON(readyEvent(r));
    } else {
      writeStdout(minerBanner(settings.Address, settings.Threads, settings.Worker));
    }

    if (hubInUse()) syncOnce();  // its result is not used; the request is bound to the run context

    state_ = std::make_unique<MiningState>();
    miner_.store(state_.get());  // "/metrics" shows the miner's figures from now on
    state_->fallback.store(opt_.noHub ? 1 : 0);
    TickerConfig tc;
    tc.noHub = opt_.noHub;
    tc.json = json_;
    tc.finalityDepth = opt_.finalityDepth;
    tc.start = Clock::now();
    tc.counters = [this] {
      NodeCounters n;
      n.chainHeight = chain_->height();
      n.chainVerified = chain_->isVerified();
      n.mempoolCount = node_->MempoolCount();
      n.peers = node_->PeerCount();
      n.banned = node_->BanCount();
      n.verifiedTxs = node_->verifiedTxs();
      return n;
    };
    tc.consoleEvery = statusLineInterval();
    ticker_ = std::thread([this, tc] { runStatusTicker(ctx_, *state_, tc); });

    MiningLoopConfig mc;
    mc.address = settings.Address;
    mc.worker = settings.Worker;
    mc.threads = settings.Threads;
    mc.hubURL = hubURL_;
    mc.noHub = opt_.noHub;
    mc.followHub = !opt_.noFollowHub;
    mc.mineDiffBits = opt_.mineDiffBits;
    mc.genesisHash = opt_.genesisHash;
    mc.json = json_;
    mc.busy = &work_;
    DriverEvents events(json_, opt_.noHub, *state_, *chain_, *link_);
    events.setDataDir(dataDir_);
    events.setQuiet(opt_.quiet);
    runMiningLoop(ctx_, mc, *state_, *state_chain_, *link_, *http_, feed_, events);
  }

  int shutdown() {
    if (ticker_.joinable()) ticker_.join();  // it ends as soon as it sees the run context cancelled
    if (syncReport_.joinable()) syncReport_.join();  // so does this one
    bridge_.reset();                         // its handlers call into the node: it goes first
    node_->Stop();                           // closes every connection and writes peers.json
    sig_.release();
    return 0;
  }

  Options opt_;
  Deployment dep_;
  SignalBinding& sig_;
  std::string lang_;
  bool json_ = false;
  std::string hubURL_;
  std::string dataDir_;
  std::vector<std::string> bootstrap_;
  Context ctx_;
  // Read by the bridge API's threads for "/metrics": before the node and the API it holds,
  // so that they outlive it.
  Clock::time_point started_;
  StartupWatch startup_;
  // Noted by the node's peers and the bridge API's requests, read by the miner.
  NodeWork work_;
  // Where the chain store checks transfers, at the load and after it.
  std::shared_ptr<VerifyPool> verify_ = std::make_shared<VerifyPool>();
  std::unique_ptr<MiningState> state_;
  std::atomic<MiningState*> miner_{nullptr};  // state_, once set up
  std::unique_ptr<ChainStore> chain_;
  std::unique_ptr<ChainState> state_chain_;  // the one way in for blocks, over chain_
  BlockFeed feed_;  // before the node, which puts into it until it is stopped
  std::unique_ptr<P2PNode> node_;
  std::unique_ptr<BridgeAPI> bridge_;  // after the node, so that it goes first
  std::unique_ptr<P2PNodeLink> link_;
  std::unique_ptr<HttpClient> http_;
  std::thread ticker_;
  std::thread syncReport_;
  HubSyncWatch hubSync_;  // the driver's own syncs from the hub, for the sync report
};

}  // namespace

int runNode(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Deployment dep = networkDeployment();
  ParseResult p = parseOptions(args, dep);
  if (p.kind == ParseResult::Kind::Help) {
    writeStderr(usageText(dep));
    return 0;
  }
  if (p.kind == ParseResult::Kind::Error) {
    writeStderr(p.message + "\n" + usageText(dep));
    return 2;
  }
  if (p.options.version) {
    writeStdout(versionLine());
    return 0;
  }
  OptionCheck check = checkOptions(p.options, p.given);
  if (check.error) {
    writeStderr(*check.error + "\n" + usageText(dep));
    return 2;
  }
  for (const auto& w : check.warnings) writeStderr(w + "\n");
  SignalBinding sig;  // before any other thread exists
  Run run(std::move(p.options), std::move(dep), sig);
  return run.start();
}

}  // namespace kiv::driver
