// Internals of the node: its tables, its loops and the services its sessions use.
//
// Threads: one io_context run by a few threads; every connection lives on a strand of its
// own (its session's coroutines, its writer and its deadline watchdog), the accept, dial
// and heartbeat loops share one strand. Chain-store calls and transfer checks run on a small
// pool so that a long branch check never stalls the other peers.
//
// Locks: `mu` guards the node tables. It is never held across a network read or write, a
// chain-store call, a callback, a file write or a co_await. A connection's queue lock guards
// only its outgoing queue.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "chain/chain_state.hpp"
#include "p2p/block_assembly.hpp"
#include "p2p/frame.hpp"
#include "p2p/handshake_slots.hpp"
#include "p2p/large_blocks.hpp"
#include "p2p/limits.hpp"
#include "p2p/node_parts.hpp"
#include "p2p/p2p.hpp"
#include "p2p/peer.hpp"
#include "p2p/range_sync.hpp"
#include "p2p/side_blocks.hpp"
#include "p2p/slots.hpp"
#include "p2p/sync_strikes.hpp"
#include "p2p/tables.hpp"
#include "p2p/tx_pool.hpp"
#include "p2p/upload_budget.hpp"
#include "net/tls.hpp"
#include "p2p/transport.hpp"

namespace kiv {


struct P2PNode::Impl {
  Impl(P2PNode& owner, ChainState& state, P2PConfig cfg, std::string peerID, TLSCredential cert);
  ~Impl();

  P2PNode& owner;
  ChainState& chainState;  // the one way in for blocks
  ChainStore& chain;       // reads only
  P2PConfig cfg;
  const std::string peerID;
  TLSCredential cert;
  int64_t finalityDepth;  // cfg.FinalityDepth, or 6 below 1 as the chain store takes it
  Timings timings;        // set before Start

  NodeRuntime rt;  // the I/O context, its threads, the loop strand and the pool

  NodeLife life;  // Start / Stop / destruction
  Context ctx;
  std::unique_ptr<RangeSync> rangeSync;  // a long sync from several peers

  mutable std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<p2pPeer>> peers;
  AddrBook knownAddrs;
  BanTable bans;
  TxPool mempool{kMempoolCapacity};
  UploadBudget uploads;  // own lock: the bytes of get_blocks and pex_req answers per group
  SyncStrikes syncStrikes;  // peers that let a sync down
  SeenSet seenBlocks;
  BlockHolders blockHolders;  // peers that sent a recent block: not sent it back
  SeenSet seenTxs;
  std::unordered_set<std::string> dialing;  // canonical forms of the addresses dialled, until their hello phase ends
  SideBlocks sideBlocks;  // own lock; see side_blocks.hpp
  HandshakeSlots handshakes{kMaxInboundHandshakes, kMaxHandshakesPerAddr};  // accepted, before their hello
  NodeCounters counts;

  ForkAlerts alerts;

  LiveConns live;  // every connection task alive, registered or not

  // ---- lifecycle (node.cpp) ----
  Status start(const Context& parent);
  void stop();
  void endAll();  // closes the listener, every connection and wakes the loops
  std::shared_ptr<PeerTransport> newConn(asio::ssl::context& tls);
  std::shared_ptr<PeerTransport> newConn(asio::ssl::context& tls, Strand s);
  awaitable<void> acceptLoop();
  awaitable<void> dialLoop();
  awaitable<void> heartbeatLoop();
  awaitable<void> rangeStallLoop();  // takes ranges away from peers that stopped answering
  awaitable<bool> sleepLoop(asio::steady_timer& t, SteadyClock::duration d);  // true: node stopped
  void dialKnownPeers();
  // Runs on strand s, which becomes the connection's. fromPass: the dial holds one of the
  // dial pass's slots until its hello phase ends.
  awaitable<Status> dialPeer(Strand s, std::string addr, bool fromPass);
  // A dial of the dial pass ended its hello phase (registered or not): the address may be
  // dialled again and its slot is free. Until then the address counts as being dialled.
  void releaseDial(const std::string& addr);
  std::optional<std::string> isBanned(std::string_view ip, std::string_view peerID) const;
  void banPeer(const std::shared_ptr<p2pPeer>& p, const std::string& reason);
  void logf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // ---- slots and the book (admission.cpp) ----
  // Registers a peer whose hello was accepted, taking the slot of an inbound peer the slot
  // rules pick when there is none free. false: it does not get a slot (or its id is taken).
  bool registerPeer(const std::shared_ptr<p2pPeer>& p, const P2PFrame& hello);
  // Takes the addresses of a "pex_resp"; false when nothing was new. Answers beyond the
  // one this node asked for and a small allowance are dropped.
  bool learnAddrs(p2pPeer& p, const std::vector<std::string>& addrs);
  // A connection this node dialled ended (registeredAt: the epoch when it never
  // registered; answered: the TCP connection was made): the address's backoff grows
  // unless the connection lasted.
  void noteConnEnd(const std::string& dialled, SteadyClock::time_point registeredAt, bool answered = true);
  // The peer delivered a valid block or transfer (caller holds mu for writing).
  void noteDelivered(const std::string& id, bool block);

  // ---- a heavier branch below the checkpoint (fork_alert.cpp) ----
  // The peer's block or branch was refused because it forks at or below the finality
  // checkpoint. True when the operator is to be told of it: the peer announced more work
  // than this chain, and the branch (known by any of hashes, blocks of it) was not reported
  // yet. The peer's session then looks for the last common block and calls forkFound, or
  // forkLost when it could not, so that another peer's session may.
  bool forkToReport(const p2pPeer& p, const std::vector<std::string>& hashes);
  // first: the peer's block above lastCommon (-1: the chains share no block).
  void forkFound(const p2pPeer& p, int64_t lastCommon, const std::string& first);
  void forkLost(const std::vector<std::string>& hashes);
  void loadPeersFile();
  void savePeersFile();
  std::string peersFilePath() const;

  // ---- the book across restarts (anchors.cpp) ----
  std::string bookFilePath(const char* name) const;
  void loadTrustFiles();  // after peers.json
  void saveTried();
  // Writes the outbound peers to dial first after a restart when they changed; the dial
  // loop and Stop call it.
  void saveAnchors();
  // At Stop, before the peers leave: dialled connections that lasted are tried addresses
  // (their end is no fault of theirs and would otherwise go unrecorded), and the anchors.
  void rememberOutbound();
  SavedAnchors savedAnchors;

  // ---- peers that let a sync down (sync_faults.cpp) ----
  // A strike against the peer; at kSyncStrikesForSlot its connection ends (not a ban: a
  // peer can fail a sync without lying, and it may come back).
  void noteSyncFault(const std::shared_ptr<p2pPeer>& p, const std::string& why);
  bool syncStruck(const p2pPeer& p) const;  // holds a strike: it does not start a sync

  // ---- answering get_blocks (blocks_answer.cpp); pool threads ----
  // As many blocks from `from` (at most n) as fit in one frame of pageBytes, from the lines
  // the chain store holds. A first block too large for a standard frame is answered alone
  // when it fits aloneLimit (a node link's frame limit), else not at all (nullopt).
  std::optional<std::string> answerGetBlocks(int64_t from, int64_t n, size_t aloneLimit = kMaxFrameSize,
                                             size_t pageBytes = kMaxFrameSize);

  // ---- following the chain (chain_follow.cpp) ----
  // Every change of the chain, from any route: called under the store's writer lock.
  void onChainEvent(const ChainEvent& e);
  // Sends a stored block to every peer but its source, the holders named and the peers
  // that sent it or a block of `above` (blocks built on it) to this node.
  void relayStored(const Origin& origin, const ChainChange::Stored& s, const std::vector<std::string>& above);
  ChainState::Following following;  // set by the constructor, reset first by the destructor
  // Blocks kept above the head (by the chain state) wait for their gap: asked of peers here.
  void askGap(const GapAsk& g);
  void forgetBlock(const std::string& hash);  // leaves the seen set
  std::atomic<bool> tendingGaps{false};
  // A block or branch that could not be written (a disk error, not a refusal by the rules):
  // told to the operator once per distinct error, as the miner's own blocks are.
  void noteStoreFailure(const Error& e);
  StoreFailures storeFailures;

  // ---- blocks larger than a standard frame, between node links (link_relay.cpp) ----
  BlockAssembly assembly;   // own lock: blocks being put together from their headers
  // Frames past the standard size being read or waiting to be handled, at most
  // kLargeFramesInFlight: a node link that would go past it is closed (no ban).
  std::atomic<int> largeFrames{0};
  bool takeLargeFrame() {
    int n = largeFrames.load();
    while (n < kLargeFramesInFlight)
      if (largeFrames.compare_exchange_weak(n, n + 1)) return true;
    return false;
  }
  void giveLargeFrame() { largeFrames.fetch_sub(1); }
  LargeBlocks largeBlocks;  // own lock: the last ones relayed, for the transfers asked of them
  // Sends b's header and transfer ids to the node links among `to`; the others cannot take it.
  void relayLargeBlock(const std::vector<std::shared_ptr<p2pPeer>>& to, std::shared_ptr<const Block> b);
  // The "block_txs" frame texts that answer a "get_block_txs": the transfers of the block
  // under hash with those ids, in their order, in frames of about 1 MiB; one frame without
  // transfers when this node does not hold the block. Pool threads.
  std::vector<std::string> answerBlockTxs(const std::string& hash, const std::vector<std::string>& ids);

  // ---- mempool and relay (mempool.cpp) ----
  struct TxOutcome {
    Status err;
    bool full = false;  // refused only because the mempool is full
  };
  TxOutcome addAndGossipTx(const std::string& source, P2PTx tx);
  // Sends b to every peer but the source and the peers that sent b or a block of `above`
  // (blocks built on b) to this node.
  void broadcastBlock(const std::string& source, Block b, const std::vector<std::string>& above = {});
  void removeMinedTxs(const std::vector<std::string>& ids);
  std::vector<std::shared_ptr<p2pPeer>> peersExcept(const std::string& source) const;  // caller holds mu
  static void relay(const std::vector<std::shared_ptr<p2pPeer>>& to, const P2PFrame& f);

  // Runs fn on the pool and resumes the calling coroutine on its own executor. fn must
  // capture only scalars, pointers and references (to the caller's frame, which lives on
  // while it waits): g++ 12 miscopies lambdas with non-trivial captures handed to a
  // coroutine inside a co_await.
  template <class F>
  awaitable<std::invoke_result_t<F&>> offload(F fn);
};

template <class F>
awaitable<std::invoke_result_t<F&>> P2PNode::Impl::offload(F fn) {
  static_assert(std::is_trivially_copyable_v<F>, "offload: capture only scalars, pointers and references");
  using R = std::invoke_result_t<F&>;
  auto& tp = *rt.pool;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [&tp](auto handler, F f) {
        asio::post(tp, [h = std::move(handler), f = std::move(f)]() mutable {
          R r = f();
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { h(std::move(r)); });
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace kiv
