// The frames only node links carry, as one session handles them (on its strand): the
// header of a block too large for a standard frame, the transfers of such a block, and a
// peer's request for them. A handler answers true to go on reading; a block it completed
// is handed back, to be taken as the block of a "block" frame is.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "p2p/link_frames.hpp"
#include "p2p/node_impl.hpp"

namespace kiv {

class LinkSession {
 public:
  LinkSession(P2PNode::Impl& node, std::shared_ptr<p2pPeer> peer) : node_(node), peer_(std::move(peer)) {}

  // Waits until an answer of n bytes may go out (the session's upload budget).
  using Upload = std::function<awaitable<void>(size_t)>;

  awaitable<bool> onBlockHead(LinkFrame& f, std::optional<Block>* done);
  awaitable<bool> onBlockTxs(LinkFrame& f, std::optional<Block>* done);
  awaitable<bool> onGetBlockTxs(const LinkFrame& f, const Upload& upload);
  // The session ended: the blocks it was putting together lose their places.
  void end();

 private:
  P2PNode::Impl& node_;
  const std::shared_ptr<p2pPeer> peer_;
};

}  // namespace kiv
