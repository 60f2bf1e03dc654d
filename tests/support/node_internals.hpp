// The tests' way into a node's internals (timings, tables, handshake slots), which P2PNode
// keeps private to everything else.
#pragma once

#include "p2p/node_impl.hpp"
#include "p2p/p2p.hpp"

namespace kiv::test {

class NodeInternals {
 public:
  static P2PNode::Impl& of(P2PNode& n) { return n.impl(); }
};

}  // namespace kiv::test
