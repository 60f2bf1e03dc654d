/*
 * Builds one test node from its options: files go to disk first, then the chain store opens on
 * that directory, then the node is built on the store and started. The result owns all three, and
 * the node's callbacks write into it under logMu. Each failed step records a test failure and
 * returns null, so callers check the pointer before using it.
 */
#include "node_fixture.hpp"

#include "support/signing.hpp"

namespace kiv::test {

std::unique_ptr<TestNode> makeNode(const NodeOptions& o) {
  auto t = std::make_unique<TestNode>();
  if (!o.chain.empty()) writeChainFile(t->dir / "chain.jsonl", o.chain);
  for (const auto& [name, text] : o.files) writeFile(t->dir / name, text);
  auto cs = openChainStore(t->dir.str(), o.genesis, o.finality, o.minFee);
  if (!cs) {
    ADD_FAILURE() << "chain store: " << cs.error().message();
    return nullptr;
  }
  t->chain = std::move(cs).value();
  P2PConfig cfg;
  cfg.DataDir = t->dir.str();
  cfg.GenesisHash = o.genesis;
  cfg.Public = o.isPublic;
  cfg.ListenAddr = o.listen;
  cfg.AdvertiseAddr = o.advertise;
  cfg.Bootstrap = o.bootstrap;
  cfg.MinFeeDravo = o.minFee;
  cfg.FinalityDepth = o.finality;
  TestNode* raw = t.get();
  // The callbacks keep a plain pointer. It stays valid when the unique_ptr is returned, and
  // ~TestNode stops the node before the vectors go.
  cfg.OnLog = [raw](const std::string& line) {
    std::lock_guard lk(raw->logMu);
    raw->logs.push_back(line);
  };
  cfg.OnAlert = [raw](const std::string& line) {
    std::lock_guard lk(raw->logMu);
    raw->alerts.push_back(line);
  };
  cfg.OnNewBlock = [raw](const Block& b) {
    std::lock_guard lk(raw->logMu);
    raw->newBlocks.push_back(b);
  };
  cfg.OnNewTx = o.onNewTx;
  auto n = newP2PNode(*t->chain, std::move(cfg));
  if (!n) {
    ADD_FAILURE() << "node: " << n.error().message();
    return nullptr;
  }
  t->node = std::move(n).value();
  if (o.beforeStart) o.beforeStart(*t->node);
  if (o.start) {
    if (auto st = t->node->Start(t->ctx); !st.ok()) {
      ADD_FAILURE() << "start: " << st.error().message();
      return nullptr;
    }
  }
  return t;
}

}  // namespace kiv::test
