// The mempool, the two seen tables and the relay of transfers and blocks.
#include "p2p/node_impl.hpp"

namespace kiv {

std::vector<std::shared_ptr<p2pPeer>> P2PNode::Impl::peersExcept(const std::string& source) const {
  std::vector<std::shared_ptr<p2pPeer>> out;
  out.reserve(peers.size());
  for (const auto& [id, p] : peers)
    if (id != source) out.push_back(p);
  return out;
}

void P2PNode::Impl::relay(const std::vector<std::shared_ptr<p2pPeer>>& to, const P2PFrame& f) {
  if (to.empty()) return;
  auto wire = encodeFrameWire(f);
  if (!wire) return;  // too large for one frame: nobody can be sent it
  auto w = std::make_shared<const std::string>(std::move(wire).value());
  const bool droppable = f.Type == "tx";
  for (const auto& p : to) (void)p->sendWire(w, droppable);
}

P2PNode::Impl::TxOutcome P2PNode::Impl::addAndGossipTx(const std::string& source, P2PTx tx) {
  // The signature check runs on this private copy, outside the lock.
  if (auto st = VerifyLocal(tx, cfg.MinFeeDravo); !st.ok()) return {std::move(st), false};
  auto text = json::encode(tx);
  const size_t bytes = text ? text->size() : 0;
  std::vector<std::shared_ptr<p2pPeer>> to;
  {
    std::unique_lock lk(mu);
    if (seenTxs.contains(tx.TxID)) return {};
    PoolSource src;
    if (!source.empty()) {
      auto it = peers.find(source);
      src.peer = source;
      src.group = addressGroup(it == peers.end() ? std::string() : it->second->remoteIP);
    }
    auto added = mempool.add(tx, bytes, src, SteadyClock::now());
    if (!added.added) return {Error("mempool full"), true};
    // What left for it may come back once there is room again.
    for (const auto& id : added.evicted) seenTxs.erase(id);
    seenTxs.insert(tx.TxID);
    counts.verifiedTxs.fetch_add(1);
    noteDelivered(source, false);
    to = peersExcept(source);
  }
  if (cfg.OnNewTx) cfg.OnNewTx(tx);
  P2PFrame f;
  f.Type = "tx";
  f.Tx = std::move(tx);
  relay(to, f);
  return {};
}

void P2PNode::Impl::broadcastBlock(const std::string& source, Block b, const std::vector<std::string>& above) {
  std::vector<std::shared_ptr<p2pPeer>> to;
  {
    std::unique_lock lk(mu);
    seenBlocks.insert(b.Hash);
    noteDelivered(source, true);
    to = peersExcept(source);
    // A peer that sent this block, or one built on it, holds it.
    std::erase_if(to, [&](const std::shared_ptr<p2pPeer>& p) {
      if (blockHolders.holds(b.Hash, p->id)) return true;
      for (const auto& h : above)
        if (blockHolders.holds(h, p->id)) return true;
      return false;
    });
  }
  if (to.empty()) return;
  P2PFrame f;
  f.Type = "block";
  f.Block = std::move(b);
  auto wire = encodeFrameWire(f);
  if (!wire) {
    relayLargeBlock(to, std::make_shared<const Block>(std::move(*f.Block)));  // node links only
    return;
  }
  auto w = std::make_shared<const std::string>(std::move(wire).value());
  for (const auto& p : to) (void)p->sendWire(w, false);
}

void P2PNode::Impl::removeMinedTxs(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::unique_lock lk(mu);
  for (const auto& id : ids) mempool.remove(id);
}

Status P2PNode::AddAndGossipTx(const std::string& sourcePeerID, P2PTx tx) {
  return impl_->addAndGossipTx(sourcePeerID, std::move(tx)).err;
}

void P2PNode::BroadcastBlock(const std::string& sourcePeerID, Block b) { impl_->broadcastBlock(sourcePeerID, std::move(b)); }

std::vector<P2PTx> P2PNode::SnapshotMempool(int64_t limit) const {
  // In the order a block takes them: the miner's snapshot is its block.
  std::shared_lock lk(impl_->mu);
  return impl_->mempool.ordered(limit);
}

std::optional<P2PTx> P2PNode::MempoolTx(const std::string& txId) const {
  std::shared_lock lk(impl_->mu);
  const P2PTx* tx = impl_->mempool.find(txId);
  if (!tx) return std::nullopt;
  return *tx;
}

void P2PNode::RemoveMinedTxs(const std::vector<std::string>& txIds) { impl_->removeMinedTxs(txIds); }

}  // namespace kiv
