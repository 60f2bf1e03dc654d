/*
 * Serves a node's state over HTTP and takes transfers and blocks by POST. startBridgeAPI builds
 * the route table, whose handlers hold a reference to the node, and gives it to the server; the
 * result is a ServingBridge that owns that server, or an IdleBridge when nothing is served.
 * Handlers turn a request into calls on the node or its chain store and wrap the outcome as JSON:
 * a refused submission becomes a 400 with its reason, a failed encoding of records a 500.
 */
#include "p2p/bridge_api.hpp"

#include <limits>
#include <optional>
#include <string_view>

#include "core/json_write.hpp"
#include "core/record.hpp"
#include "ledger/ledger.hpp"
#include "p2p/bridge_metrics.hpp"
#include "p2p/bridge_page.hpp"
#include "p2p/bridge_query.hpp"
#include "net/http_server.hpp"
#include "p2p/p2p.hpp"

namespace kiv {

namespace {

// Body limits in bytes: 16 KiB for a transfer, 2 MiB for a block.
constexpr size_t kTxBodyLimit = 16384;
constexpr size_t kBlockBodyLimit = 2097152;
constexpr int64_t kMempoolPage = 200;
constexpr const char* kJSON = "application/json";

// A null contentType leaves the response's own default in place. Each body ends with a newline.
http::Response jsonAnswer(int status, const json::SortedObject& obj, const char* contentType) {
  http::Response r;
  r.status = status;
  if (contentType) r.contentType = contentType;
  obj.encode(r.body);
  r.body.push_back('\n');
  return r;
}

// The 400 answers carry no Content-Type of their own: the server's default applies.
http::Response refusal(const std::string& message) {
  json::SortedObject o;
  o.set("ok", false).set("error", message);
  return jsonAnswer(400, o, nullptr);
}

http::Response postRequired() { return http::Response{405, http::kDefaultContentType, "POST required\n"}; }

http::Response internalError() { return http::Response{500, http::kDefaultContentType, "internal error\n"}; }

// A JSON array of records in their own field order; [] when empty.
template <class T>
std::optional<std::string> encodeArray(const std::vector<T>& items) {
  // One record that fails to encode fails the whole array, so a caller does not send a shortened
  // list as if it were complete.
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    auto e = json::encode(items[i]);
    if (!e) return std::nullopt;
    if (i) out.push_back(',');
    out += e.value();
  }
  out.push_back(']');
  return out;
}

// Encodes here rather than through jsonAnswer, so that a failed encoding gives a 500 instead of a
// 200 with a partial body.
http::Response handleStatus(P2PNode& node) {
  json::SortedObject o = StatusSnapshot(node);
  http::Response r;
  r.contentType = kJSON;
  if (!o.encode(r.body)) return internalError();
  r.body.push_back('\n');
  return r;
}

http::Response handleBlocks(P2PNode& node, const http::Request& req) {
  // A missing or unreadable number counts as 0, so from starts at the genesis end and a limit of
  // 0, "abc" or -5 becomes 100.
  int64_t from = parseDecimalInt(queryGet(req.query, "from")).value_or(0);
  int64_t limit = parseDecimalInt(queryGet(req.query, "limit")).value_or(0);
  if (limit <= 0) limit = 100;
  std::vector<Block> page = node.chain().getBlocks(from, limit);
  // Read after the page, so it may already count a block that was appended in between.
  int64_t height = node.chain().height();
  json::SortedObject o;
  o.set("ok", true).set("height", height);
  // An empty page is sent as null, not as the [] that encodeArray would give; "/mempool" does send
  // []. Clients see the difference.
  if (page.empty()) {
    o.setRaw("blocks", "null");
  } else {
    auto arr = encodeArray(page);
    if (!arr) return internalError();
    o.setRaw("blocks", std::move(*arr));
  }
  return jsonAnswer(200, o, kJSON);
}

http::Response handleMempool(P2PNode& node) {
  auto arr = encodeArray(node.SnapshotMempool(kMempoolPage));
  if (!arr) return internalError();
  json::SortedObject o;
  o.set("ok", true).setRaw("txs", std::move(*arr));
  return jsonAnswer(200, o, kJSON);
}

// The empty first argument stands where a peer's id would go: the transfer came from no peer. The
// answer carries the id computed from the transfer, not whatever TxID the request held.
http::Response handleTx(P2PNode& node, const http::Request& req) {
  if (req.method != "POST") return postRequired();
  auto tx = json::decodeFirst<P2PTx>(req.body);
  if (!tx) return refusal(tx.error().message());
  if (auto err = node.AddAndGossipTx("", tx.value()); !err.ok()) return refusal(err.error().message());
  json::SortedObject o;
  o.set("ok", true).set("txId", ComputeID(tx.value()));
  return jsonAnswer(200, o, kJSON);
}

// The order matters: the chain store must accept the block before its transfers leave the mempool
// and before it is relayed. A refusal therefore returns with the mempool untouched and nothing
// sent to peers.
http::Response handleBlock(P2PNode& node, const http::Request& req) {
  if (req.method != "POST") return postRequired();
  auto dec = json::decodeFirst<Block>(req.body);
  if (!dec) return refusal(dec.error().message());
  Block& b = dec.value();
  if (auto err = node.chain().appendVerified(b); !err.ok()) return refusal(err.error().message());
  // The store checked (and named) the carried transfers in its own copy; relay them named too.
  for (auto& tx : b.P2PTxs)
    if (tx.TxID.empty()) tx.TxID = ComputeID(tx);
  node.RemoveMinedTxs(b.TxIds);
  // Filled before the broadcast, which moves b away along with its height and hash.
  json::SortedObject o;
  o.set("ok", true).set("height", b.Height).set("hash", b.Hash);
  node.BroadcastBlock("", std::move(b));
  return jsonAnswer(200, o, kJSON);
}

// The handlers keep a reference to the node, so it must outlive the server that holds these
// routes.
std::map<std::string, http::Route> bridgeRoutes(P2PNode& node) {
  std::map<std::string, http::Route> routes;
  // limit is the largest body in bytes, 0 for the routes that read none; blocking sends the
  // handler to the worker pool.
  auto route = [](size_t limit, bool blocking, std::function<http::Response(const http::Request&)> h) {
    http::Route r;
    r.bodyMethod = "POST";
    r.bodyLimit = limit;
    r.blocking = blocking;
    r.handler = std::move(h);
    return r;
  };
  routes["/status"] = route(0, false, [&node](const http::Request&) { return handleStatus(node); });
  // Pages of up to 200 blocks or transfers, verification, chain appends and relays may take
  // a while: they run on the worker pool so that "/status" stays fast on the I/O threads.
  routes["/blocks"] = route(0, true, [&node](const http::Request& r) { return handleBlocks(node, r); });
  routes["/mempool"] = route(0, true, [&node](const http::Request&) { return handleMempool(node); });
  routes["/tx"] = route(kTxBodyLimit, true, [&node](const http::Request& r) { return handleTx(node, r); });
  routes["/block"] = route(kBlockBodyLimit, true, [&node](const http::Request& r) { return handleBlock(node, r); });
  // The figures for monitoring, and the live page that shows them.
  auto metrics = std::make_shared<MetricsRoute>(node);
  // The shared pointer in the handler keeps the one MetricsRoute alive as long as the route, and
  // successive requests use the same object.
  routes["/metrics"] = route(0, true, [metrics](const http::Request&) { return metrics->answer(); });
  routes["/"] = route(0, false, [](const http::Request&) { return bridgePage(); });
  return routes;
}

// Stands in when nothing is served, with the base class's empty address and exposed() false. why_
// is empty when the node's context had already ended, and holds the error when the listen failed.
class IdleBridge final : public BridgeAPI {
 public:
  explicit IdleBridge(std::optional<Error> why = std::nullopt) : why_(std::move(why)) {}
  std::optional<Error> startError() const override { return why_; }

 private:
  std::optional<Error> why_;
};

class ServingBridge final : public BridgeAPI {
 public:
  ServingBridge(std::unique_ptr<http::Server> server, const Context& ctx) : server_(std::move(server)) {
    http::Server* s = server_.get();
    // The callback holds a bare pointer to the server, so it must be gone before the server is.
    watch_ = ctx.onDone([s] { s->shutdown(); });
  }
  // Unregisters the callback first, so that the context ending later cannot reach a destroyed
  // server.
  ~ServingBridge() override {
    watch_.reset();
    server_.reset();
  }
  std::string localAddr() const override { return server_->localAddr(); }
  bool exposed() const override { return !server_->loopbackOnly(); }

 private:
  std::unique_ptr<http::Server> server_;
  Context::Callback watch_;
};

}  // namespace

// Peers, bans and the mempool count come from one snapshot, so peerCount matches the peers list.
// The chain values are read by separate calls, and a block arriving between them can leave height
// and headHash from different heads. A list that fails to encode shows as [] while its count keeps
// the real size.
json::SortedObject StatusSnapshot(const P2PNode& node) {
  // The node lock is held only inside snapshotTables; the chain store is read after it.
  P2PNode::SnapshotTables t = node.snapshotTables();
  ChainStore& chain = node.chain();
  json::SortedObject o;
  o.set("ok", true)
      .set("peerId", node.peerID())
      .set("version", kSoftwareVersion)
      .set("p2pProto", kP2PProto)
      .set("tlsCurve", kKeyExchange)
      .set("pqSigAlg", kSigAlg)
      .set("listenAddr", node.ListenAddrString())
      .set("advertiseAddr", node.AdvertiseAddr())
      .set("height", chain.height())
      .set("headHash", chain.headHash())
      .set("cumWork", chain.totalWork())
      .set("chainVerified", chain.isVerified())
      .set("finalityDepth", node.config().FinalityDepth)
      .set("peerCount", static_cast<int64_t>(t.peers.size()))
      .setRaw("peers", encodeArray(t.peers).value_or("[]"))
      .set("banCount", static_cast<int64_t>(t.bans.size()))
      .setRaw("bans", encodeArray(t.bans).value_or("[]"))
      .set("mempoolCount", t.mempoolCount)
      .set("verifiedTxs", node.verifiedTxs())
      .set("rejectedTxs", node.rejectedTxs())
      .set("rejectedBlocks", node.rejectedBlks());
  return o;
}

std::unique_ptr<BridgeAPI> startBridgeAPI(P2PNode& node, const std::string& addr, const Context& nodeCtx) {
  try {
    // A context that has already ended is no failure, so this result carries no error.
    if (nodeCtx.done()) return std::make_unique<IdleBridge>();
    auto server = http::Server::listen(addr, bridgeRoutes(node));
    if (!server) return std::make_unique<IdleBridge>(server.error());  // no API; the node runs on
    return std::make_unique<ServingBridge>(std::move(server.value()), nodeCtx);
  } catch (const std::exception& e) {
    // An exception during setup is reported through startError like a failed listen, so the node
    // keeps running without the API.
    return std::make_unique<IdleBridge>(Error("listen tcp " + addr + ": " + e.what()));
  }
}

}  // namespace kiv
