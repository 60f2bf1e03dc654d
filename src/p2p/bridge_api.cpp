#include "p2p/bridge_api.hpp"

namespace kiv {

namespace {
class IdleBridge final : public BridgeAPI {};
}  // namespace

std::unique_ptr<BridgeAPI> startBridgeAPI(P2PNode& node, const std::string& addr, const Context& nodeCtx) {
  return std::make_unique<IdleBridge>();
}

}  // namespace kiv
