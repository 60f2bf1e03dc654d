// The local bridge API (HTTP) above a node: its status, blocks, mempool and figures, the
// transfers and blocks of local users, and the live page. It reaches the node only through
// the node's public face. What the rest of the system may use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json_object.hpp"
#include "core/node_work.hpp"
#include "ledger/ledger.hpp"

namespace kiv {

class P2PNode;

// One figure that the process running the node adds to "/metrics": a metric name, its help
// text (plain, one line), counter or gauge, and its value now.
struct MetricSample {
  std::string name;
  std::string help;
  bool counter = false;
  double value = 0;
};

// The figures of the process (miner, start-up), asked for on each "/metrics" request from a
// bridge thread.
using ProcessFigures = std::function<std::vector<MetricSample>()>;

// How the API keeps the node's figures over time for "/history" (the live page's charts):
// a sample every `every`, the last `samples` of them.
struct HistoryOptions {
  std::chrono::milliseconds every{10000};
  size_t samples = 8640;  // 24 hours
};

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

// The bridge API opened before its node exists, so that a long chain load can be watched
// while it runs (openBridgeAPI). Opaque: handed on to adoptBridgeAPI.
class OpenedBridgeAPI;

// Listens on addr and serves node until ctx ends (its requests note the node's busy signal), then shuts down gracefully (at most 2 s
// for requests in progress). A failed listen ends only the API: the result is then an
// object that serves nothing and tells why (startError); the node runs on. Never throws.
// The node must outlive the result.
std::unique_ptr<BridgeAPI> startBridgeAPI(P2PNode& node, const std::string& addr, const Context& ctx,
                                          ProcessFigures figures = {}, HistoryOptions history = {});

// Listens on addr for the bridge API before the node exists, while the chain is loaded:
// "/metrics" shows the figures given (the load's progress) and the process's resident
// size, "/" the live page, and every other route answers 503 with a Retry-After and
// {"ok": false, "error": "loading chain: N of M blocks checked"} until adoptBridgeAPI hands
// it a node. A failed listen is kept and told as the adopted API's start error. Dropping
// the result before a node takes it shuts the API down. progress must outlive it; so must
// work, the busy signal its requests note (none: they note nothing).
std::shared_ptr<OpenedBridgeAPI> openBridgeAPI(const std::string& addr, const LoadProgress& progress,
                                               ProcessFigures figures, NodeWork* work = nullptr);

// Serves node through a bridge API opened before it (openBridgeAPI) from now on, until ctx
// ends; its failed listen, if any, becomes the result's startError. Never throws.
std::unique_ptr<BridgeAPI> adoptBridgeAPI(std::shared_ptr<OpenedBridgeAPI> opened, P2PNode& node,
                                          const Context& ctx, HistoryOptions history = {});

// The status snapshot of the "/status" route: its 21 keys, built afresh on every call.
json::SortedObject StatusSnapshot(const P2PNode& node);

}  // namespace kiv
