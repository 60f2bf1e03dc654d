// The one way in for a block. Every route (a peer's block or branch, the sync from several
// peers, the bridge API, the hub, the miner) hands what it has here, with where it came
// from; the chain store checks it and appends or adopts it under its lock, and each change
// is told once, in the chain's order, to the followers: the mempool, the relay, the miner's
// feed and whatever else keeps up with the head. Nothing else writes to the chain.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "ledger/ledger.hpp"

namespace kiv {

// Where a block came from.
enum class BlockSource : uint8_t { Mined, Peer, Sync, Bridge, Hub };

struct Origin {
  explicit Origin(BlockSource s, std::string from = {}, std::vector<std::string> holding = {})
      : source(s), peer(std::move(from)), holders(std::move(holding)) {}
  BlockSource source;
  std::string peer;                  // the peer that sent it (Peer, Sync), else empty
  std::vector<std::string> holders;  // other peers known to hold the blocks (a sync's members)
};

// One change of the chain: the blocks it connected in height order (the last one is the
// new head), each with the line the store keeps, which is what peers are sent, and the
// hashes of the blocks it disconnected, in height order (none for appends). A cut connects
// nothing: the new head is a block the chain already held (head() is not to be asked).
struct ChainEvent {
  const Origin& origin;
  const std::vector<ChainChange::Stored>& connected;
  const std::vector<std::string>& disconnected;

  const ChainChange::Stored& head() const { return connected.back(); }
  bool replaced() const { return !disconnected.empty(); }
  bool cut() const { return connected.empty(); }
};

// The bounds on blocks kept above the head until the blocks below them arrive.
struct KeptLimits {
  size_t blocksPerSource = 16;   // a source: the peer that sent it, or the route (hub, bridge, ...)
  size_t bytesPerSource = 8u << 20;
  size_t blocks = 64;            // all sources together
  size_t bytes = 32u << 20;
  int64_t ahead = 200;           // the highest kept is this far above the head; a sync brings the rest
  std::chrono::steady_clock::duration keepFor = std::chrono::seconds(60);  // then a gap that never filled is given up
  std::chrono::steady_clock::duration askAgain = std::chrono::seconds(2);  // an open gap is asked of another peer
};

// Blocks wanted below a kept block: from..to, first asked of `peer` (empty for the hub, the
// bridge or the miner); `attempt` counts the asks before this one.
struct GapAsk {
  int64_t from = 0;
  int64_t to = 0;
  std::string peer;
  int attempt = 0;
};

class KeptBlocks;

class ChainState {
 public:
  explicit ChainState(ChainStore& store, KeptLimits limits = {});
  ~ChainState();
  ChainState(const ChainState&) = delete;
  ChainState& operator=(const ChainState&) = delete;

  // For reads only: writes go through the calls below.
  ChainStore& store() const { return store_; }

  // A block: appended when it extends the head; a block the chain holds already (by its
  // hash) is no change, whatever its other fields say. A block above the head that proves
  // itself is kept (the store's refusal is still returned), its gap is asked for, and it is
  // appended once the chain reaches its parent.
  Status submit(Block b, const Origin& origin);
  // Whether a block of this hash waits above the head.
  bool keeps(const std::string& hash) const;
  size_t keptCount() const;
  // A branch: adopted when it extends the chain or outweighs the blocks it replaces.
  ChainStore::AdoptResult submitBranch(std::vector<Block> branch, const Origin& origin);
  ChainStore::AdoptResult submitBranch(ChainStore::PreparedBranch branch, const Origin& origin);
  // Consecutive pages of a sync, as ChainStore::TryAdoptBranches takes them: one event for
  // everything they changed.
  std::vector<ChainStore::AdoptResult> submitPages(std::vector<ChainStore::PreparedBranch>& pages, const Origin& origin);
  // Cuts the chain back to the blocks 0..height, below the finality checkpoint too (the
  // miner following its hub onto another branch, whose blocks it submits next): one event
  // with the blocks cut off.
  Status cutBack(int64_t height, const Origin& origin);

  // Followers are called on the thread that submitted, under the store's writer lock: they
  // must be quick, must not submit, and must not take a lock that is held around a submit.
  using Follower = std::function<void(const ChainEvent&)>;
  // Keeps its follower called until it is reset or goes (waiting for a call under way).
  class Following {
   public:
    Following() = default;
    Following(Following&& o) noexcept : state_(o.state_), id_(o.id_) { o.state_ = nullptr; }
    Following& operator=(Following&& o) noexcept;
    ~Following() { reset(); }
    void reset();

   private:
    friend class ChainState;
    Following(ChainState* s, uint64_t id) : state_(s), id_(id) {}
    ChainState* state_ = nullptr;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Following follow(Follower f);

  // Who fetches gaps: the peer network. `ask` is called when a kept block opens a new
  // lowest gap and again, at most once per KeptLimits::askAgain, while it stays open;
  // `dropped` when a kept block leaves without being stored (its gap never came, or it
  // failed its checks). Both run on the caller's thread, outside the store's lock, and must
  // be quick; setting an empty GapFetch waits for a call under way.
  struct GapFetch {
    std::function<void(const GapAsk&)> ask;
    std::function<void(const std::string& hash)> dropped;
  };
  void fetchGapsWith(GapFetch f);
  // Gives up kept blocks kept too long and asks again for a gap left open: called every
  // fraction of a second by whoever fetches gaps.
  void tendGaps();

 private:
  ChangeFn changeFor(const Origin& origin);
  void publish(const Origin& origin, const ChainChange& c);
  void unfollow(uint64_t id);

  bool keepAbove(const Block& b, const Origin& origin);
  // Appends kept blocks while one extends the head.
  void connectKept();
  void tellDropped(const std::vector<std::string>& hashes);
  void askGap(const GapAsk& a);

  ChainStore& store_;
  mutable std::mutex keptMu_;
  std::unique_ptr<KeptBlocks> kept_;
  std::mutex fetchMu_;
  GapFetch fetch_;
  std::mutex followMu_;
  uint64_t nextId_ = 1;
  std::vector<std::pair<uint64_t, Follower>> followers_;
};

}  // namespace kiv
