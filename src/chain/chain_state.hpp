// The one way in for a block. Every route (a peer's block or branch, the sync from several
// peers, the bridge API, the hub, the miner) hands what it has here, with where it came
// from; the chain store checks it and appends or adopts it under its lock, and each change
// is told once, in the chain's order, to the followers: the mempool, the relay, the miner's
// feed and whatever else keeps up with the head. Nothing else writes to the chain.
#pragma once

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
// hashes of the blocks it disconnected, in height order (none for appends).
struct ChainEvent {
  const Origin& origin;
  const std::vector<ChainChange::Stored>& connected;
  const std::vector<std::string>& disconnected;

  const ChainChange::Stored& head() const { return connected.back(); }
  bool replaced() const { return !disconnected.empty(); }
};

class ChainState {
 public:
  explicit ChainState(ChainStore& store);
  ~ChainState();
  ChainState(const ChainState&) = delete;
  ChainState& operator=(const ChainState&) = delete;

  // For reads only: writes go through the calls below.
  ChainStore& store() const { return store_; }

  // A block: appended when it extends the head; a block the chain holds already (by its
  // hash) is no change, whatever its other fields say.
  Status submit(Block b, const Origin& origin);
  // A branch: adopted when it extends the chain or outweighs the blocks it replaces.
  ChainStore::AdoptResult submitBranch(std::vector<Block> branch, const Origin& origin);
  ChainStore::AdoptResult submitBranch(ChainStore::PreparedBranch branch, const Origin& origin);
  // Consecutive pages of a sync, as ChainStore::TryAdoptBranches takes them: one event for
  // everything they changed.
  std::vector<ChainStore::AdoptResult> submitPages(std::vector<ChainStore::PreparedBranch>& pages, const Origin& origin);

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

 private:
  ChangeFn changeFor(const Origin& origin);
  void publish(const Origin& origin, const ChainChange& c);
  void unfollow(uint64_t id);

  ChainStore& store_;
  std::mutex followMu_;
  uint64_t nextId_ = 1;
  std::vector<std::pair<uint64_t, Follower>> followers_;
};

}  // namespace kiv
