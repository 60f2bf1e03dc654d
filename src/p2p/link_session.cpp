/*
 * Receives and serves blocks too large for a standard frame on a node link. An arriving head is
 * checked for proven work, then matched against the mempool by the shared block assembly; what is
 * lacking is asked for from the same peer, and its answers fill the block until it is whole. A
 * completed block leaves through the done pointer. The opposite role, answering a peer's request,
 * sends the transfers frame by frame within the upload budget. Ending the session gives up the
 * peer's unfinished blocks.
 */
#include "p2p/link_session.hpp"

namespace kiv {

namespace {

// Exactly 64 lowercase hex digits; an uppercase digit fails, because hashes are compared as text.
bool isHashText(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

awaitable<bool> LinkSession::onBlockHead(LinkFrame& f, std::optional<Block>* done) {
  if (!f.Block) co_return true;
  Block head = std::move(*f.Block);
  // A header that does not prove its work, or that carries transfers or more ids than a
  // block may hold, is not worth a request.
  if (!head.P2PTxs.empty() || head.TxIds.size() > static_cast<size_t>(kMaxBlockTxs) || !blockProvesItself(head) ||
      claimsUnprovenWork(head)) {
    node_.counts.rejectedBlks.fetch_add(1);
    co_return true;
  }
  {
    // The sender is noted as a holder even when the block was seen before, so that broadcastBlock
    // does not send it back.
    std::unique_lock lk(node_.mu);
    node_.blockHolders.add(head.Hash, peer_->id);
    if (node_.seenBlocks.contains(head.Hash)) co_return true;
  }
  // Copied now because the head is moved into the assembly below, while the request still needs
  // its hash.
  const std::string hash = head.Hash;
  P2PNode::Impl* node = &node_;
  Block* h = &head;
  const std::string* from = &peer_->id;
  BlockAssembly::Started st = co_await node_.offload([node, h, from] {
    if (node->chain.heightOf(h->Hash)) return BlockAssembly::Started{BlockAssembly::Outcome::Busy, {}, {}};
    // Returns a copy: the mempool's pointer may dangle once the lock is released.
    auto held = [node](const std::string& id) -> std::optional<P2PTx> {
      std::shared_lock lk(node->mu);
      const P2PTx* tx = node->mempool.find(id);
      if (!tx) return std::nullopt;
      return *tx;
    };
    return node->assembly.start(std::move(*h), *from, SteadyClock::now(), node->timings.largeBlockWait, held);
  });
  switch (st.outcome) {
    case BlockAssembly::Outcome::Complete:
      *done = std::move(st.block);
      break;
    case BlockAssembly::Outcome::Asked: {
      LinkFrame ask;
      ask.Type = std::string(kGetBlockTxsFrame);
      ask.Hash = hash;
      ask.Ids = std::move(st.missing);
      if (auto text = json::encode(ask); text && text->size() <= kMaxFrameSize)
        (void)peer_->sendWire(std::make_shared<const std::string>(frameWire(*text)));
      break;
    }
    case BlockAssembly::Outcome::Refused:
      node_.counts.rejectedBlks.fetch_add(1);
      break;
    case BlockAssembly::Outcome::Busy:
    case BlockAssembly::Outcome::Full:
      break;  // another peer's copy is on its way, or the block comes later by a sync
  }
  co_return true;
}

awaitable<bool> LinkSession::onBlockTxs(LinkFrame& f, std::optional<Block>* done) {
  P2PNode::Impl* node = &node_;
  LinkFrame* fr = &f;
  const std::string* from = &peer_->id;
  BlockAssembly::Filled got = co_await node_.offload([node, fr, from] {
    return node->assembly.fill(*from, fr->Hash, std::move(fr->Txs), SteadyClock::now());
  });
  if (got.block) *done = std::move(got.block);
  co_return true;
}

awaitable<bool> LinkSession::onGetBlockTxs(const LinkFrame& f, const Upload& upload) {
  if (!isHashText(f.Hash) || f.Ids.empty() || f.Ids.size() > static_cast<size_t>(kMaxBlockTxs)) co_return true;
  P2PNode::Impl* node = &node_;
  const LinkFrame* fr = &f;
  std::vector<std::string> texts =
      co_await node_.offload([node, fr] { return node->answerBlockTxs(fr->Hash, fr->Ids); });
  for (auto& t : texts) {
    co_await upload(t.size());
    // Waiting for the budget can outlast the connection; false then ends the reading.
    if (peer_->isClosed()) co_return false;
    (void)peer_->sendWire(std::make_shared<const std::string>(frameWire(t)));
  }
  co_return true;
}

void LinkSession::end() { node_.assembly.dropPeer(peer_->id); }

}  // namespace kiv
