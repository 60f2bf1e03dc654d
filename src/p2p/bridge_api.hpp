// The local bridge API (HTTP). Started by P2PNode::Start when BridgeAPIAddr is set.
#pragma once

#include <memory>
#include <string>

#include "core/context.hpp"

namespace kiv {

class P2PNode;

class BridgeAPI {
 public:
  virtual ~BridgeAPI() = default;
};

// Listens on addr and serves until nodeCtx ends, then shuts down gracefully (at most 2 s
// for requests in progress). A failed listen ends only the API, silently: the result is
// then an object that serves nothing. Never throws.
std::unique_ptr<BridgeAPI> startBridgeAPI(P2PNode& node, const std::string& addr, const Context& nodeCtx);

}  // namespace kiv
