// The bridge API opened before its node, while the chain is loaded: what each route answers
// then, and how a node takes the same listener over once it starts.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/json_write.hpp"
#include "ledger/ledger.hpp"
#include "bridge/bridge.hpp"
#include "p2p/p2p.hpp"
#include "support/raw_client.hpp"
#include "support/signing.hpp"
#include "support/tempdir.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

std::string addrOf(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

RawResponse request(unsigned short port, const std::string& method, const std::string& target,
                    const std::string& body = "") {
  auto r = rawRequest(port, method, target, body);
  if (!r) throw std::runtime_error("no answer to " + method + " " + target);
  return *r;
}

std::string busyBody(const std::string& progress) {
  json::SortedObject o;
  o.set("ok", false).set("error", "loading chain" + progress);
  return o.encode() + "\n";
}

// A loaded chain and a started node on it that serves through the API opened before it.
struct LaterNode {
  TempDir dir;
  std::unique_ptr<ChainStore> chain;
  std::unique_ptr<P2PNode> node;
  std::unique_ptr<BridgeAPI> api;
  Context ctx = Context().withCancel();

  explicit LaterNode(std::shared_ptr<OpenedBridgeAPI> opened) {
    writeChainFile(dir / "chain.jsonl", makeChain(5));
    auto cs = openChainStore(dir.str(), "", 6, 0.0001);
    if (!cs) throw std::runtime_error(cs.error().message());
    chain = std::move(cs.value());
    P2PConfig cfg;
    cfg.DataDir = dir.str();
    auto n = newP2PNode(*chain, cfg);
    if (!n) throw std::runtime_error(n.error().message());
    node = std::move(n.value());
    if (auto err = node->Start(ctx); !err.ok()) throw std::runtime_error(err.error().message());
    api = adoptBridgeAPI(std::move(opened), *node, ctx);
  }
  ~LaterNode() {
    ctx.cancel();
    api.reset();
    node->Stop();
  }
};

TEST(BridgeDuringLoad, ShowsTheLoadRefusesTheRestThenServesThroughTheNode) {
  LoadProgress progress;
  progress.total.store(5000);
  progress.checked.store(1200);
  std::atomic<int> asked{0};
  const unsigned short port = freePort();
  auto opened = openBridgeAPI(addrOf(port), progress, [&asked] {
    const int n = asked.fetch_add(1) + 1;
    return std::vector<MetricSample>{{"kiv_test_asked", "Times the figures were asked for.", true, double(n)}};
  });
  ASSERT_TRUE(opened);

  // Every route that needs the node: 503, the usual JSON error body and when to ask again;
  // the body limits hold as they do later (an over-limit body ends the connection).
  struct Case {
    const char* method;
    const char* target;
    std::string body;
  } cases[] = {
      {"GET", "/status", ""},       {"POST", "/status", ""},       {"HEAD", "/status", ""},
      {"GET", "/blocks?from=1", ""}, {"GET", "/mempool", ""},      {"GET", "/tx", ""},
      {"POST", "/tx", "{}"},        {"GET", "/block", ""},         {"POST", "/block", "{\"height\":1}"},
      {"POST", "/tx", std::string(20000, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " body " + std::to_string(c.body.size()));
    RawConn conn(port);
    ASSERT_TRUE(conn.send(requestText(c.method, c.target, c.body)));
    auto r = conn.read(10s, std::string(c.method) == "HEAD");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->header("retry-after"), "2");
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_EQ(r->body, std::string(c.method) == "HEAD" ? "" : busyBody(": 1200 of 5000 blocks checked"));
    if (c.body.size() > 16384) EXPECT_EQ(conn.waitEnd(5s), RawConn::End::Eof);
  }
  EXPECT_EQ(request(port, "GET", "/nowhere").status, 404);

  // The refusal follows the load; a total not counted yet is left out.
  progress.checked.store(4999);
  EXPECT_EQ(request(port, "GET", "/mempool").body, busyBody(": 4999 of 5000 blocks checked"));
  progress.total.store(-1);
  progress.checked.store(0);
  EXPECT_EQ(request(port, "GET", "/status").body, busyBody(": 0 blocks checked"));

  // "/metrics": the process's figures, asked for on each request, and no figure of a chain.
  auto m = request(port, "GET", "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(m.body.find("# TYPE kiv_test_asked counter\nkiv_test_asked 1\n"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("\nprocess_resident_memory_bytes "), std::string::npos) << m.body;
  for (const char* absent : {"kiv_chain_height", "kiv_peers", "kiv_mempool_transfers", "kiv_sync_"})
    EXPECT_EQ(m.body.find(absent), std::string::npos) << absent;
  EXPECT_EQ(asked.load(), 1);
  auto page = request(port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("loading chain"), std::string::npos);

  // A connection kept open across the take-over: answered by the node from then on.
  RawConn kept(port);
  ASSERT_TRUE(kept.send(requestText("GET", "/status")));
  auto before = kept.read();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 503);

  LaterNode n(std::move(opened));
  EXPECT_EQ(n.api->localAddr(), addrOf(port));
  EXPECT_FALSE(n.api->startError().has_value());
  ASSERT_TRUE(kept.send(requestText("GET", "/status")));
  auto after = kept.read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_FALSE(after->has("retry-after"));
  EXPECT_NE(after->body.find("\"height\":4,"), std::string::npos) << after->body;
  EXPECT_NE(after->body.find("\"peerId\":\"" + n.node->peerID() + "\""), std::string::npos);
  auto mt = request(port, "GET", "/metrics");
  EXPECT_NE(mt.body.find("\nkiv_chain_height 4\n"), std::string::npos) << mt.body;
  // The process's figures are still asked for, afresh for each answer.
  const int askedBefore = asked.load();
  EXPECT_GE(askedBefore, 2);
  EXPECT_NE(request(port, "GET", "/metrics").body.find("kiv_test_asked "), std::string::npos);
  EXPECT_GT(asked.load(), askedBefore);
  EXPECT_EQ(request(port, "GET", "/blocks?from=4").status, 200);
  EXPECT_EQ(request(port, "GET", "/tx").status, 405);

  // The context it was adopted with ends the API as it ends one started later.
  n.ctx.cancel();
  EXPECT_EQ(kept.waitEnd(3s), RawConn::End::Eof);
}

TEST(BridgeDuringLoad, AFailedEarlyListenIsTheStartErrorALaterOneWouldBe) {
  LoadProgress progress;
  const unsigned short port = freePort();
  auto holder = openBridgeAPI(addrOf(port), progress, nullptr);
  ASSERT_EQ(request(port, "GET", "/status").status, 503);

  struct Case {
    std::string addr;
  } cases[] = {{addrOf(port)}, {"no-port-here"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    LaterNode n(openBridgeAPI(c.addr, progress, nullptr));
    auto got = n.api->startError();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(n.api->localAddr(), "");
    // The same address asked of an API started on a running node: its error is the reference.
    auto plain = startBridgeAPI(*n.node, c.addr, n.ctx);
    auto want = plain->startError();
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(got->message(), want->message());
  }
  // The first listener was not disturbed; dropping it closes the port.
  EXPECT_EQ(request(port, "GET", "/mempool").status, 503);
  holder.reset();
  EXPECT_THROW(RawConn refused(port), std::exception);
}

}  // namespace
}  // namespace kiv::test
