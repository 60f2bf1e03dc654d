// What one hostile host can make a node spend before and after it registers: the memory of
// frames it announces and does not send, the time of frames it trickles, the handshake
// slots it holds, and claims of blocks that would hide the real ones.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "net/host_port.hpp"
#include "node_fixture.hpp"
#include "p2p/handshake_slots.hpp"
#include "p2p/node_impl.hpp"
#include "support/node_internals.hpp"
#include "support/p2p_peer.hpp"
#include "support/signing.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

std::string frameHeader(uint32_t n) {
  std::string h(4, '\0');
  putFrameHeader(reinterpret_cast<uint8_t*>(h.data()), n);
  return h;
}

void shorten(NodeOptions& o, std::function<void(Timings&)> f) {
  o.beforeStart = [f](P2PNode& node) { f(NodeInternals::of(node).timings); };
}

// The peak resident size of this process, in KiB, and its reset to the present size.
long peakResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}
bool resetPeakResident() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

TEST(Exhaustion, HelloLargerThanAHelloNeedsClosesAtOnce) {
  NodeOptions o;
  shorten(o, [](Timings& t) { t.hello = 60s; });  // the hello deadline is not what closes it
  auto n = makeNode(o);
  ASSERT_TRUE(n);
  // The largest hello taken: a real one padded to the limit.
  {
    auto c = P2PTestConn::dial(n->addr());
    ASSERT_TRUE(c);
    std::string text = json::encode(testHello(testPeerID())).value();
    text.insert(text.size() - 1, ",\"pad\":\"" + std::string(kMaxHelloBytes - text.size() - 9, 'x') + "\"");
    ASSERT_EQ(text.size(), kMaxHelloBytes);
    ASSERT_TRUE(c->sendText(text));
    EXPECT_TRUE(waitUntil([&] { return n->node->PeerCount() == 1; }));
  }
  // One byte more is announced: the connection closes without the text being awaited.
  struct Case {
    const char* name;
    uint32_t announced;
  };
  for (const Case& k : {Case{"one byte over", static_cast<uint32_t>(kMaxHelloBytes + 1)},
                        Case{"a full frame", kMaxFrameSize}}) {
    auto c = P2PTestConn::dial(n->addr());
    ASSERT_TRUE(c) << k.name;
    ASSERT_TRUE(c->writeRaw(frameHeader(k.announced) + "{")) << k.name;
    EXPECT_TRUE(c->waitClosed(5s)) << k.name;
  }
  EXPECT_EQ(n->node->BanCount(), 0);
}

TEST(Exhaustion, FrameBelowTheMinimumRateIsClosed) {
  NodeOptions o;
  shorten(o, [](Timings& t) {
    t.frame = 60s;  // the frame's own limit is far off
    t.frameGrace = 300ms;
    t.minFrameBytesPerSecond = 1e6;
  });
  auto n = makeNode(o);
  ASSERT_TRUE(n);
  // A frame that keeps the rate is read as always.
  auto fast = P2PTestConn::join(n->addr(), testHello(testPeerID()));
  ASSERT_TRUE(fast);
  std::string head = R"({"type":"ping","nonce":77,"pad":")";
  ASSERT_TRUE(fast->sendText(head + std::string(200000, 'x') + "\"}"));
  auto pong = fast->waitFor("pong", 5s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->Nonce, 77u);
  // A frame announced at 200 KB of which a little comes: closed well before the minute.
  auto slow = P2PTestConn::join(n->addr(), testHello(testPeerID()));
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->writeRaw(frameHeader(200000) + R"({"type":"ping")"));
  EXPECT_TRUE(slow->waitClosed(5s));
  EXPECT_TRUE(waitUntil([&] { return n->node->PeerCount() == 1; }));
  EXPECT_EQ(n->node->BanCount(), 0);
}

// Peers that announce full frames and send a byte each: the node's memory grows with the
// bytes that came, not with the lengths announced (the old reader took 2 MiB each).
TEST(Exhaustion, AnnouncedFramesCostTheBytesThatArrived) {
  constexpr int kPeers = 40;  // 80 MiB announced
  NodeOptions o;
  shorten(o, [](Timings& t) { t.frame = 1s; });
  auto n = makeNode(o);
  ASSERT_TRUE(n);
  std::vector<std::unique_ptr<P2PTestConn>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(P2PTestConn::join(n->addr(), testHello(testPeerID())));
    ASSERT_TRUE(peers.back());
  }
  ASSERT_TRUE(waitUntil([&] { return n->node->PeerCount() == kPeers; }));
  ASSERT_TRUE(resetPeakResident());
  const long before = peakResidentKiB();
  ASSERT_GT(before, 0);
  for (auto& p : peers) ASSERT_TRUE(p->writeRaw(frameHeader(kMaxFrameSize) + "{"));
  // Each connection ends when its frame falls behind; by then its header was read.
  for (auto& p : peers) EXPECT_TRUE(p->waitClosed(10s));
  const long grown = peakResidentKiB() - before;
  EXPECT_LT(grown, 16 * 1024) << "peak resident size grew by " << grown << " KiB";
}

TEST(Exhaustion, FrameBufferGrowsWithWhatArrived) {
  struct Case {
    size_t n, have, want;
  };
  const Case cases[] = {
      {10, 0, 10},
      {kMaxFrameSize, 0, kReadChunk},
      {kMaxFrameSize, 1, kReadChunk},
      {kMaxFrameSize, kReadChunk, 2 * kReadChunk},
      {kMaxFrameSize, 1u << 20, kMaxFrameSize},
      {kMaxFrameSize, (1u << 20) + 1, kMaxFrameSize},
      {3 * kReadChunk, 2 * kReadChunk, 3 * kReadChunk},
  };
  for (const auto& c : cases) EXPECT_EQ(frameBufferTarget(c.n, c.have), c.want) << c.n << " " << c.have;
}

TEST(Exhaustion, HandshakeSlotsPerSourceAddress) {
  HandshakeSlots slots(6, 2);
  struct Step {
    const char* ip;
    bool take;  // take a slot, or give one back
    bool granted;
  };
  const Step steps[] = {
      {"203.0.113.7", true, true},  {"203.0.113.7", true, true},  {"203.0.113.7", true, false},
      {"2001:db8::1", true, true},  {"2001:db8::2", true, true},  {"2001:db8::1:3", true, false},  // one /64
      {"127.0.0.1", true, true},    {"::1", true, true},          {"127.0.0.2", true, false},  // 6 in all
      {"203.0.113.7", false, true}, {"203.0.113.7", true, true},  {"203.0.113.7", true, false},
      {"127.0.0.1", false, true},   {"127.0.0.9", true, true},
  };
  for (const auto& s : steps) {
    if (s.take) EXPECT_EQ(slots.take(s.ip), s.granted) << s.ip;
    else slots.release(s.ip);
  }
  EXPECT_EQ(slots.inProgress(), 6);
  EXPECT_EQ(slots.fromAddr("203.0.113.7"), 2);
  EXPECT_EQ(slots.fromAddr("127.0.0.9"), 0);  // loopback counts in the total only
  EXPECT_EQ(slots.fromAddr("2001:db8::ffff:1"), 2);
  HandshakeSlots other(6, 1);
  EXPECT_TRUE(other.take("2001:db8::1"));
  EXPECT_TRUE(other.take("2001:db8:0:1::1"));  // another /64
  EXPECT_TRUE(other.take("::ffff:203.0.113.7"));
  EXPECT_FALSE(other.take("::ffff:203.0.113.7"));
}

// A TCP connection to addr that never starts TLS.
struct StalledTcp {
  int fd = -1;
  StalledTcp(const std::string& ip, int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~StalledTcp() {
    if (fd >= 0) ::close(fd);
  }
  bool closedWithin(std::chrono::milliseconds t) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(t.count())) <= 0) return false;
    char c;
    return ::read(fd, &c, 1) <= 0;
  }
};

// In a network namespace of its own, two routable addresses on its loopback device: one
// host stalls handshakes until its share is gone, a host at the other address still gets in.
TEST(Exhaustion, OneAddressCannotTakeEveryHandshakeSlot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
  ASSERT_EQ(std::system("ip link set lo up && ip addr add 10.77.0.1/32 dev lo && ip addr add 10.77.0.2/32 dev lo"), 0);
  NodeOptions o;
  o.listen = "0.0.0.0:0";
  auto n = makeNode(o);
  ASSERT_TRUE(n);
  const int port = std::stoi(splitHostPort(n->addr())->port);
  std::vector<std::unique_ptr<StalledTcp>> stalled;
  for (int i = 0; i < kMaxHandshakesPerAddr; ++i) {
    stalled.push_back(std::make_unique<StalledTcp>("10.77.0.1", port));
    ASSERT_GE(stalled.back()->fd, 0);
  }
  auto& im = NodeInternals::of(*n->node);
  ASSERT_TRUE(waitUntil([&] { return im.handshakes.fromAddr("10.77.0.1") == kMaxHandshakesPerAddr; }));
  StalledTcp over("10.77.0.1", port);
  EXPECT_TRUE(over.closedWithin(5s));
  auto honest = P2PTestConn::join("10.77.0.2:" + std::to_string(port), testHello(testPeerID()));
  ASSERT_TRUE(honest);
  EXPECT_TRUE(waitUntil([&] { return n->node->PeerCount() == 1; }));
  EXPECT_EQ(im.handshakes.fromAddr("10.77.0.1"), kMaxHandshakesPerAddr);
}

P2PFrame blockFrame(const Block& b) {
  P2PFrame f;
  f.Type = "block";
  f.Block = b;
  return f;
}

// Claims that cost nothing to make, sent ahead of the real next block: none of them keeps
// the real block, relayed afterwards by an honest peer, from being appended.
TEST(Exhaustion, UnprovenBlockClaimsDoNotHideTheRealBlock) {
  const auto chain = makeChain(6);
  const std::vector<Block> held(chain.begin(), chain.begin() + 5);
  const Block& real = chain[5];
  struct Case {
    const char* name;
    Block claim;
    const char* outcome;  // what shows the claim was handled: "get_blocks", "closed" or "rejected"
  };
  Block hashOnlyAhead;
  hashOnlyAhead.Height = 7;
  hashOnlyAhead.Hash = real.Hash;
  Block hashOnlyNext;
  hashOnlyNext.Height = 5;
  hashOnlyNext.PrevHash = held.back().Hash;
  hashOnlyNext.Hash = real.Hash;
  Block easyTarget = real;
  easyTarget.TargetHex = std::string(64, 'f');
  Block otherNonce = real;
  otherNonce.Nonce += "x";
  Block badBody = real;  // a field its hash does not cover
  badBody.P2PTxs.push_back(P2PTx{});
  const Case cases[] = {
      {"its hash alone, ahead", hashOnlyAhead, "get_blocks"},
      {"its hash alone, at the next height", hashOnlyNext, "closed"},
      {"its header with a target far easier than its difficulty", easyTarget, "rejected"},
      {"its header with another nonce", otherNonce, "closed"},
      {"its header with a transfer that fails its check", badBody, "closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeOptions o;
    o.chain = held;
    auto n = makeNode(o);
    ASSERT_TRUE(n);
    auto liar = P2PTestConn::join(n->addr(), testHello(testPeerID()));
    ASSERT_TRUE(liar);
    ASSERT_TRUE(liar->send(blockFrame(c.claim)));
    const std::string outcome = c.outcome;
    if (outcome == "get_blocks") {
      ASSERT_TRUE(liar->waitFor("get_blocks"));
    } else if (outcome == "closed") {
      ASSERT_TRUE(liar->waitClosed());
    } else {
      ASSERT_TRUE(waitUntil([&] { return n->node->rejectedBlks() == 1; }));
    }
    auto honest = P2PTestConn::join(n->addr(), testHello(testPeerID()));
    ASSERT_TRUE(honest);
    ASSERT_TRUE(honest->send(blockFrame(real)));
    EXPECT_TRUE(waitUntil([&] { return n->chain->height() == 5; }, 5s));
  }
}

}  // namespace
}  // namespace kiv::test
