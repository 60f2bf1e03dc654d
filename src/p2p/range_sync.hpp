// The sync of a long chain from several peers at once. When a peer announces a chain well
// above this node's (more than a few pages), the peers that join ask for ranges of the
// missing heights that the plan hands out, each peer with its own pipeline of "get_blocks"
// requests. Their answers are prepared (transfers checked) as they arrive and wait in
// height order; one adopter at a time adopts them in that order through the chain store's
// usual checks. A peer that stops answering, or answers with blocks that do not link, gets
// no more ranges and its ranges go to the others; one that sends invalid blocks is banned.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chain/chain_state.hpp"
#include "ledger/ledger.hpp"
#include "p2p/frame.hpp"
#include "p2p/p2p.hpp"
#include "p2p/peer.hpp"
#include "p2p/range_plan.hpp"

namespace kiv {

// A node this far behind a peer (in blocks) syncs from several peers.
inline constexpr int64_t kRangeSyncGap = 2 * kPageSize;
// Heights handed out above the chain's next one (room for the long pages of peers of this
// node), and bytes of answers waiting for adoption.
inline constexpr int64_t kRangeWindowBlocks = 16000;
inline constexpr size_t kRangeBufferBytes = 64u << 20;
inline constexpr int kMaxRangePeers = 8;
// When every place is taken, a member that delivered nothing this long after it joined
// gives its place (and its ranges) to a newcomer.
inline constexpr auto kRangeProofTime = std::chrono::seconds(2);
// Pages that follow each other are adopted together, at most this many at a time.
inline constexpr size_t kAdoptBatchPages = 64;

// A range's answer, prepared and waiting for adoption.
struct RangePage {
  std::shared_ptr<p2pPeer> peer;
  int64_t from = 0, count = 0;
  std::shared_ptr<ChainStore::PreparedBranch> branch;
};

class RangeSync {
 public:
  // What the sync needs of the node: its chain, a pool for adoption, and what follows an
  // adopted page or a refused one.
  struct Hooks {
    ChainState* chain = nullptr;
    std::function<void(std::function<void()>)> post;  // runs a task on the pool
    // The page's blocks were adopted (what follows any change of the chain follows it too).
    std::function<void(const RangePage&)> adopted;
    std::function<void(const std::shared_ptr<p2pPeer>&, const Error&)> ban;
    std::function<void(const Error&)> refused;  // an adoption failed
    std::function<void(const std::string&)> log;
    // The peer lost its ranges for not answering them: a fault of its own (why says which).
    std::function<void(const std::shared_ptr<p2pPeer>&, const std::string&)> failed;
  };
  explicit RangeSync(Hooks hooks);

  // The peer takes part when a sync is under way (and it was not dropped from it) or when
  // its height is more than kRangeSyncGap above the chain's, which starts one unless
  // mayStart is false. Dropped members leave their place; when all kMaxRangePeers places are
  // taken, one that has delivered nothing kRangeProofTime after it joined gives its place.
  // `wake` is called, on any thread, when there may be ranges to ask for or the sync ended.
  bool join(const std::shared_ptr<p2pPeer>& peer, int64_t peerHeight, int64_t chainHeight, std::function<void()> wake,
            bool mayStart = true);
  void leave(const std::string& id);
  bool running() const;
  bool member(const std::string& id) const;  // joined and may be asked for ranges
  // The peer's pages did not join this chain (or the checkpoint refused them) in the sync
  // under way or the last one: its chain parted from this one, and where is to be found.
  bool partedFrom(const std::string& id) const;
  // frameBytes: the largest answer the peer may send.
  std::optional<RangePlan::Range> claim(const std::string& id, int64_t maxBlocks, size_t frameBytes);
  // A range's answer, prepared; false when the range is no longer the peer's (it is
  // dropped then). Pool threads only: a page dropped waits for its checks.
  bool accept(RangePage page, size_t bytes);
  // The peer's range from `from` will not be answered (it is asked again of someone).
  void giveBack(const std::string& id, int64_t from);
  // The peer answered with blocks that do not serve the sync: it gets no more ranges.
  void refuse(const std::string& id);
  // Takes the ranges away from peers that stopped answering for `stall`, and from those
  // whose oldest unanswered range waits more than slowFactor times the others' usual answer
  // time (and more than slowFloor); they get no more ranges in this sync (any thread).
  void checkStalls(SteadyClock::duration stall, double slowFactor, SteadyClock::duration slowFloor);
  SyncProgress progress() const;

 private:
  struct Member {
    std::shared_ptr<p2pPeer> peer;
    int64_t height;
    std::function<void()> wake;
    SteadyClock::time_point joined{};
    bool delivered = false;  // a range of it was taken in this sync
  };
  // Under mu_: makes room for a newcomer when every place is taken; false when none is free.
  bool placeLocked(SteadyClock::time_point now);
  void adoptLoop();
  // Adopts the pages in one call of the store; the pages after a refused one go back to
  // wait. Gives the number of pages tried.
  size_t adoptBatch(std::vector<RangePage>& pages);
  // Under mu_: ends the sync when it reached its target or no peer can go on with it.
  void endIfDoneLocked(std::vector<RangePage>& discard);
  void dropPagesLocked(const std::string& id, std::vector<RangePage>& discard);
  void wakeAll();
  void discard(std::vector<RangePage> pages);  // on the pool: dropping a page waits for its checks

  Hooks hooks_;
  mutable std::mutex mu_;
  RangePlan plan_{kRangeWindowBlocks, kRangeBufferBytes, kMaxFrameSize};
  std::map<int64_t, RangePage> ready_;
  std::unordered_map<std::string, Member> members_;
  std::unordered_set<std::string> parted_;  // of the members of this sync (at most kMaxRangePeers)
  bool running_ = false;
  bool adopting_ = false;
  SteadyClock::time_point startedAt_{};
  int64_t startNext_ = 0;
};

}  // namespace kiv
