// The miner's main loop: hybrid turns (a job from the hub, search, submit) and autonomous
// turns (a block of its own on the local chain), falling back from the first to the second
// after two hub failures and returning when the hub answers with a chain that extends the
// local one. A hub that stays behind, or whose chain parted from the local one, is followed
// (or, with followHub off, left alone until its chain extends the local one again).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/node_work.hpp"
#include "ledger/records.hpp"
#include "mining/block_feed.hpp"
#include "mining/hub_client.hpp"
#include "mining/mining_state.hpp"
#include "mining/node_link.hpp"

namespace kiv {

class ChainState;

struct MiningLoopConfig {
  std::string address;  // payout address
  std::string worker;
  int64_t threads = 1;
  std::string hubURL;   // empty only with noHub
  bool noHub = false;
  // When the hub's chain parts from the local one: follow the hub (cut the local chain back
  // to the last common block and take the hub's), or keep the local chain and mine alone.
  bool followHub = true;
  // How long a hub whose head stays below the local head is waited for (mining alone
  // meanwhile) before it counts as parted.
  std::chrono::milliseconds hubCatchUp{30000};
  double mineDiffBits = 0;  // above 0: the difficulty bits of autonomous blocks
  // The expected genesis hash. When it is the built-in genesis block's, an empty chain is
  // started with that block; otherwise the genesis block has to come from a peer.
  std::string genesisHash;
  bool json = false;
  // The node's busy signal, read by the nonce search (none: it never makes way).
  const NodeWork* busy = nullptr;
};

// What the loop reports; the driver turns these into events and console lines.
class MiningEvents {
 public:
  virtual ~MiningEvents() = default;
  // JSON mode only: the second consecutive work request failed, mining autonomously now.
  virtual void fallbackStatus() = 0;
  // Both modes: the miner mines alone from now on; cause is the failure that made it
  // leave the hub (called before fallbackStatus).
  virtual void leftHub(const Error& cause) { (void)cause; }
  // Both modes: the hub answers again and the miner mines with it.
  virtual void backWithHub() {}
  // Both modes, once each time it happens: the hub answers again while the miner mines
  // alone, but its chain is behind the local one; the miner goes on alone for up to
  // `window` while the hub catches up, and then follows it.
  virtual void hubBehind(int64_t hubHeight, int64_t localHeight, std::chrono::milliseconds window) {
    (void)hubHeight, (void)localHeight, (void)window;
  }
  // JSON mode only: once per hybrid search, with the job being searched.
  virtual void hubStatus(const WorkJob& job) = 0;
  // JSON mode only: the hub accepted a solution; the tallies are already updated.
  virtual void hubBlock(const SubmitResp& resp) = 0;
  // Both modes (event or console line): a block of this node was sealed, appended and
  // broadcast; the tallies are already updated.
  virtual void sealedBlock(const Block& b) = 0;
  // Both modes, once per run: the chain is empty and its genesis block (of the hash
  // given) must come from a peer; nothing is searched until then.
  virtual void waitingForGenesis(const std::string& genesisHash) = 0;
  // Both modes: a block this node sealed, or one the hub accepted, could not be stored.
  // Called once per kind of refusal by the rules, and once per distinct text of any other
  // failure, so a store that keeps failing says so once.
  virtual void blockNotStored(int64_t height, const Error& err) = 0;
  // Both modes: a block the hub accepted that the chain rules of the local store refused
  // (it does not extend this node's chain); once per kind of refusal.
  virtual void hubBlockRefused(int64_t height, const Error& err) = 0;
  // Both modes, once per parting: the hub's chain and the local one last share the block at
  // commonHeight; following says whether the node now follows the hub.
  virtual void hubParted(int64_t commonHeight, int64_t hubHeight, int64_t localHeight, bool following) = 0;
};

// The difficulty bits of an autonomous block: --mine-diff-bits when above 0 (however
// small), else the head's bits, with 20 for a head below 8 bits.
double autonomousDifficultyBits(double mineDiffBits, double headBits);

// Runs turns until runCtx ends. Its waits (after a failed work request, on an empty chain,
// a hub's RetryAfter) end early when runCtx ends; the loop stops at the start of a turn.
// Blocks go to the chain through `chain`: the node relays what it stores.
void runMiningLoop(const Context& runCtx, const MiningLoopConfig& cfg, MiningState& state, ChainState& chain,
                   NodeLink& node, HttpClient& client, BlockFeed& feed, MiningEvents& events);

}  // namespace kiv
