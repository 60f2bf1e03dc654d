// What the node does with each change of the chain, whatever route brought it: the
// transfers now on the chain leave the mempool, the blocks count as seen, the miner hears
// of the new head, and the head is relayed from the line the store keeps. When the chain
// switched from one branch to another near its tip, the blocks above the fork point go
// out first, in height order: a peer still on the branch this node left then gets the
// whole winning branch in the frames it reads anyway, and joins it without asking for it.
#include "p2p/node_impl.hpp"

#include <algorithm>

namespace kiv {

void P2PNode::Impl::onChainEvent(const ChainEvent& e) {
  if (e.cut()) return;  // nothing new to relay or to tell the miner
  const Block& head = *e.head().block;
  {
    std::unique_lock lk(mu);
    for (const auto& s : e.connected) {
      for (const auto& id : s.block->TxIds) mempool.remove(id);
      seenBlocks.insert(s.block->Hash);
    }
    if (!e.origin.peer.empty()) noteDelivered(e.origin.peer, true);
  }
  if (cfg.OnNewBlock) cfg.OnNewBlock(head);
  // Only blocks above this node's finality checkpoint: a peer about as high on the old
  // branch bans a competing block at or below its own.
  std::vector<const ChainChange::Stored*> out;
  const size_t fresh = e.connected.size() - 1;
  if (e.replaced() && fresh > 0 && fresh < static_cast<size_t>(kSideBranchBlocks) &&
      e.connected.front().block->Height > head.Height - finalityDepth)
    for (size_t k = 0; k < fresh; ++k) out.push_back(&e.connected[k]);
  out.push_back(&e.head());
  for (size_t k = 0; k < out.size(); ++k) {
    std::vector<std::string> above;  // the blocks built on this one
    for (size_t j = k + 1; j < out.size(); ++j) above.push_back(out[j]->block->Hash);
    relayStored(e.origin, *out[k], above);
  }
}

void P2PNode::Impl::relayStored(const Origin& origin, const ChainChange::Stored& s,
                                const std::vector<std::string>& above) {
  const std::string& hash = s.block->Hash;
  std::vector<std::shared_ptr<p2pPeer>> to;
  {
    std::shared_lock lk(mu);
    to = peersExcept(origin.peer);
    // A peer that sent this block, or one built on it, holds it; so do the peers named.
    std::erase_if(to, [&](const std::shared_ptr<p2pPeer>& p) {
      if (blockHolders.holds(hash, p->id)) return true;
      for (const auto& h : above)
        if (blockHolders.holds(h, p->id)) return true;
      return std::find(origin.holders.begin(), origin.holders.end(), p->id) != origin.holders.end();
    });
  }
  if (to.empty()) return;
  auto text = blockFrameText(*s.line);
  if (text.size() > kMaxFrameSize) {
    relayLargeBlock(to, s.block);  // too large for a standard frame: node links only
    return;
  }
  auto w = std::make_shared<const std::string>(frameWire(text));
  for (const auto& p : to) (void)p->sendWire(w, false);
}

void P2PNode::Impl::noteStoreFailure(const Error& e) {
  if (e.code() != ErrorCode::FileIo) return;
  if (!storeFailures.firstTime(e.message())) return;
  if (cfg.OnAlert) cfg.OnAlert("cannot store blocks of a branch: " + e.message());
}

// A block kept above the head waits for the blocks below it. The peer that sent it is asked
// first (by its own session); then the others in turn, those ahead of the gap first.
void P2PNode::Impl::askGap(const GapAsk& g) {
  if (g.attempt == 0 && !g.peer.empty()) return;
  if (rangeSync->running()) return;  // a sync from several peers fetches these heights
  std::vector<std::shared_ptr<p2pPeer>> ahead, rest;
  {
    std::shared_lock lk(mu);
    for (const auto& [id, p] : peers) (p->height > g.to ? ahead : rest).push_back(p);
  }
  auto& pick = ahead.empty() ? rest : ahead;
  if (pick.empty()) return;
  std::sort(pick.begin(), pick.end(), [&](const auto& x, const auto& y) {
    // The sender first, then the others in a fixed order, so that each ask goes on to the next.
    if ((x->id == g.peer) != (y->id == g.peer)) return x->id == g.peer;
    return x->id < y->id;
  });
  const auto& p = pick[static_cast<size_t>(g.attempt) % pick.size()];
  P2PFrame f;
  f.Type = "get_blocks";
  f.FromHeight = g.from;
  f.Limit = std::clamp<int64_t>(g.to - g.from + 2, 1, kPageSize);  // the gap and the kept block
  (void)p->send(f);
}

void P2PNode::Impl::forgetBlock(const std::string& hash) {
  std::unique_lock lk(mu);
  seenBlocks.erase(hash);
}

}  // namespace kiv
