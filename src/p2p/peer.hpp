// One connected peer as the node's tables hold it: who it is, where it is, what it last
// said of its chain, and the connection frames are sent on.
#pragma once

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

 private:
  std::shared_ptr<PeerTransport> conn_;
};

}  // namespace kiv
