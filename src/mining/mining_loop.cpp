#include "mining/mining_loop.hpp"

#include <algorithm>
#include <deque>
#include <thread>

#include "chain/chain_state.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "ledger/ledger.hpp"
#include "mining/hub_standing.hpp"
#include "mining/pow.hpp"

namespace kiv {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kHybridSearch = 45s;
constexpr auto kAutonomousSearch = 15s;
constexpr auto kFallbackSync = 3s;
constexpr auto kEmptyChainWait = 500ms;
constexpr auto kFailedWorkWait = 1500ms;
constexpr int64_t kMaxBlockTransfers = 100;
constexpr double kSubsidyDravo = 0.0001;
// A hub's RetryAfter is honoured up to an hour; far larger values would overflow the clock.
constexpr int64_t kMaxRetryAfterSec = 3600;
// Distinct append failures remembered for reporting once each; the oldest is forgotten.
constexpr size_t kRememberedFailures = 32;
// A hub that follows the network learns the blocks mined while it was away or busy within
// a moment: for that long the loop only asks again; after it, it mines alone meanwhile (a
// hub whose own source of blocks is down for a while must not make the miners cut the
// network's chain), and after cfg_.hubCatchUp the hub is taken to have parted.
constexpr auto kHubCatchUpQuiet = 2s;
constexpr auto kHubCatchUpPoll = 500ms;
// A run of this miner's own blocks one short of the finality depth, sealed within this
// long, waits for its first block to be this old before the next is searched: blocks that
// come faster than a competing block crosses the network would make a fork final here
// before it could be weighed (a light-block miner on a loaded machine seals several a second).
constexpr auto kOwnRunSettle = 3s;
constexpr size_t kRememberedSealed = 64;
// The search for the last common block and the hub's blocks above it.
constexpr auto kPartingLookup = 20s;
constexpr int64_t kFollowMaxBlocks = 20000;

// The target rule of the search: 64 hexadecimal digits, any case, white space around.
bool targetReadable(std::string_view targetHex) {
  auto bytes = hexDecode(toLowerAscii(trimSpace(targetHex)));
  return bytes && bytes->size() == 32;
}

class Loop {
 public:
  Loop(const Context& runCtx, const MiningLoopConfig& cfg, MiningState& state, ChainState& chain, NodeLink& node,
       HttpClient& client, BlockFeed& feed, MiningEvents& events)
      : run_(runCtx), cfg_(cfg), state_(state), chain_(chain), store_(chain.store()), node_(node), client_(client),
        feed_(feed), events_(events) {}

  void runTurns() {
    while (!run_.done()) {
      bool autonomous = cfg_.noHub || cfg_.hubURL.empty() || state_.fallback.load() == 1;
      if (autonomous) {
        job_.reset();
        autonomousTurn();
      } else if (!hybridTurn()) {
        return;
      }
    }
  }

 private:
  // A failed work request, or a job the search cannot use: counted, with a short pause
  // after the first and the fall-back to autonomous mining after the second.
  void workFailed(const Error& cause) {
    job_.reset();
    int32_t n = state_.hubFailures.fetch_add(1) + 1;
    if (n < 2) {
      run_.waitFor(kFailedWorkWait);
      return;
    }
    state_.fallback.store(1);
    events_.leftHub(cause);
    if (cfg_.json) events_.fallbackStatus();
  }

  // One hybrid turn; false when the loop must stop.
  bool hybridTurn() {
    if (!job_) {
      auto w = fetchWork(run_, client_, cfg_.hubURL, cfg_.address, cfg_.worker);
      if (!w) {
        if (run_.done()) return false;
        workFailed(w.error());
        return true;
      }
      // A job whose target cannot be searched is no success: it is counted below when
      // the search refuses it.
      if (targetReadable(w->TargetHex)) state_.hubFailures.store(0);
      job_ = std::move(w).value();
    }
    const WorkJob job = *job_;
    // A job on a head other than the local one would seal a block the peers cannot take.
    if (!jobOnLocalHead(job)) {
      job_.reset();
      return true;
    }
    if (cfg_.json) events_.hubStatus(job);

    const std::string prefix = !job.HeaderPrefix.empty()
                                   ? job.HeaderPrefix
                                   : headerPrefix(job.Height, job.PrevHash, job.MerkleRoot, job.Address);
    std::atomic<uint64_t> searchHashes{0};
    const auto start = Clock::now();
    // A peer's block at the job's height makes the job stale: the hub has it or forked.
    Result<Solution> sol = searchWatched(kHybridSearch, prefix, job.TargetHex, job.Height, state_.totalHashes,
                                         searchHashes);
    if (!sol) {
      // A target the search cannot read comes from the hub: count it like a failed work
      // request, so that a broken hub is not asked again in a tight loop.
      if (sol.error().code() == ErrorCode::InvalidTarget && !run_.done()) workFailed(sol.error());
      job_.reset();
      return true;
    }
    state_.blocksFound.fetch_add(1);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const double hashrate = double(searchHashes.load()) / std::max(0.001, secs);

    SubmitReq req;
    req.JobID = job.JobID;
    req.Address = job.Address;
    req.Worker = cfg_.worker;
    req.Nonce = sol->Nonce;
    req.Hash = sol->Hash;
    req.ClientVersion = kSoftwareVersion;
    req.OS = kBuildOS;
    req.Arch = kBuildArch;
    req.Hashrate = hashrate;
    req.Proto = kHubProto;
    SubmitResult res = submitWork(run_, client_, cfg_.hubURL, req);
    if (!res.err.ok()) {
      if (res.status == 409) {
        (void)syncFromServer(chain_, run_, client_, cfg_.hubURL);
      } else if (res.status == 429 && res.resp && res.resp->RetryAfter > 0) {
        run_.waitFor(std::chrono::seconds(std::min(res.resp->RetryAfter, kMaxRetryAfterSec)));
      } else if (state_.hubFailures.fetch_add(1) + 1 >= 2) {
        state_.fallback.store(1);
        events_.leftHub(res.err.error());
      }
      job_.reset();
      return true;
    }

    const SubmitResp& resp = *res.resp;
    state_.hubFailures.store(0);
    state_.blocksAccepted.fetch_add(1);
    if (resp.Block) {
      storeHubBlock(*resp.Block);
    } else {
      (void)syncFromServer(chain_, run_, client_, cfg_.hubURL);
    }
    job_ = resp.NextJob;
    {
      std::lock_guard lk(state_.tallyMu);
      state_.haveEarnings = true;
      state_.earnedSession += resp.YourShareDravo;
      state_.balanceDravo = resp.NewBalance;
      state_.acceptedBlocks = resp.AcceptedBlocks;
    }
    if (cfg_.json) events_.hubBlock(resp);
    return true;
  }

  void autonomousTurn() {
    std::optional<Block> head = store_.headCopy();
    if (!head) {
      startEmptyChain();
      return;
    }
    if (!cfg_.noHub && !cfg_.hubURL.empty()) {
      bool answered = false;
      HubHeadView hub;
      Context sync = run_.withTimeout(kFallbackSync);
      Status st = syncFromServer(chain_, sync, client_, cfg_.hubURL, &answered, &hub);
      sync.cancel();
      if (answered) {
        // The hub is back; mining with it again makes sense only on a chain that extends
        // the local one (or once this node follows the hub's).
        state_.hubFailures.store(0);
        switch (settleWithHub(hub, st.ok())) {
          case Way::WithHub:
            state_.fallback.store(0);
            events_.backWithHub();
            return;
          case Way::Wait:
            run_.waitFor(kHubCatchUpPoll);
            return;
          case Way::Alone:
            break;
        }
      }
      if (run_.done()) return;
    }

    if (paceOwnRun()) return;

    // Within one peer frame, so that every peer can be sent the block.
    std::vector<P2PTx> txs = transfersForBlock(node_.SnapshotMempool(kMaxBlockTransfers), size_t(kMaxBlockTransfers));
    std::vector<std::string> ids;
    ids.reserve(txs.size());
    double fees = 0;
    for (const auto& t : txs) {
      ids.push_back(t.TxID);
      fees += t.FeeDravo;
    }
    const std::string merkle = computeMerkleRoot(ids);
    const double bits = autonomousDifficultyBits(cfg_.mineDiffBits, head->DifficultyBits);
    const std::string target = difficultyBitsToTargetHex(bits);
    const int64_t height = head->Height + 1;
    const std::string prefix = headerPrefix(height, head->Hash, merkle, cfg_.address);

    std::atomic<uint64_t> searchHashes{0};
    Result<Solution> sol = searchWatched(kAutonomousSearch, prefix, target, height, state_.totalHashes, searchHashes);
    if (!sol) return;

    Block b;
    b.Height = height;
    b.PrevHash = head->Hash;
    b.Timestamp = rfc3339Nano(std::chrono::system_clock::now());
    b.MerkleRoot = merkle;
    b.TxIds = ids;
    b.TxCount = int64_t(ids.size());
    b.Miner = cfg_.address;
    b.Worker = cfg_.worker;
    b.SubsidyDravo = kSubsidyDravo;
    b.FeesDravo = fees;
    b.TotalRewardDravo = kSubsidyDravo + fees;
    b.DifficultyBits = bits;
    b.TargetHex = target;
    b.Nonce = sol->Nonce;
    b.Hash = sol->Hash;
    b.P2PTxs = std::move(txs);
    state_.blocksFound.fetch_add(1);
    // Stored, it is relayed and its transfers leave the mempool; refused, nothing happens.
    if (Status st = chain_.submit(b, Origin(BlockSource::Mined)); !st.ok()) {
      appendFailed(b.Height, st.error(), head->Hash);
      return;
    }
    state_.blocksAccepted.fetch_add(1);
    if (sealed_.size() == kRememberedSealed) sealed_.pop_front();
    sealed_.emplace_back(b.Hash, Clock::now());
    {
      std::lock_guard lk(state_.tallyMu);
      state_.haveEarnings = true;
      state_.earnedSession += b.TotalRewardDravo;
      state_.acceptedBlocks += 1;
    }
    events_.sealedBlock(b);
  }

  // True when the turn waited instead of mining: the top of the chain is a run of this
  // miner's own blocks, one short of the finality depth, whose first one is younger than
  // kOwnRunSettle, and peers are there to send a competing block. The wait ends early when
  // another miner's block arrives (the run is then broken or outweighed).
  bool paceOwnRun() {
    const int64_t run = store_.finalityDepth() - 1;
    if (run < 1 || sealed_.size() < size_t(run) || node_.PeerCount() == 0) return false;
    const std::vector<std::string> top = store_.getBlockHashes(store_.height() - run + 1, run);
    if (int64_t(top.size()) != run) return false;
    std::optional<Clock::time_point> first;
    for (const auto& h : top) {
      auto it = std::find_if(sealed_.begin(), sealed_.end(), [&](const auto& x) { return x.first == h; });
      if (it == sealed_.end()) return false;
      if (!first || it->second < *first) first = it->second;
    }
    const auto until = *first + kOwnRunSettle;
    if (Clock::now() >= until) return false;
    Context wait = run_.withTimeout(until - Clock::now());
    for (;;) {
      std::optional<Block> b = feed_.take(wait);
      if (!b) break;
      if (std::none_of(sealed_.begin(), sealed_.end(), [&](const auto& x) { return x.first == b->Hash; })) break;
    }
    wait.cancel();
    return true;
  }

  // A search that a peer's block at (or above) `height` makes moot: the block watcher
  // cancels it.
  Result<Solution> searchWatched(std::chrono::seconds limit, const std::string& prefix, const std::string& target,
                                 int64_t height, std::atomic<uint64_t>& total, std::atomic<uint64_t>& counter) {
    Context search = run_.withTimeout(limit);
    std::thread watcher([&] {
      for (;;) {
        std::optional<Block> b = feed_.take(search);
        if (!b) return;
        if (b->Height >= height) {
          search.cancel();
          return;
        }
      }
    });
    auto r = mineHeader(search, prefix, target, cfg_.threads, total, counter, cfg_.busy);
    search.cancel();
    watcher.join();
    return r;
  }

  // True when the job builds on the local head. A hub ahead of the local chain is synced
  // from first; a hub behind it or on another branch is settled with (waited for, followed
  // or left) and the job dropped.
  bool jobOnLocalHead(const WorkJob& job) {
    const HubHeadView hub{job.Height - 1, job.PrevHash};
    auto level = [&] { return standingOf(store_, hub.headHeight, hub.headHash) == HubStanding::Level; };
    bool synced = true;
    if (standingOf(store_, hub.headHeight, hub.headHash) == HubStanding::Ahead) {
      bool answered = false;
      Status st = syncFromServer(chain_, run_, client_, cfg_.hubURL, &answered);
      if (!answered) return false;  // the hub is unreachable: the next work request says so
      synced = st.ok();
    }
    if (level()) return settled();
    if (synced && standingOf(store_, hub.headHeight, hub.headHash) == HubStanding::Ahead) {
      // A job above the chain the hub serves: ask again in a moment.
      run_.waitFor(kHubCatchUpPoll);
      return false;
    }
    switch (settleWithHub(hub, synced)) {
      case Way::WithHub:
        if (level()) return settled();
        run_.waitFor(kHubCatchUpPoll);
        return false;
      case Way::Wait:
        run_.waitFor(kHubCatchUpPoll);
        return false;
      case Way::Alone:
        if (state_.fallback.exchange(1) == 0) {
          events_.leftHub(Error(ErrorCode::ChainParted, "the hub's chain does not extend this node's"));
          if (cfg_.json) events_.fallbackStatus();
        }
        return false;
    }
    return false;
  }

  bool settled() {
    behindSince_.reset();
    toldBehind_ = false;
    reportedParting_.reset();
    return true;
  }

  enum class Way { WithHub, Wait, Alone };

  // The hub's head (as its last page or job showed it) against the local chain, after a
  // synchronisation that ended as synced says: mine with the hub when its chain extends the
  // local one; wait a moment for a hub that is catching up; otherwise the hub's chain parted
  // from the local one: say so once, then follow it (or mine alone).
  Way settleWithHub(const HubHeadView& hub, bool synced) {
    HubStanding s = standingOf(store_, hub.headHeight, hub.headHash);
    if (s == HubStanding::Level || (s == HubStanding::Ahead && synced)) {
      settled();
      return Way::WithHub;
    }
    int64_t common = hub.headHeight;
    if (s != HubStanding::Behind) {
      Context lookup = run_.withTimeout(kPartingLookup);
      auto n = lastCommonBlock(lookup, client_, cfg_.hubURL, store_,
                               std::min(hub.headHeight, store_.height()) + 1);
      lookup.cancel();
      if (!n) return Way::Alone;  // the hub stopped answering: mine alone meanwhile
      common = *n;
      if (common >= store_.height()) return Way::WithHub;  // its chain extends this one after all
    }
    if (common == hub.headHeight) {
      // Behind on the same chain: a hub that follows the network catches up by itself.
      const auto now = Clock::now();
      if (!behindSince_) behindSince_ = now;
      if (now - *behindSince_ < kHubCatchUpQuiet) return Way::Wait;
      if (now - *behindSince_ < cfg_.hubCatchUp) {
        // Already alone, the miner would otherwise say nothing until it follows the hub.
        if (!toldBehind_ && state_.fallback.load() == 1) {
          toldBehind_ = true;
          events_.hubBehind(hub.headHeight, store_.height(), cfg_.hubCatchUp);
        }
        return Way::Alone;
      }
    }
    // A parting above the finality checkpoint is an ordinary fork that a reorganisation
    // settles; one at or below it (or one this node will not follow) is the operator's news.
    const int64_t local = store_.height();
    const bool deep = common + 1 <= std::max<int64_t>(0, local - store_.finalityDepth());
    if (reportedParting_ != common && (deep || !cfg_.followHub)) {
      reportedParting_ = common;
      state_.hubPartings.fetch_add(1);
      events_.hubParted(common, hub.headHeight, local, cfg_.followHub);
    }
    if (!cfg_.followHub || common < 0) return Way::Alone;
    Context follow = run_.withTimeout(kPartingLookup);
    auto took = followHubChain(follow, client_, cfg_.hubURL, chain_, common, kFollowMaxBlocks);
    follow.cancel();
    if (!took) {
      appendFailed(common + 1, took.error(), store_.headHash());
      return Way::Alone;
    }
    behindSince_.reset();
    toldBehind_ = false;
    return Way::WithHub;
  }

  // A block the hub accepted: kept and relayed when it extends the local chain; above the
  // head, the hub's blocks up to it are taken first. A block the store refused is never
  // relayed (the peers would refuse it as well).
  void storeHubBlock(const Block& b) {
    const std::string before = store_.headHash();
    Status st = chain_.submit(b, Origin(BlockSource::Hub));
    if (st.ok()) return;
    if (b.Height > store_.height() + 1) {
      (void)syncFromServer(chain_, run_, client_, cfg_.hubURL);
      if (store_.height() >= b.Height && standingOf(store_, b.Height, b.Hash) != HubStanding::Parted) return;
    }
    state_.hubBlocksRefused.fetch_add(1);
    if (st.error().code() == ErrorCode::Unspecified) {
      appendFailed(b.Height, st.error(), before);
      return;
    }
    std::string key = "hub code " + std::to_string(static_cast<int>(st.error().code()));
    if (std::find(reported_.begin(), reported_.end(), key) != reported_.end()) return;
    if (reported_.size() == kRememberedFailures) reported_.pop_front();
    reported_.push_back(std::move(key));
    events_.hubBlockRefused(b.Height, st.error());
  }

  // An empty chain on the built-in genesis starts with the built-in genesis block, as
  // every node of this network does; another genesis has to come from a peer.
  void startEmptyChain() {
    if (cfg_.genesisHash == kDefaultGenesisHash) {
      const Block& g = builtinGenesisBlock();
      if (Status st = chain_.submit(g, Origin(BlockSource::Mined)); !st.ok()) {
        appendFailed(g.Height, st.error(), "");
        run_.waitFor(kEmptyChainWait);
      }
      return;
    }
    if (!saidWaiting_) {
      saidWaiting_ = true;
      events_.waitingForGenesis(cfg_.genesisHash);
    }
    run_.waitFor(kEmptyChainWait);
  }

  // builtOn: the head the block was meant to follow. When a peer's block moved the head
  // meanwhile, the refusal is a race lost and not worth a word; when the head is still
  // there, the store itself refused (a full disk, a read-only file, a rule).
  void appendFailed(int64_t height, const Error& err, const std::string& builtOn) {
    if (store_.headHash() != builtOn) return;
    // A refusal by the rules names the block's height and hashes, so its text differs for
    // every block of a chain that cannot follow the hub's: one word per kind is enough.
    std::string key = err.code() != ErrorCode::Unspecified
                          ? "code " + std::to_string(static_cast<int>(err.code()))
                          : err.message();
    if (std::find(reported_.begin(), reported_.end(), key) != reported_.end()) return;
    if (reported_.size() == kRememberedFailures) reported_.pop_front();
    reported_.push_back(std::move(key));
    events_.blockNotStored(height, err);
  }

  const Context& run_;
  const MiningLoopConfig& cfg_;
  MiningState& state_;
  ChainState& chain_;
  ChainStore& store_;  // reads
  NodeLink& node_;
  HttpClient& client_;
  BlockFeed& feed_;
  MiningEvents& events_;
  std::optional<WorkJob> job_;  // the job to search next (hybrid mode)
  bool saidWaiting_ = false;
  std::deque<std::string> reported_;  // kinds (or texts) of append failures already reported
  std::optional<Clock::time_point> behindSince_;  // since when the hub's head is below the local one
  bool toldBehind_ = false;  // hubBehind was called for this stretch behind
  std::optional<int64_t> reportedParting_;        // the common height of the parting last reported
  std::deque<std::pair<std::string, Clock::time_point>> sealed_;  // blocks sealed here, newest last
};

}  // namespace

double autonomousDifficultyBits(double mineDiffBits, double headBits) {
  if (mineDiffBits > 0) return mineDiffBits;
  return headBits < 8 ? 20 : headBits;
}

void runMiningLoop(const Context& runCtx, const MiningLoopConfig& cfg, MiningState& state, ChainState& chain,
                   NodeLink& node, HttpClient& client, BlockFeed& feed, MiningEvents& events) {
  Loop(runCtx, cfg, state, chain, node, client, feed, events).runTurns();
}

}  // namespace kiv
