// Bogus block claims against a real kiv-node: a liar sends a "block" frame that claims the
// hash of the next real block without its proof (the hash alone ahead of the head, the hash
// alone at the next height, the real header with a far easier target), and then an honest
// peer relays the real block. A third peer watches how long the node takes to relay it on.
// The baseline is the same relay with no claim before it. Prints each delay, its ratio to
// the baseline, and a verdict: every real block relayed within a second.
//
// usage: session_block_claim
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/attack_bench.hpp"
#include "ledger/ledger.hpp"
#include "support/p2p_peer.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/signing.hpp"
#include "support/tempdir.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kiv::Block;
using kiv::P2PFrame;
using kiv::test::P2PTestConn;

namespace {

constexpr int kHeld = 20;

P2PFrame blockFrame(const Block& b) {
  P2PFrame f;
  f.Type = "block";
  f.Block = b;
  return f;
}

std::unique_ptr<P2PTestConn> joinNode(const std::string& addr) {
  return P2PTestConn::join(addr, kiv::test::testHello(kiv::test::testPeerID(), kiv::kDefaultGenesisHash));
}

// Milliseconds from the honest peer's send to the watcher's receipt of the block; -1 when
// it did not come within 15 s.
double relayDelay(P2PTestConn& honest, P2PTestConn& watcher, const Block& b) {
  auto t0 = Clock::now();
  if (!honest.send(blockFrame(b))) return -1;
  auto until = t0 + 15s;
  while (Clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    auto f = watcher.waitFor("block", std::max(left, 1ms));
    if (!f) return -1;
    if (f->Block && f->Block->Hash == b.Hash) return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  return -1;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const auto chain = kiv::test::makeChain(kHeld + 4);
  kiv::test::TempDir dir;
  kiv::test::writeChainFile(dir / "chain.jsonl", std::vector<Block>(chain.begin(), chain.begin() + kHeld));
  const std::string addr = "127.0.0.1:" + std::to_string(kiv::test::freeLoopbackPort());
  kiv::test::Process node(kiv::bench::soloNodeSpec(dir.str(), {"--public", "--listen", addr}));
  std::unique_ptr<P2PTestConn> watcher;
  for (int i = 0; i < 100 && !watcher; ++i) {
    watcher = joinNode(addr);
    if (!watcher) std::this_thread::sleep_for(100ms);
  }
  auto honest = joinNode(addr);
  if (!watcher || !honest) return std::fprintf(stderr, "the node's listener did not answer\n"), 1;

  const double base = relayDelay(*honest, *watcher, chain[kHeld]);
  struct Claim {
    const char* name;
    std::function<Block(const Block& real, const Block& parent)> make;
    bool bans;  // the liar is banned for it; otherwise a ping after it shows it was handled
  };
  const Claim claims[] = {
      {"hash alone, two heights ahead",
       [](const Block& real, const Block&) {
         Block b;
         b.Height = real.Height + 2;
         b.Hash = real.Hash;
         return b;
       },
       false},
      {"hash alone, at the next height",
       [](const Block& real, const Block& parent) {
         Block b;
         b.Height = real.Height;
         b.PrevHash = parent.Hash;
         b.Hash = real.Hash;
         return b;
       },
       true},
      {"real header, far easier target",
       [](const Block& real, const Block&) {
         Block b = real;
         b.TargetHex = std::string(64, 'f');
         return b;
       },
       false},
  };
  bool pass = base >= 0;
  std::printf("baseline (no claim): relay_ms=%.2f\n", base);
  for (size_t i = 0; i < std::size(claims); ++i) {
    const Block& real = chain[size_t(kHeld) + 1 + i];
    auto liar = joinNode(addr);
    if (!liar || !liar->send(blockFrame(claims[i].make(real, chain[size_t(kHeld) + i])))) {
      std::printf("%s: the liar could not connect\n", claims[i].name);
      pass = false;
      continue;
    }
    // Frames of one peer are handled in their order: the pong follows the claim's handling.
    if (claims[i].bans) {
      (void)liar->waitClosed(5s);
    } else {
      P2PFrame ping;
      ping.Type = "ping";
      ping.Nonce = 9;
      if (liar->send(ping)) (void)liar->waitFor("pong", 5s);
    }
    const double d = relayDelay(*honest, *watcher, real);
    const bool ok = d >= 0 && d < 1000;
    pass = pass && ok;
    std::printf("%s: relay_ms=%.2f (x%.2f of baseline) %s\n", claims[i].name, d, base > 0 ? d / base : 0.0,
                ok ? "ok" : "DELAYED");
  }
  node.signal(SIGTERM);
  node.wait(10s);
  if (!pass) std::fprintf(stderr, "%s%s", node.text(kiv::test::Stream::Out).c_str(), node.text(kiv::test::Stream::Err).c_str());
  std::printf("verdict: %s\n", pass ? "pass" : "FAIL");
  return pass ? 0 : 1;
}
