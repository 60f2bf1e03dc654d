// The session of one connection: from the TLS handshake to the end of the connection.
#pragma once

#include <memory>
#include <string>

#include "p2p/p2p.hpp"
#include "p2p/transport.hpp"

namespace kiv {

struct SessionStart {
  bool inbound = false;
  std::string remoteAddr{};    // the remote end, "host:port"
  std::string dialled{};       // the address dialled (outbound)
  bool holdsDialSlot = false;  // a dial of the dial pass, until its hello phase ends
};

// Runs the session on the connection's strand. An inbound connection holds one of the
// node's handshake slots, given back when its hello phase ends.
void startSession(P2PNode::Impl& node, std::shared_ptr<PeerTransport> conn, SessionStart start);

}  // namespace kiv
