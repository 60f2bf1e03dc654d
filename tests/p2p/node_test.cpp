// The node's lifecycle on loopback: connecting over PQ-TLS and refusing anything else,
// listening, stopping, the peer book, dialling, bans by peer id, time limits and the
// heartbeat.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/text.hpp"
#include "net/host_port.hpp"
#include "node_fixture.hpp"
#include "p2p/node_impl.hpp"
#include "support/p2p_peer.hpp"
#include "support/node_internals.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// A plain TCP connection that never starts TLS.
struct RawTcp {
  int fd = -1;
  // Only the port of addr is used; the host is fixed to 127.0.0.1. A failed connect leaves fd at
  // -1, which the destructor skips and the tests check for.
  explicit RawTcp(const std::string& addr) {
    auto hp = splitHostPort(addr);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->port)));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawTcp() {
    if (fd >= 0) ::close(fd);
  }
  // True when the other end closes within the time.
  bool closedWithin(std::chrono::milliseconds t) {
    // One fixed deadline for the whole call, so bytes that keep arriving cannot extend the wait.
    auto until = std::chrono::steady_clock::now() + t;
    for (;;) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the remaining time decides.
      if (::poll(&p, 1, left) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      // Zero is an orderly close and a negative result an error such as a reset; both count as
      // closed. Bytes that arrive before that are read and dropped.
      if (n <= 0) return true;
    }
  }
};

// Writes the timings without taking the node's lock, so it is called from beforeStart, while the
// node is not yet running.
void shorten(P2PNode& n, std::function<void(Timings&)> f) { f(NodeInternals::of(n).timings); }

TEST(Node, TwoNodesConnectOverTheHybridGroup) {
  auto a = makeNode();
  ASSERT_TRUE(a);
  NodeOptions ob;
  ob.isPublic = false;
  // The added spaces are part of the test: the address must still be dialled once they are
  // trimmed.
  ob.bootstrap = {"  " + a->addr() + " "};
  auto b = makeNode(ob);
  ASSERT_TRUE(b);
  // Each side registers the other on its own, so both counts have to be waited for before the
  // tables are compared.
  ASSERT_TRUE(waitUntil([&] { return a->node->PeerCount() == 1 && b->node->PeerCount() == 1; }));
  auto ta = a->node->snapshotTables();
  auto tb = b->node->snapshotTables();
  ASSERT_EQ(ta.peers.size(), 1u);
  ASSERT_EQ(tb.peers.size(), 1u);
  EXPECT_EQ(ta.peers[0].PeerID, b->node->peerID());
  EXPECT_EQ(tb.peers[0].PeerID, a->node->peerID());
  EXPECT_EQ(ta.peers[0].TLSCurve, "X25519MLKEM768");
  EXPECT_EQ(tb.peers[0].TLSCurve, "X25519MLKEM768");
  EXPECT_TRUE(ta.peers[0].Inbound);
  EXPECT_FALSE(tb.peers[0].Inbound);
  EXPECT_EQ(ta.peers[0].ListenAddr, "");  // b does not listen and announces nothing
  EXPECT_EQ(tb.peers[0].ListenAddr, a->addr());
  EXPECT_EQ(ta.peers[0].Height, -1);
  EXPECT_EQ(ta.peers[0].RemoteAddr.rfind("127.0.0.1:", 0), 0u);
  // Twenty characters is a UTC time in whole seconds: 10 for the date, the T, 8 for the time and
  // the Z.
  EXPECT_EQ(ta.peers[0].Connected.size(), 20u);
  EXPECT_EQ(ta.peers[0].Connected.back(), 'Z');
  EXPECT_EQ(a->node->AdvertiseAddr(), a->addr());  // filled in from the listener
}

TEST(Node, ListenerRefusesClassicalGroupAndOldTLS) {
  auto n = makeNode();
  ASSERT_TRUE(n);
  struct Case {
    const char* name;
    PeerTLSOptions opts;
    bool connects;
  };
  PeerTLSOptions classical;
  classical.groups = "X25519";
  PeerTLSOptions tls12;
  // The hybrid group is on this list too, so the refusal must come from the version and not from a
  // missing group.
  tls12.groups = "X25519:P-256:X25519MLKEM768";
  // 0x0303 is the protocol number of TLS 1.2; the 0x0304 expected below is TLS 1.3.
  tls12.minVersion = tls12.maxVersion = 0x0303;
  PeerTLSOptions both;
  both.groups = "X25519MLKEM768:X25519";  // offering more is fine: the hybrid one is chosen
  const Case cases[] = {{"X25519 only", classical, false},
                        {"TLS 1.2 only", tls12, false},
                        {"hybrid and X25519", both, true},
                        {"hybrid only", PeerTLSOptions{}, true}};
  for (const auto& c : cases) {
    std::string err;
    auto conn = P2PTestConn::dial(n->addr(), c.opts, &err);
    EXPECT_EQ(conn != nullptr, c.connects) << c.name << ": " << err;
    if (conn) {
      EXPECT_EQ(conn->groupName(), "X25519MLKEM768") << c.name;
      EXPECT_EQ(conn->version(), 0x0304) << c.name;
    }
  }
  // These connections stop after TLS and send no hello, so even the two that succeed never become
  // peers. A failed handshake brings no ban either.
  EXPECT_EQ(n->node->PeerCount(), 0);
  EXPECT_EQ(n->node->BanCount(), 0);
}

TEST(Node, DiallerRefusesListenerWithoutTheGroup) {
  PeerTLSOptions classical;
  classical.groups = "X25519";
  auto bad = P2PTestListener::listen(classical);
  auto good = P2PTestListener::listen();
  ASSERT_TRUE(bad && good);
  NodeOptions o;
  o.isPublic = false;
  o.bootstrap = {bad->addr(), good->addr()};
  auto n = makeNode(o);
  ASSERT_TRUE(n);
  std::string err;
  // The node does dial this listener, but the handshake fails for want of a common group: accept
  // gives null and fills err. The next accept shows that the failure does not keep the node from
  // its other address.
  EXPECT_EQ(bad->accept(10s, &err), nullptr);
  EXPECT_FALSE(err.empty());
  auto conn = good->accept(10s, &err);
  ASSERT_NE(conn, nullptr) << err;
  // Both sides send their hello first. Without a listener the hello names no address.
  auto hello = conn->readFrame(5s, &err);
  ASSERT_TRUE(hello) << err;
  EXPECT_EQ(hello->Type, "hello");
  EXPECT_EQ(hello->Proto, "kiv-p2p/1.2");
  EXPECT_EQ(hello->Version, "1.3.0");
  EXPECT_EQ(hello->PeerID, n->node->peerID());
  EXPECT_EQ(hello->ListenAddr, "");
  EXPECT_EQ(hello->Height, -1);
  EXPECT_EQ(n->node->ListenAddrString(), "");
}

TEST(Node, TakenListenPortIsReported) {
  auto first = makeNode();
  ASSERT_TRUE(first);
  NodeOptions o;
  // The first node asked for port 0, so addr() gives the port the system really chose, and that
  // port is now in use.
  o.listen = first->addr();
  o.start = false;
  auto second = makeNode(o);
  ASSERT_TRUE(second);
  auto st = second->node->Start(second->ctx);
  ASSERT_FALSE(st.ok());
  std::string prefix = "p2p listen " + first->addr() + ": ";
  EXPECT_EQ(st.error().message().rfind(prefix, 0), 0u) << st.error().message();
  ASSERT_NE(st.error().cause(), nullptr);
  // The outer message is exactly the prefix followed by the cause's own message, so the system's
  // reason reaches the caller unchanged.
  EXPECT_EQ(st.error().message(), prefix + st.error().cause()->message());
  EXPECT_FALSE(st.error().cause()->message().empty());
  EXPECT_EQ(second->node->ListenAddrString(), "");

  o.listen = "no-port-here";
  auto third = makeNode(o);
  ASSERT_TRUE(third);
  auto st3 = third->node->Start(third->ctx);
  ASSERT_FALSE(st3.ok());
  EXPECT_EQ(st3.error().message().rfind("p2p listen no-port-here: ", 0), 0u) << st3.error().message();
}

TEST(Node, PeerBookFileOnStop) {
  NodeOptions o;
  o.start = false;
  // Four entries leave one: the two blank ones are dropped, and the third, once trimmed, equals
  // the fourth.
  o.bootstrap = {"   ", "", " 10.0.0.1:3090\t", "10.0.0.1:3090"};
  auto n = makeNode(o);
  ASSERT_TRUE(n);
  auto file = n->dir / "peers.json";
  n->node->Stop();  // before Start: only saves the book
  EXPECT_EQ(readFile(file), "[\n  \"10.0.0.1:3090\"\n]");
  // The mask leaves the permission bits, which must be exactly 0644.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  // With the file gone, the next read can succeed only if the second Stop writes it anew.
  std::filesystem::remove(file);
  n->node->Stop();  // a second Stop saves again
  EXPECT_EQ(readFile(file), "[\n  \"10.0.0.1:3090\"\n]");
  EXPECT_FALSE(n->node->Start(n->ctx).ok());  // a stopped node does not start

  NodeOptions empty;
  empty.start = false;
  auto e = makeNode(empty);
  ASSERT_TRUE(e);
  e->node->Stop();
  EXPECT_EQ(readFile(e->dir / "peers.json"), "[]");
}

TEST(Node, PeerBookLoadAndLimits) {
  struct Case {
    const char* name;
    std::string file;
    size_t want;  // entries saved back (bootstrap "b:1" included)
  };
  std::string big = "[";
  for (int i = 0; i < 250; ++i) big += (i ? ",\"10.0.1." : "\"10.0.1.") + std::to_string(i) + ":1\"";
  big += "]";
  // The wanted counts include b:1. The valid file gives a:1 and c:1 plus b:1, so 3, its blank
  // entry being dropped. One entry of the wrong type discards the whole file: a:1 is lost as well
  // and b:1 alone remains.
  const Case cases[] = {
      {"valid", R"([" a:1 ", "c:1", "  "])", 3},
      {"number among entries", R"(["a:1", 7])", 1},
      {"object", R"({"a:1": true})", 1},
      {"not json", "a:1\nc:1\n", 1},
      {"missing", "", 1},
      {"250 entries: 200 written", big, 200},
  };
  for (const auto& c : cases) {
    TempDir d;
    // An empty text stands for no file at all, which is the "missing" case.
    if (!c.file.empty()) writeFile(d / "peers.json", c.file);
    auto cs = openChainStore(d.str(), "", 6, 0);
    ASSERT_TRUE(cs);
    P2PConfig cfg;
    cfg.DataDir = d.str();
    cfg.Bootstrap = {"b:1"};
    auto n = newP2PNode(**cs, cfg);
    ASSERT_TRUE(n);
    (*n)->Stop();
    auto saved = parsePeersFile(readFile(d / "peers.json"));
    ASSERT_TRUE(saved) << c.name;
    EXPECT_EQ(saved->size(), c.want) << c.name;
    // The large case has 251 candidates for 200 places, and the test leaves open which of them are
    // kept, so b:1 is not looked for there.
    if (c.want < 200) EXPECT_NE(std::find(saved->begin(), saved->end(), "b:1"), saved->end()) << c.name;
  }
}

TEST(Node, DialsKnownAddressesButNotItsOwn) {
  auto other = P2PTestListener::listen();
  auto own = P2PTestListener::listen();
  ASSERT_TRUE(other && own);
  NodeOptions o;
  o.isPublic = false;
  // A real listener stands behind the node's own address, so a mistaken dial would show up as a
  // TCP connection instead of failing unnoticed.
  o.advertise = own->addr();
  o.bootstrap = {own->addr(), other->addr()};
  auto n = makeNode(o);
  ASSERT_TRUE(n);
  std::string err;
  auto conn = other->accept(10s, &err);
  ASSERT_NE(conn, nullptr) << err;
  EXPECT_EQ(conn->readFrame(5s)->ListenAddr, own->addr());  // it announces the configured address
  EXPECT_FALSE(own->acceptTcp(300ms));  // the same pass never dialled its own address
}

TEST(Node, SelfConnectionAndDuplicatesAreClosed) {
  auto n = makeNode();
  ASSERT_TRUE(n);
  // A hello carrying the node's own id.
  auto self = P2PTestConn::join(n->addr(), testHello(n->node->peerID()));
  ASSERT_NE(self, nullptr);
  EXPECT_TRUE(self->waitClosed());
  EXPECT_EQ(n->node->PeerCount(), 0);

  std::string id = testPeerID();
  auto first = P2PTestConn::join(n->addr(), testHello(id));
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(waitUntil([&] { return n->node->PeerCount() == 1; }));
  auto second = P2PTestConn::join(n->addr(), testHello(id));
  ASSERT_NE(second, nullptr);
  // The join itself succeeds and the refusal comes after it, so it shows as a close and not as a
  // null connection.
  EXPECT_TRUE(second->waitClosed());
  // The first goes on.
  P2PFrame ping;
  ping.Type = "ping";
  ping.Nonce = 5;
  ASSERT_TRUE(first->send(ping));
  auto pong = first->waitFor("pong");
  ASSERT_TRUE(pong);
  // The pong returns the nonce of the ping, which proves that the first connection is still being
  // served and not merely open.
  EXPECT_EQ(pong->Nonce, 5u);
  EXPECT_EQ(n->node->PeerCount(), 1);
  EXPECT_EQ(n->node->BanCount(), 0);
}

TEST(Node, FortyNinthPeerIsClosed) {
  auto n = makeNode();
  ASSERT_TRUE(n);
  std::vector<std::unique_ptr<P2PTestConn>> conns;
  for (int i = 0; i < 48; ++i) {
    // Each connection needs an id of its own, since a repeated one would be closed as a duplicate
    // and never fill a place.
    auto c = P2PTestConn::join(n->addr(), testHello(testPeerID()));
    ASSERT_NE(c, nullptr) << i;
    conns.push_back(std::move(c));
  }
  // All 48 must be registered before the extra one joins, or it could take a place that is still
  // free.
  ASSERT_TRUE(waitUntil([&] { return n->node->PeerCount() == 48; }));
  auto extra = P2PTestConn::join(n->addr(), testHello(testPeerID()));
  ASSERT_NE(extra, nullptr);
  EXPECT_TRUE(extra->waitClosed());
  EXPECT_EQ(n->node->PeerCount(), 48);
  // One leaves: there is room again.
  conns.pop_back();
  ASSERT_TRUE(waitUntil([&] { return n->node->PeerCount() == 47; }));
  auto again = P2PTestConn::join(n->addr(), testHello(testPeerID()));
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(waitUntil([&] { return n->node->PeerCount() == 48; }));
}

TEST(Node, LoopbackBanIsByPeerIdOnly) {
  auto n = makeNode();
  ASSERT_TRUE(n);
  std::string id = testPeerID();
  auto c = P2PTestConn::join(n->addr(), testHello(id));
  ASSERT_NE(c, nullptr);
  // Taken while the connection is open: the client's local address is the remote address that the
  // node writes in its log line.
  std::string remote = c->localAddr();
  P2PFrame flood;
  flood.Type = "pex_resp";
  // 65 addresses in a single frame are enough for the ban, with the reason checked below.
  for (int i = 0; i < 65; ++i) flood.Peers.push_back("10.9.0." + std::to_string(i) + ":1");
  ASSERT_TRUE(c->send(flood));
  EXPECT_TRUE(c->waitClosed());
  // The close and the ban record are waited for separately, so the test does not depend on which
  // comes first.
  ASSERT_TRUE(waitUntil([&] { return n->node->BanCount() == 1; }));
  auto t = n->node->snapshotTables();
  ASSERT_EQ(t.bans.size(), 1u);
  const BanRecord& r = t.bans[0];
  EXPECT_EQ(r.Key, "peer:" + id);
  EXPECT_EQ(r.PeerID, id);
  EXPECT_EQ(r.IP, "127.0.0.1");
  EXPECT_EQ(r.Reason, "oversized pex_resp");
  auto at = parseRfc3339(r.BannedAt), exp = parseRfc3339(r.ExpiresAt);
  ASSERT_TRUE(at && exp);
  EXPECT_EQ(*exp - *at, std::chrono::hours(24));
  EXPECT_EQ(r.BannedAt.back(), 'Z');
  EXPECT_TRUE(n->logged("BANNED peer " + id + " (" + remote + "): oversized pex_resp"));
  EXPECT_EQ(t.peers.size(), 0u);

  // The same id is refused; a new id from the same address is taken.
  auto same = P2PTestConn::join(n->addr(), testHello(id));
  ASSERT_NE(same, nullptr);
  EXPECT_TRUE(same->waitClosed());
  auto fresh = P2PTestConn::join(n->addr(), testHello(testPeerID()));
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(waitUntil([&] { return n->node->PeerCount() == 1; }));
}

TEST(Node, ExpiredBanLetsThePeerInAndStillCounts) {
  auto n = makeNode();
  ASSERT_TRUE(n);
  std::string id = testPeerID();
  {
    auto& im = NodeInternals::of(*n->node);
    // The node is already running, so its ban table is changed under the exclusive lock.
    std::unique_lock lk(im.mu);
    // Banned 25 hours ago for 24 hours: the ban ran out one hour ago.
    auto past = std::chrono::system_clock::now() - std::chrono::hours(25);
    im.bans.put(BanRecord{"peer:" + id, id, "127.0.0.1", "old", rfc3339Seconds(past),
                          rfc3339Seconds(past + std::chrono::hours(24))},
                std::chrono::system_clock::now());
  }
  auto c = P2PTestConn::join(n->addr(), testHello(id));
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(waitUntil([&] { return n->node->PeerCount() == 1; }));
  // The expired record no longer blocks the peer, yet it stays in the table and in the count.
  EXPECT_EQ(n->node->BanCount(), 1);
  EXPECT_EQ(n->node->snapshotTables().bans.size(), 1u);
}

TEST(Node, TimeLimitsCloseSilentConnections) {
  NodeOptions o;
  o.beforeStart = [](P2PNode& node) {
    shorten(node, [](Timings& t) {
      // Each limit is meant for one of the connections below: handshake for raw, hello for noHello
      // and frame for quiet.
      t.handshake = 300ms;
      t.hello = 300ms;
      t.frame = 400ms;
    });
  };
  auto n = makeNode(o);
  ASSERT_TRUE(n);
  RawTcp raw(n->addr());  // never starts TLS
  ASSERT_GE(raw.fd, 0);
  auto noHello = P2PTestConn::dial(n->addr());  // TLS, but no hello
  ASSERT_NE(noHello, nullptr);
  auto quiet = P2PTestConn::join(n->addr(), testHello(testPeerID()));  // registered, then silent
  ASSERT_NE(quiet, nullptr);
  // This check comes before the longer waits because the quiet peer stays registered for only
  // about 400 ms.
  ASSERT_TRUE(waitUntil([&] { return n->node->PeerCount() == 1; }, 2s));
  EXPECT_TRUE(raw.closedWithin(5s));
  EXPECT_TRUE(noHello->waitClosed(5s));
  EXPECT_TRUE(quiet->waitClosed(5s));
  EXPECT_TRUE(waitUntil([&] { return n->node->PeerCount() == 0; }, 2s));
  // Running out of time costs the connection but brings no ban.
  EXPECT_EQ(n->node->BanCount(), 0);
}

TEST(Node, HandshakesInProgressAreBounded) {
  auto n = makeNode();
  ASSERT_TRUE(n);
  std::vector<std::unique_ptr<RawTcp>> stalled;
  // Each of these connects and sends nothing, so the node's side of the handshake waits and keeps
  // its slot.
  for (int i = 0; i < kMaxInboundHandshakes; ++i) {
    stalled.push_back(std::make_unique<RawTcp>(n->addr()));
    ASSERT_GE(stalled.back()->fd, 0);
  }
  // A finished TCP connect does not yet mean that the node has accepted the socket and counted it.
  // Without this wait the next connection could still find a free slot.
  ASSERT_TRUE(waitUntil([&] { return NodeInternals::of(*n->node).handshakes.inProgress() == kMaxInboundHandshakes; }));
  // One more is closed at once, before any handshake.
  RawTcp over(n->addr());
  EXPECT_TRUE(over.closedWithin(5s));
  stalled.clear();  // the stalled handshakes fail and free their slots
  // The slots are freed only when the node notices the closed sockets; joining earlier could be
  // refused like the connection above.
  ASSERT_TRUE(waitUntil([&] { return NodeInternals::of(*n->node).handshakes.inProgress() == 0; }));
  auto c = P2PTestConn::join(n->addr(), testHello(testPeerID()));
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(waitUntil([&] { return n->node->PeerCount() == 1; }));
}

// A listening socket that never accepts: the kernel completes the TCP connection, and the
// TLS handshake then waits.
struct SilentListener {
  int fd = -1;
  std::string addr;
  // The port is left at zero, so the kernel picks a free one at bind, and getsockname reads it
  // back for addr.
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~SilentListener() { ::close(fd); }
};

TEST(Node, DialsInFlightAreBounded) {
  std::vector<std::unique_ptr<SilentListener>> ls;
  NodeOptions o;
  o.isPublic = false;
  // Forty addresses more than the limit, so that the count stops because of the limit and not for
  // lack of addresses to dial.
  for (int i = 0; i < kMaxOutboundDials + 40; ++i) {
    ls.push_back(std::make_unique<SilentListener>());
    o.bootstrap.push_back(ls.back()->addr);
  }
  // With a pass every 50 ms, the 300 ms sleep below leaves time for about six more, each with
  // addresses still to dial.
  o.beforeStart = [](P2PNode& node) { shorten(node, [](Timings& t) { t.dialInterval = 50ms; }); };
  auto n = makeNode(o);
  ASSERT_TRUE(n);
  auto& im = NodeInternals::of(*n->node);
  ASSERT_TRUE(waitUntil([&] { return im.counts.outboundDials.load() == kMaxOutboundDials; }));
  std::this_thread::sleep_for(300ms);  // several more passes
  EXPECT_EQ(im.counts.outboundDials.load(), kMaxOutboundDials);
  n->node->Stop();
  // The counter can still be read after Stop because n keeps the node alive. Reaching zero shows
  // that dials stuck in a handshake are ended too.
  EXPECT_TRUE(waitUntil([&] { return im.counts.outboundDials.load() == 0; }));
}

TEST(Node, HeartbeatPingsCountUp) {
  NodeOptions o;
  o.beforeStart = [](P2PNode& node) { shorten(node, [](Timings& t) { t.heartbeat = 100ms; }); };
  auto n = makeNode(o);
  ASSERT_TRUE(n);
  auto c = P2PTestConn::join(n->addr(), testHello(testPeerID()));
  ASSERT_NE(c, nullptr);
  auto p1 = c->waitFor("ping", 5s);
  auto p2 = c->waitFor("ping", 5s);
  ASSERT_TRUE(p1 && p2);
  // The test relies on the difference and not on the first value, which only has to be at least 1.
  EXPECT_EQ(p2->Nonce, p1->Nonce + 1);
  EXPECT_GE(p1->Nonce, 1u);
  // The node has no blocks, so its pings carry height -1 and an empty head hash.
  EXPECT_EQ(p1->Height, -1);
  EXPECT_EQ(p1->HeadHash, "");
}

TEST(Node, StopClosesEverythingAndSavesTheBook) {
  auto a = makeNode();
  ASSERT_TRUE(a);
  // The last argument is the listen address that the peer announces in its hello; it is looked for
  // in the saved book below.
  auto c = P2PTestConn::join(a->addr(), testHello(testPeerID(), "", -1, "", 0, "10.1.2.3:3090"));
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(waitUntil([&] { return a->node->PeerCount() == 1; }));
  a->node->Stop();
  // Checked without waiting: the peers must be gone by the time Stop returns.
  EXPECT_EQ(a->node->PeerCount(), 0);
  EXPECT_TRUE(c->waitClosed());
  // The peer's announced address went into the book and the file.
  auto saved = parsePeersFile(readFile(a->dir / "peers.json"));
  ASSERT_TRUE(saved);
  EXPECT_NE(std::find(saved->begin(), saved->end(), "10.1.2.3:3090"), saved->end());
  // Nothing listens any more.
  std::string err;
  EXPECT_EQ(P2PTestConn::dial(a->addr(), {}, &err, 2s), nullptr);
  EXPECT_FALSE(a->node->DialPeer("127.0.0.1:1").ok());
  // Stopping again must be harmless, as the fixture's destructor calls Stop once more.
  a->node->Stop();
}

TEST(Node, EndOfTheCallersContextEndsTheNode) {
  auto a = makeNode();
  ASSERT_TRUE(a);
  auto c = P2PTestConn::join(a->addr(), testHello(testPeerID()));
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(waitUntil([&] { return a->node->PeerCount() == 1; }));
  // makeNode passed this context to Start. Cancelling does not wait for the node to wind down, so
  // the peer count is polled here, unlike after Stop.
  a->ctx.cancel();
  EXPECT_TRUE(c->waitClosed());
  EXPECT_TRUE(waitUntil([&] { return a->node->PeerCount() == 0; }));
}

TEST(Node, DialPeerConnects) {
  auto a = makeNode();
  NodeOptions o;
  o.isPublic = false;
  auto b = makeNode(o);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(b->node->DialPeer(a->addr()).ok());
  EXPECT_TRUE(waitUntil([&] { return a->node->PeerCount() == 1 && b->node->PeerCount() == 1; }));
  // An address without a port is refused with an error.
  auto bad = b->node->DialPeer("127.0.0.1");
  ASSERT_FALSE(bad.ok());
  auto refused = P2PTestListener::listen();  // a port with a listener that is then gone
  // The address is copied out first, since the listener is destroyed on the next line. Its port
  // was in use a moment ago and now has nobody listening, so the dial must fail.
  std::string gone = refused->addr();
  refused.reset();
  EXPECT_FALSE(b->node->DialPeer(gone).ok());
}

}  // namespace
}  // namespace kiv::test
