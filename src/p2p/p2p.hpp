// The peer-to-peer node: PQ-TLS transport, peers, peer book, bans, sessions, mempool and
// relay. What the rest of the system may use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chain/chain_state.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/node_work.hpp"
#include "core/record.hpp"
#include "ledger/ledger.hpp"

namespace kiv {

struct P2PConfig {
  std::string DataDir;
  std::string GenesisHash;
  bool Public = false;
  std::string ListenAddr;
  std::string AdvertiseAddr;
  std::vector<std::string> Bootstrap;
  double MinFeeDravo = 0;
  int64_t FinalityDepth = 0;
  // Speak to every peer as a node of another implementation would: neither offer nor pick
  // the node-link protocol (comparisons and tests).
  bool StandardProtocolOnly = false;
  // Every new head of the chain, whichever route brought it (called under the chain
  // store's writer lock: it must be quick and must not submit blocks).
  std::function<void(const Block&)> OnNewBlock;
  std::function<void(const P2PTx&)> OnNewTx;
  std::function<void(const std::string&)> OnLog;
  // A warning the operator should act on (one line of text), or none.
  std::function<void(const std::string&)> OnAlert;
  // Noted as each peer frame arrives (the miner makes way while peers keep the node busy);
  // none: nothing is noted. It must outlive the node.
  NodeWork* Work = nullptr;
};

struct BanRecord {
  std::string Key;
  std::string PeerID;
  std::string IP;
  std::string Reason;
  std::string BannedAt;
  std::string ExpiresAt;
};

struct PeerInfo {
  std::string PeerID;
  std::string RemoteAddr;
  std::string ListenAddr;
  bool Inbound = false;
  int64_t Height = 0;
  std::string HeadHash;
  double CumWork = 0;
  std::string TLSCurve;
  std::string Connected;
};

namespace test {
class NodeInternals;
}

// A sync of a long chain from several peers at once: the height it syncs to, its rate,
// and the answers waiting for their turn to be adopted.
struct SyncProgress {
  bool running = false;
  int64_t next = 0;     // the height adopted next
  int64_t target = -1;  // the height synced to
  double blocksPerSecond = 0;  // since the sync began
  size_t bufferedBytes = 0, peakBytes = 0;  // peak: since the node started
  int peers = 0;
};

class P2PNode {
 public:
  ~P2PNode();

  Status Start(const Context& ctx);
  void Stop();  // a second call closes nothing new and saves the book again

  const std::string& peerID() const;
  std::string ListenAddrString() const;
  std::string AdvertiseAddr() const;
  Status DialPeer(const std::string& addr);

  // Mempool and relay. An empty source means this node itself.
  Status AddAndGossipTx(const std::string& sourcePeerID, P2PTx tx);
  void BroadcastBlock(const std::string& sourcePeerID, Block b);
  std::vector<P2PTx> SnapshotMempool(int64_t limit) const;
  // The transfer waiting in the mempool under this id (64 lowercase hexadecimal digits).
  std::optional<P2PTx> MempoolTx(const std::string& txId) const;
  void RemoveMinedTxs(const std::vector<std::string>& txIds);

  int64_t PeerCount() const;
  int64_t MempoolCount() const;
  int64_t BanCount() const;
  int64_t verifiedTxs() const;
  int64_t rejectedTxs() const;
  int64_t rejectedBlks() const;
  SyncProgress syncProgress() const;
  // Heavier branches refused because they fork below the finality checkpoint (each counted
  // once; the operator was warned of each through OnAlert).
  int64_t heavierForksRefused() const;

  // The tables of the status snapshot, taken under one hold of the node lock.
  struct SnapshotTables {
    std::vector<PeerInfo> peers;
    std::vector<BanRecord> bans;
    int64_t mempoolCount = 0;
  };
  SnapshotTables snapshotTables() const;
  const P2PConfig& config() const;  // AdvertiseAddr may have been filled in by Start
  ChainStore& chain() const;        // reads only
  ChainState& chainState() const;   // the one way in for blocks

  struct Impl;

 private:
  // Tests reach the internals (timings, tables, slots) through test::NodeInternals.
  friend class test::NodeInternals;
  Impl& impl() { return *impl_; }
  friend Result<std::unique_ptr<P2PNode>> newP2PNode(ChainStore& chain, P2PConfig cfg);
  friend Result<std::unique_ptr<P2PNode>> newP2PNode(ChainState& state, P2PConfig cfg);

  P2PNode();
  std::unique_ptr<ChainState> ownState_;  // when the node was given a store: outlives impl_
  std::unique_ptr<Impl> impl_;
};

// A node whose blocks go through the given chain state, which outlives it.
Result<std::unique_ptr<P2PNode>> newP2PNode(ChainState& state, P2PConfig cfg);
// The same with a chain state of the node's own over the store (nothing else writes to it).
Result<std::unique_ptr<P2PNode>> newP2PNode(ChainStore& chain, P2PConfig cfg);

}  // namespace kiv

template <>
struct kiv::json::Schema<kiv::BanRecord> {
  using T = kiv::BanRecord;
  static constexpr auto fields =
      std::make_tuple(field("key", &T::Key), field("peerId", &T::PeerID), field("ip", &T::IP),
                      field("reason", &T::Reason), field("bannedAt", &T::BannedAt), field("expiresAt", &T::ExpiresAt));
};

template <>
struct kiv::json::Schema<kiv::PeerInfo> {
  using T = kiv::PeerInfo;
  static constexpr auto fields = std::make_tuple(
      field("peerId", &T::PeerID), field("remoteAddr", &T::RemoteAddr), field("listenAddr", &T::ListenAddr, Omit::Empty),
      field("inbound", &T::Inbound), field("height", &T::Height), field("headHash", &T::HeadHash),
      field("cumWork", &T::CumWork), field("tlsCurve", &T::TLSCurve), field("connectedAt", &T::Connected));
};
