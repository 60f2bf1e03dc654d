// Blocks too large for a standard frame, put together from their header, the transfers
// this node holds and those asked of the peer that announced them. Bounded on every side:
// a few blocks at a time and at most a couple per peer, each no larger than the chain store
// keeps a block, each given a fixed time to complete; a block whose peer does not complete
// it in time, or leaves, loses its place, and its memory goes with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ledger/records.hpp"
#include "p2p/frame.hpp"

namespace kiv {

class BlockAssembly {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    size_t blocks = 8;   // being put together at once
    size_t perPeer = 2;  // of them, announced by one peer
    size_t blockBytes = kMaxLinkFrameSize;  // the transfers of one block, as JSON
  };
  explicit BlockAssembly(Limits l) : limits_(l) {}
  BlockAssembly() : BlockAssembly(Limits{}) {}

  // The transfer under an id when this node holds it.
  using Lookup = std::function<std::optional<P2PTx>(const std::string&)>;

  enum class Outcome {
    Complete,  // every transfer was at hand: block
    Asked,     // missing: the ids to ask the announcing peer for, in the block's order
    Busy,      // the block is already being put together (from another announcement)
    Full,      // no room now, for this peer or at all
    Refused,   // more transfers than a block holds, or their text past blockBytes
  };
  struct Started {
    Outcome outcome = Outcome::Refused;
    std::optional<Block> block;
    std::vector<std::string> missing;
  };
  // head: a block without its transfers, whose header the caller has checked. wait: the
  // time the peer has, from now, to send the missing transfers.
  Started start(Block head, const std::string& peer, Clock::time_point now, Clock::duration wait, const Lookup& held);

  struct Filled {
    bool known = false;  // the peer was asked for transfers of that block
    std::optional<Block> block;  // complete now
    bool dropped = false;  // given up: no transfers sent (the peer lacks the block) or too many bytes
  };
  // Transfers of the block with that hash sent by the peer it was asked of; those not asked
  // for are passed over.
  Filled fill(const std::string& peer, const std::string& hash, std::vector<P2PTx> txs, Clock::time_point now);

  void dropPeer(const std::string& peer);
  void expire(Clock::time_point now);
  size_t pending() const;
  size_t bytes() const;  // of the transfers held for pending blocks

 private:
  struct Pending {
    Block head;
    std::vector<std::optional<P2PTx>> txs;  // in the order of head.TxIds
    std::unordered_map<std::string, std::vector<size_t>> missing;  // id -> its places
    std::string peer;
    Clock::time_point deadline;
    size_t bytes = 0;
  };
  static Block assemble(Pending& p);
  void expireLocked(Clock::time_point now);
  void eraseLocked(std::unordered_map<std::string, Pending>::iterator it);

  const Limits limits_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Pending> pending_;  // by block hash
  size_t bytes_ = 0;
};

}  // namespace kiv
