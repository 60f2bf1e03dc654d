#include "bridge/bridge.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>

#include "core/json_write.hpp"
#include "core/record.hpp"
#include "core/version.hpp"
#include "ledger/ledger.hpp"
#include "bridge/answers.hpp"
#include "bridge/history.hpp"
#include "bridge/lookups.hpp"
#include "bridge/metrics.hpp"
#include "bridge/page.hpp"
#include "bridge/query.hpp"
#include "net/http_server.hpp"
#include "p2p/p2p.hpp"

namespace kiv {

namespace {

using bridge::encodeArray;
using bridge::internalError;
using bridge::jsonAnswer;
using bridge::kJSON;
using bridge::refusal;

constexpr size_t kTxBodyLimit = 16384;
constexpr size_t kBlockBodyLimit = 2097152;
constexpr int64_t kMempoolPage = 200;
constexpr int64_t kMaxBlocksPage = 200, kDefaultBlocksPage = 100;
constexpr int64_t kBlocksStep = 16;
// The blocks of one "/blocks" answer stop short of this many bytes.
constexpr size_t kBlocksAnswerCap = 1 << 20;
constexpr const char* kRetryAfterSeconds = "2";  // the live page asks again every two seconds

http::Response postRequired() { return http::Response{405, http::kDefaultContentType, "POST required\n"}; }

http::Response handleStatus(P2PNode& node) {
  json::SortedObject o = StatusSnapshot(node);
  http::Response r;
  r.contentType = kJSON;
  if (!o.encode(r.body)) return internalError();
  r.body.push_back('\n');
  return r;
}

http::Response handleBlocks(P2PNode& node, const http::Request& req) {
  int64_t from = std::max<int64_t>(0, parseDecimalInt(queryGet(req.query, "from")).value_or(0));
  int64_t limit = parseDecimalInt(queryGet(req.query, "limit")).value_or(0);
  if (limit < 1 || limit > kMaxBlocksPage) limit = kDefaultBlocksPage;
  // The lines the chain store holds, a few at a time, ended before the block that would
  // take the answer past its cap (the first block always goes): the limit is a ceiling, and
  // a page of large blocks costs at most the cap and one block in memory.
  std::string arr;
  int64_t count = 0;
  while (count < limit) {
    const int64_t want = std::min(limit - count, kBlocksStep);
    auto step = node.chain().getBlockLines(from + count, want, kBlocksAnswerCap - std::min(arr.size(), kBlocksAnswerCap));
    if (step.empty()) break;
    bool full = false;
    for (const auto& l : step) {
      const std::string& e = *l.text;
      if (count > 0 && arr.size() + e.size() + 2 > kBlocksAnswerCap) {
        full = true;
        break;
      }
      arr.push_back(count ? ',' : '[');
      arr += e;
      ++count;
    }
    if (full || static_cast<int64_t>(step.size()) < want) break;
  }
  int64_t height = node.chain().height();
  json::SortedObject o;
  o.set("ok", true).set("height", height);
  if (count == 0) {
    o.setRaw("blocks", "null");
  } else {
    arr.push_back(']');
    o.setRaw("blocks", std::move(arr));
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

http::Response handleTx(P2PNode& node, const http::Request& req) {
  if (req.method != "POST") return postRequired();
  auto tx = json::decodeFirst<P2PTx>(req.body);
  if (!tx) return refusal(tx.error().message());
  if (auto err = node.AddAndGossipTx("", tx.value()); !err.ok()) return refusal(err.error().message());
  json::SortedObject o;
  o.set("ok", true).set("txId", ComputeID(tx.value()));
  return jsonAnswer(200, o, kJSON);
}

http::Response handleBlock(P2PNode& node, const http::Request& req) {
  if (req.method != "POST") return postRequired();
  auto dec = json::decodeFirst<Block>(req.body);
  if (!dec) return refusal(dec.error().message());
  Block& b = dec.value();
  const int64_t height = b.Height;
  const std::string hash = b.Hash;
  const std::vector<std::string> carried = b.TxIds;
  // Stored, it is relayed, its transfers leave the mempool and the miner moves on to it.
  if (auto err = node.chainState().submit(std::move(b), Origin(BlockSource::Bridge)); !err.ok())
    return refusal(err.error().message());
  // A block the chain held already changes nothing, but its transfers are not pending either.
  node.RemoveMinedTxs(carried);
  json::SortedObject o;
  o.set("ok", true).set("height", height).set("hash", hash);
  return jsonAnswer(200, o, kJSON);
}

// What the routes answer through: the node once it serves them, the chain load's progress
// before (the API may listen while the chain is still being loaded).
class BridgeTarget {
 public:
  BridgeTarget(const LoadProgress* progress, ProcessFigures figures)
      : progress_(progress), figures_(std::move(figures)) {}

  // Once: from now on every route answers from node, and its figures are kept as history.
  void attach(P2PNode& node, const HistoryOptions& h) {
    metrics_ = std::make_unique<MetricsRoute>(node, figures_);
    history_ = std::make_unique<bridge::FigureHistory>(std::max<size_t>(1, h.samples));
    everySeconds_ = std::chrono::duration<double>(h.every).count();
    node_.store(&node, std::memory_order_release);  // publishes metrics_ with it
  }
  P2PNode* node() const { return node_.load(std::memory_order_acquire); }
  MetricsRoute& metrics() const { return *metrics_; }
  http::Response history() const {
    http::Response r;
    r.contentType = kJSON;
    r.body = history_->json(everySeconds_);
    return r;
  }
  // One sample of the node's figures now (a bridge thread; after attach).
  void sample() const {
    P2PNode& n = *node();
    bridge::FigureSample s;
    s.unixMillis =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    s.height = n.chain().height();
    s.peers = n.PeerCount();
    s.mempool = n.MempoolCount();
    if (figures_)
      for (const auto& m : figures_())
        if (m.name == "kiv_miner_hashrate_hashes_per_second") s.hashrate = m.value;
    history_->add(s);
  }

  // A route that needs the node, while the chain is loaded: come back shortly.
  http::Response busy() const {
    std::string what = "loading chain";
    if (progress_) {
      const int64_t total = progress_->total.load(), checked = progress_->checked.load();
      what += ": " + std::to_string(checked);
      if (total >= 0) what += " of " + std::to_string(total);
      what += " blocks checked";
    }
    json::SortedObject o;
    o.set("ok", false).set("error", what);
    http::Response r = jsonAnswer(503, o, kJSON);
    r.headers.emplace_back("Retry-After", kRetryAfterSeconds);
    return r;
  }
  http::Response startupMetrics() const {
    return startupMetricsAnswer(figures_ ? figures_() : std::vector<MetricSample>{});
  }

 private:
  const LoadProgress* progress_;
  ProcessFigures figures_;
  std::atomic<P2PNode*> node_{nullptr};
  std::unique_ptr<MetricsRoute> metrics_;
  std::unique_ptr<bridge::FigureHistory> history_;
  double everySeconds_ = 0;
};

std::map<std::string, http::Route> bridgeRoutes(const std::shared_ptr<BridgeTarget>& target) {
  std::map<std::string, http::Route> routes;
  using Handler = std::function<http::Response(P2PNode&, const http::Request&)>;
  auto route = [&target](size_t limit, bool blocking, Handler h) {
    http::Route r;
    r.bodyMethod = "POST";
    r.bodyLimit = limit;
    r.blocking = blocking;
    r.handler = [target, h = std::move(h)](const http::Request& req) {
      P2PNode* node = target->node();
      return node ? h(*node, req) : target->busy();
    };
    return r;
  };
  routes["/status"] = route(0, false, [](P2PNode& n, const http::Request&) { return handleStatus(n); });
  // Pages of up to 200 blocks or transfers, verification, chain appends and relays may take
  // a while: they run on the worker pool so that "/status" stays fast on the I/O threads.
  routes["/blocks"] = route(0, true, [](P2PNode& n, const http::Request& r) { return handleBlocks(n, r); });
  routes["/mempool"] = route(0, true, [](P2PNode& n, const http::Request&) { return handleMempool(n); });
  routes["/tx"] = route(kTxBodyLimit, true, [](P2PNode& n, const http::Request& r) { return handleTx(n, r); });
  routes["/block"] = route(kBlockBodyLimit, true, [](P2PNode& n, const http::Request& r) { return handleBlock(n, r); });
  // Lookups read the chain file: on the worker pool too.
  routes["/tx/*"] = route(0, true, [](P2PNode& n, const http::Request& r) { return bridge::lookupTx(n, r); });
  routes["/block/*"] = route(0, true, [](P2PNode& n, const http::Request& r) { return bridge::lookupBlock(n, r); });
  // The figures for monitoring, and the live page that shows them; both also while the
  // chain is loaded, when the figures are the load's.
  http::Route metrics = route(0, true, {});
  metrics.handler = [target](const http::Request&) {
    return target->node() ? target->metrics().answer() : target->startupMetrics();
  };
  routes["/metrics"] = std::move(metrics);
  routes["/history"] = route(0, true, [target](P2PNode&, const http::Request&) { return target->history(); });
  http::Route page = route(0, false, {});
  page.handler = [](const http::Request&) { return bridgePage(); };
  routes["/"] = std::move(page);
  return routes;
}

}  // namespace

// A listening server whose routes answer through target, or why it could not listen.
class OpenedBridgeAPI {
 public:
  std::shared_ptr<BridgeTarget> target;
  std::unique_ptr<http::Server> server;  // null when the listen failed
  std::optional<Error> error;
};

namespace {

std::shared_ptr<OpenedBridgeAPI> listenBridge(const std::string& addr, std::shared_ptr<BridgeTarget> target,
                                              NodeWork* work) {
  auto opened = std::make_shared<OpenedBridgeAPI>();
  opened->target = target;
  try {
    http::Options opts;
    opts.work = work;
    auto server = http::Server::listen(addr, bridgeRoutes(target), opts);
    if (server) opened->server = std::move(server.value());
    else opened->error = server.error();
  } catch (const std::exception& e) {
    opened->error = Error("listen tcp " + addr + ": " + e.what());
  }
  return opened;
}

class IdleBridge final : public BridgeAPI {
 public:
  explicit IdleBridge(std::optional<Error> why = std::nullopt) : why_(std::move(why)) {}
  std::optional<Error> startError() const override { return why_; }

 private:
  std::optional<Error> why_;
};

class ServingBridge final : public BridgeAPI {
 public:
  ServingBridge(std::unique_ptr<http::Server> server, std::shared_ptr<BridgeTarget> target, const Context& ctx,
                std::chrono::milliseconds every)
      : server_(std::move(server)), sampler_(std::make_unique<bridge::Sampler>(every, [target] { target->sample(); })) {
    http::Server* s = server_.get();
    watch_ = ctx.onDone([s] { s->shutdown(); });
  }
  ~ServingBridge() override {
    watch_.reset();
    sampler_.reset();
    server_.reset();
  }
  std::string localAddr() const override { return server_->localAddr(); }
  bool exposed() const override { return !server_->loopbackOnly(); }

 private:
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<bridge::Sampler> sampler_;
  Context::Callback watch_;
};

}  // namespace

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

std::unique_ptr<BridgeAPI> startBridgeAPI(P2PNode& node, const std::string& addr, const Context& ctx,
                                          ProcessFigures figures, HistoryOptions history) {
  if (ctx.done()) return std::make_unique<IdleBridge>();
  auto target = std::make_shared<BridgeTarget>(nullptr, std::move(figures));
  target->attach(node, history);
  return adoptBridgeAPI(listenBridge(addr, std::move(target), node.config().Work), node, ctx, history);
}

std::unique_ptr<BridgeAPI> adoptBridgeAPI(std::shared_ptr<OpenedBridgeAPI> opened, P2PNode& node,
                                          const Context& ctx, HistoryOptions history) {
  if (!opened || ctx.done()) return std::make_unique<IdleBridge>();  // an open server shuts down with opened
  if (!opened->server) return std::make_unique<IdleBridge>(opened->error);  // no API; the node runs on
  if (!opened->target->node()) opened->target->attach(node, history);
  try {
    return std::make_unique<ServingBridge>(std::move(opened->server), opened->target, ctx, history.every);
  } catch (const std::exception& e) {
    return std::make_unique<IdleBridge>(Error("bridge API: " + std::string(e.what())));
  }
}

std::shared_ptr<OpenedBridgeAPI> openBridgeAPI(const std::string& addr, const LoadProgress& progress,
                                               ProcessFigures figures, NodeWork* work) {
  return listenBridge(addr, std::make_shared<BridgeTarget>(&progress, std::move(figures)), work);
}

}  // namespace kiv
