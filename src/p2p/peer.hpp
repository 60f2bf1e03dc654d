// One connected peer as the node's tables hold it: who it is, where it is, what it last
// said of its chain, and the connection frames are sent on.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "p2p/transport.hpp"

namespace kiv {

struct p2pPeer {
  explicit p2pPeer(std::shared_ptr<PeerTransport> conn) : conn_(std::move(conn)) {}

  // Fixed before the peer is registered.
  std::string id;
  std::string remoteAddr;
  std::string remoteIP;
  std::string listenAddr;
  std::string tlsCurve;
  bool inbound = false;
  WallTime connected;

  std::string dialAddr;  // the book's address this node dialled; empty when inbound
  // The handshake agreed on the node-link protocol: the peer is a node of this kind. Only
  // such a peer is sent the frames that only such nodes know, and frames of up to
  // kMaxLinkFrameSize (its connection's frameLimit). Any other peer sees the standard
  // protocol alone.
  bool nodeLink = false;

  // Under the node lock: when the peer registered, and when it last delivered a valid
  // block (or branch) and a valid transfer; the epoch for never. The slot rules read them.
  std::chrono::steady_clock::time_point registeredAt{};
  std::chrono::steady_clock::time_point lastBlockAt{};
  std::chrono::steady_clock::time_point lastTxAt{};
  std::chrono::steady_clock::duration minPing{};  // least heartbeat round trip; zero until one
  int pexResps = 0;  // the session's strand only: "pex_resp" frames taken from it

  // Changed only under the node lock held for writing once registered.
  int64_t height = 0;
  std::string headHash;
  double cumWork = 0;

  // Any thread.
  Status send(const P2PFrame& f) { return conn_->send(f); }
  Status sendWire(const Wire& w, bool droppable = false) { return conn_->sendWire(w, droppable); }
  void close() { conn_->close(); }
  bool isClosed() const { return conn_->closed(); }
  int64_t droppedTxFrames() const { return conn_->droppedTxFrames(); }
  uint32_t frameLimit() const { return conn_->frameLimit(); }

 private:
  std::shared_ptr<PeerTransport> conn_;
};

}  // namespace kiv
