// The local bridge API (HTTP). Started by P2PNode::Start when BridgeAPIAddr is set.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json_object.hpp"

namespace kiv {

class P2PNode;
class OpenedBridgeAPI;

class BridgeAPI {
 public:
  virtual ~BridgeAPI() = default;  // shuts the server down (if still up) and joins its threads
  // The address the API listens on as "host:port"; empty when the listen failed.
  virtual std::string localAddr() const { return {}; }
  // Serving on an address other hosts may reach (not loopback).
  virtual bool exposed() const { return false; }
  // Why the API does not serve (the listen failed); nullopt while it serves.
  virtual std::optional<Error> startError() const { return std::nullopt; }
};

// Listens on addr and serves until nodeCtx ends, then shuts down gracefully (at most 2 s
// for requests in progress). A failed listen ends only the API: the result is then an
// object that serves nothing and tells why (startError); the node runs on. Never throws.
// The node must outlive the result.
std::unique_ptr<BridgeAPI> startBridgeAPI(P2PNode& node, const std::string& addr, const Context& nodeCtx);

// Serves through a bridge API opened before the node (openBridgeAPI) from now on; its
// failed listen, if any, becomes the result's startError. Never throws.
std::unique_ptr<BridgeAPI> adoptBridgeAPI(std::shared_ptr<OpenedBridgeAPI> opened, P2PNode& node,
                                          const Context& nodeCtx);

// The status snapshot of the "/status" route: its 21 keys, built afresh on every call.
json::SortedObject StatusSnapshot(const P2PNode& node);

}  // namespace kiv
