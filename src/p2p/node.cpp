// The node's lifecycle: building, starting and stopping, the accept, dial and heartbeat
// loops, the peer book and its file, and bans.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <future>

#include "core/files.hpp"
#include "core/text.hpp"
#include "net/host_port.hpp"
#include "net/listener.hpp"
#include "p2p/node_impl.hpp"
#include "p2p/session.hpp"

namespace kiv {

namespace {

constexpr int kIoThreads = 3;
// The range sync's work and the tending of gaps run here, so that waiting for the store does not
// hold up the threads that serve sockets.
constexpr int kPoolThreads = 4;
constexpr size_t kMaxPeersFileBytes = 4u << 20;  // the book we write is far smaller

// A dual-stack socket reports an IPv4 peer as a mapped IPv6 address. Turning it back to plain IPv4
// gives one host one text form, which bans and per-address counts rely on.
std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return joinHostPort(a.to_string(), std::to_string(ep.port()));
}

}  // namespace

// ---------------------------------------------------------------- building

P2PNode::Impl::Impl(P2PNode& o, ChainState& st, P2PConfig conf, std::string id, TLSCredential cred)
    : owner(o), chainState(st), chain(st.store()), cfg(std::move(conf)), peerID(std::move(id)), cert(std::move(cred)) {
  // A depth below 1 counts as not set: 0 or a negative value becomes 6, while 1 is kept.
  finalityDepth = cfg.FinalityDepth >= 1 ? cfg.FinalityDepth : 6;
  rt.ioc = std::make_unique<asio::io_context>(kIoThreads);
  rt.loopStrand = std::make_unique<Strand>(asio::make_strand(*rt.ioc));
  rt.pool = std::make_unique<asio::thread_pool>(kPoolThreads);
  // The range sync reaches the node only through these hooks, each capturing this node. A hook
  // that touches the tables must take mu itself, as adopted does, so none may be called with mu
  // already held.
  RangeSync::Hooks h;
  h.chain = &chainState;
  h.post = [this](std::function<void()> fn) { asio::post(*rt.pool, std::move(fn)); };
  h.adopted = [this](const RangePage& page) {
    std::unique_lock lk(mu);
    noteDelivered(page.peer->id, true);
  };
  h.ban = [this](const std::shared_ptr<p2pPeer>& p, const Error& e) { banPeer(p, "invalid branch: " + e.message()); };
  h.refused = [this](const Error& e) {
    counts.rejectedBlks.fetch_add(1);
    noteStoreFailure(e);
  };
  h.log = [this](const std::string& line) { logf("%s", line.c_str()); };
  h.failed = [this](const std::shared_ptr<p2pPeer>& p, const std::string& why) { noteSyncFault(p, why); };
  rangeSync = std::make_unique<RangeSync>(std::move(h));
  // The chain state is held by reference and may be shared, so it keeps callbacks into this node
  // from here on. The destructor withdraws both registrations before it takes anything down.
  following = chainState.follow([this](const ChainEvent& e) { onChainEvent(e); });
  chainState.fetchGapsWith({[this](const GapAsk& g) { askGap(g); }, [this](const std::string& h) { forgetBlock(h); }});
}

// The order matters. Callbacks from outside are cut first, then the context is cancelled and the
// connections closed, then the threads end, and only after that are the tables and the io_context
// released.
P2PNode::Impl::~Impl() {
  following.reset();  // no change of the chain reaches a node being taken down
  chainState.fetchGapsWith({});
  life.ctxDone.reset();
  ctx.cancel();
  endAll();
  // Without the work guard, run() returns as soon as no handler is left, which is what the wait
  // below looks for.
  rt.work.reset();
  // Give the tasks a moment to see their sockets close, then stop whatever is left.
  auto until = SteadyClock::now() + std::chrono::seconds(3);
  // Polls every 5 ms for at most 3 seconds. A node that was never started has no threads and skips
  // the wait, since nothing would ever stop its io_context.
  while (!rt.ioc->stopped() && SteadyClock::now() < until && !rt.ioThreads.empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The pool is joined while the io_context still exists, because a pool task may post its result
  // back to it. After this line no pool task can touch the node.
  rt.pool->join();
  rt.ioc->stop();
  for (auto& t : rt.ioThreads) t.join();
  // Everything that holds a strand or a socket goes before the io_context; coroutine
  // frames still pending are destroyed with it, while every table is still alive.
  {
    std::unique_lock lk(mu);
    peers.clear();
  }
  live.clear();
  rt.acceptor.reset();
  rt.loopStrand.reset();
  rt.ioc.reset();
}

// The chain state lives on the heap, so the reference given to the node stays valid when its
// ownership moves into the node. If building fails, it is freed here with the local pointer.
Result<std::unique_ptr<P2PNode>> newP2PNode(ChainStore& chain, P2PConfig cfg) {
  auto own = std::make_unique<ChainState>(chain);
  ChainState& state = *own;
  auto node = newP2PNode(state, std::move(cfg));
  if (node) node.value()->ownState_ = std::move(own);
  return node;
}

Result<std::unique_ptr<P2PNode>> newP2PNode(ChainState& state, P2PConfig cfg) {
  // The same id names the peer and goes into its certificate. It is drawn anew for each node
  // built, so it does not survive a restart.
  std::string id = randomPeerID();
  auto cert = GenerateSelfSignedCert(id);
  if (!cert) return cert.error();
  std::unique_ptr<P2PNode> node(new P2PNode());
  node->impl_ = std::make_unique<P2PNode::Impl>(*node, state, std::move(cfg), id, std::move(cert).value());
  auto& im = *node->impl_;
  // Both TLS contexts get the same setting, so the node offers or withholds the node-link protocol
  // alike on accepted and dialled connections.
  const bool link = !im.cfg.StandardProtocolOnly;
  if (auto st = configureServerTLS(im.rt.serverTLS.native_handle(), im.cert, link); !st.ok()) return st.error();
  if (auto st = configureClientTLS(im.rt.clientTLS.native_handle(), link); !st.ok()) return st.error();
  auto now = std::chrono::system_clock::now();
  for (const auto& b : im.cfg.Bootstrap) {
    auto t = trimSpace(b);
    if (!t.empty()) im.knownAddrs.pin(std::string(t), now);
  }
  im.loadPeersFile();
  im.loadTrustFiles();
  return node;
}

P2PNode::P2PNode() = default;
P2PNode::~P2PNode() = default;

// ---------------------------------------------------------------- start and stop

Status P2PNode::Impl::start(const Context& parent) {
  // Held for the whole start, so that Stop cannot mark the node stopped halfway through. A node
  // starts at most once, but a failed listen returns before started is set, and Start may then be
  // tried again.
  std::lock_guard lifeLock(life.mu);
  if (life.started) return Error("p2p node already started");
  if (life.stopped) return Error("p2p node stopped");
  Context nodeCtx = parent.withCancel();

  if (cfg.Public) {
    std::string addr = cfg.ListenAddr.empty() ? ":3090" : cfg.ListenAddr;
    auto fail = [&](const std::string& cause) { return Error::wrap(strf("p2p listen %s: ", addr.c_str()), Error(cause)); };
    auto hp = splitHostPort(addr);
    if (!hp) return fail("address " + addr + ": missing port in address");
    boost::system::error_code ec;
    std::vector<tcp::endpoint> eps;
    // With no host, the IPv6 wildcard is put before the IPv4 one. The port 0 given here is a
    // placeholder, replaced below once the port text has been parsed.
    if (hp->host.empty()) {
      eps.emplace_back(tcp::v6(), 0);
      eps.emplace_back(tcp::v4(), 0);
    } else {
      tcp::resolver r(*rt.ioc);
      auto res = r.resolve(hp->host, hp->port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
      if (ec) return fail(ec.message());
      for (const auto& e : res) eps.push_back(e.endpoint());
    }
    unsigned long port = 0;
    // stoul stops at the first character it cannot read, so the length is compared too: "3090x"
    // uses 4 of 5 characters and is refused, as is 70000. Empty text makes stoul throw and ends in
    // the same message.
    try {
      size_t used = 0;
      port = std::stoul(hp->port, &used);
      if (used != hp->port.size() || port > 65535) throw std::out_of_range("port");
    } catch (...) {
      return fail("address " + hp->port + ": invalid port");
    }
    auto acc = std::make_unique<tcp::acceptor>(*rt.loopStrand);
    for (auto& ep : eps) ep.port(static_cast<unsigned short>(port));
    if (auto st = net::listenOnFirst(*acc, eps, hp->host.empty()); !st.ok()) return fail(st.error().message());
    // Read back from the socket rather than from the configuration: with port 0 the system picks
    // the port, and only the socket knows which.
    rt.listenAddr = joinHostPort(acc->local_endpoint().address().to_string(),
                                 std::to_string(acc->local_endpoint().port()));
    if (cfg.AdvertiseAddr.empty()) cfg.AdvertiseAddr = rt.listenAddr;
    rt.acceptor = std::move(acc);
  }

  ctx = nodeCtx;
  life.started.store(true);
  // The work guard must exist before the threads start, or run() could find nothing to do and
  // return at once.
  rt.work.emplace(rt.ioc->get_executor());
  for (int i = 0; i < kIoThreads; ++i) rt.ioThreads.emplace_back([this] { rt.ioc->run(); });
  // The loops share one strand, so the acceptor and the list of loop timers need no lock as long
  // as they are touched only there.
  if (rt.acceptor) asio::co_spawn(*rt.loopStrand, acceptLoop(), asio::detached);
  asio::co_spawn(*rt.loopStrand, dialLoop(), asio::detached);
  asio::co_spawn(*rt.loopStrand, heartbeatLoop(), asio::detached);
  asio::co_spawn(*rt.loopStrand, rangeStallLoop(), asio::detached);
  // The end of the caller's context ends the node's tasks as Stop does, and first keeps
  // what its outbound peers were: once their connections close there is nothing to save.
  life.ctxDone = ctx.onDone([this] {
    rememberOutbound();
    endAll();
  });
  return {};
}

// Outbound peers are remembered while they are still connected, since the table is emptied further
// down. A Stop before Start also marks the node stopped, and a later Start then fails.
void P2PNode::Impl::stop() {
  if (life.started) rememberOutbound();
  {
    std::lock_guard lifeLock(life.mu);
    if (!life.stopped) {
      life.stopped = true;
      if (life.started) ctx.cancel();
    }
  }
  endAll();
  {
    std::unique_lock lk(mu);
    for (auto& [id, p] : peers) p->close();
    peers.clear();
  }
  savePeersFile();
  saveTried();
}

void P2PNode::Impl::endAll() {
  // Before the start there are no loops to wake and no connections to close.
  if (!life.started) return;
  live.closeAll();
  // Posted because the acceptor and the timers belong to the loop strand, while this can be called
  // from another thread. Cancelling a timer wakes its loop, which then sees the ended context and
  // leaves.
  asio::post(*rt.loopStrand, [this] {
    boost::system::error_code ec;
    if (rt.acceptor) rt.acceptor->close(ec);
    for (auto* t : rt.loopTimers) t->cancel();
  });
}

std::shared_ptr<PeerTransport> P2PNode::Impl::newConn(asio::ssl::context& tls) { return newConn(tls, asio::make_strand(*rt.ioc)); }

// dialPeer passes in the strand it runs on, so that its coroutine and the connection's handlers
// never run at the same time. Accepted connections get a strand of their own.
std::shared_ptr<PeerTransport> P2PNode::Impl::newConn(asio::ssl::context& tls, Strand s) {
  return std::make_shared<PeerTransport>(s, tls, timings);
}

// Answers true when the node is ending. The context is checked before the wait as well, because
// cancelling a timer affects only a wait already pending: a loop arriving later would sleep its
// full time. The wait's error is ignored, as the context alone decides.
awaitable<bool> P2PNode::Impl::sleepLoop(asio::steady_timer& t, SteadyClock::duration d) {
  if (ctx.done()) co_return true;
  t.expires_after(d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return ctx.done();
}

// ---------------------------------------------------------------- accepting

awaitable<void> P2PNode::Impl::acceptLoop() {
  asio::steady_timer pause(*rt.loopStrand);
  // The list holds a pointer into this coroutine's frame, so each loop must erase its timer before
  // it returns.
  rt.loopTimers.push_back(&pause);
  for (;;) {
    auto c = newConn(rt.serverTLS);
    boost::system::error_code ec;
    co_await rt.acceptor->async_accept(c->socket(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ctx.done() || !rt.acceptor->is_open()) break;
      // An error with the acceptor still open, such as running out of file descriptors, may last a
      // while; the pause keeps the loop from spinning on it.
      if (co_await sleepLoop(pause, std::chrono::milliseconds(100))) break;
      continue;
    }
    boost::system::error_code rec;
    // Frames are whole writes; waiting to coalesce them only adds round trips.
    c->socket().set_option(tcp::no_delay(true), rec);
    auto ep = c->socket().remote_endpoint(rec);
    std::string remoteAddr = rec ? std::string() : endpointText(ep);
    std::string remoteIP = hostPart(remoteAddr);
    // Checked before the TLS handshake, so that a banned address costs no cryptography. The peer's
    // id is not known yet, so only its address can match.
    if (isBanned(remoteIP, "")) {
      c->closeNow();
      continue;
    }
    // A flood of half-open handshakes is refused at once rather than queued.
    if (!handshakes.take(remoteIP)) {
      c->closeNow();
      continue;
    }
    startSession(*this, c, SessionStart{.inbound = true, .remoteAddr = std::move(remoteAddr)});
  }
  std::erase(rt.loopTimers, &pause);
}

// ---------------------------------------------------------------- dialling

awaitable<void> P2PNode::Impl::dialLoop() {
  asio::steady_timer t(*rt.loopStrand);
  rt.loopTimers.push_back(&t);
  for (;;) {
    if (ctx.done()) break;
    dialKnownPeers();
    saveAnchors();
    // The first pass runs as soon as the node starts; the interval lies between passes.
    if (co_await sleepLoop(t, timings.dialInterval)) break;
  }
  std::erase(rt.loopTimers, &t);
}

// Candidates are chosen under a shared lock, then each is checked again and reserved under the
// exclusive one. The dials run on their own strands, so a slow one does not delay the loop.
void P2PNode::Impl::dialKnownPeers() {
  counts.dialPasses.fetch_add(1);
  std::vector<std::string> picks;
  {
    std::shared_lock lk(mu);
    if (peers.size() >= static_cast<size_t>(kMaxPeers)) return;
    // Every form under which a connected peer is known, so that none is dialled again.
    std::unordered_set<std::string> connected, groups;
    int outbound = 0;
    for (auto& [id, p] : peers) {
      // Only this node's own dials fill the outbound share and occupy an address group. An inbound
      // peer may be any number of connections from one place and says nothing about how well the
      // dials are spread.
      if (!p->inbound) {
        ++outbound;
        if (auto g = dialGroup(p->dialAddr.empty() ? p->remoteAddr : p->dialAddr); !g.empty()) groups.insert(g);
      }
      connected.insert(canonicalAddr(p->remoteAddr));
      if (!p->dialAddr.empty()) connected.insert(canonicalAddr(p->dialAddr));
      // An inbound connection comes from a temporary port, so its remote address is not one to
      // dial. The port the peer says it listens on is therefore also joined to the address it was
      // seen at.
      if (auto hp = splitHostPort(p->listenAddr)) {
        connected.insert(canonicalAddr(p->listenAddr));
        if (!p->remoteIP.empty()) connected.insert(canonicalAddr(joinHostPort(p->remoteIP, hp->port)));
      }
    }
    // A node whose outbound share is met dials nothing; one below it keeps what it lacks,
    // and a few more, in flight.
    const int lacking = kOutboundSlots - outbound;
    // With 5 outbound peers and 1 dial in flight, 3 are lacking and room is 3 + 3 - 1 = 5. With
    // none of either it is 8 + 3 = 11, the value of kMaxOutboundDials. With 8 outbound peers
    // nothing is dialled.
    const int room = lacking + kExtraDials - counts.outboundDials.load();
    if (lacking <= 0 || room <= 0) return;
    for (const auto& d : dialing)
      if (auto g = dialGroup(d); !g.empty()) groups.insert(g);
    const std::string ownA = canonicalAddr(cfg.AdvertiseAddr), ownL = canonicalAddr(rt.listenAddr);
    picks = knownAddrs.pickDials(
        static_cast<size_t>(room), SteadyClock::now(),
        [&](const std::string& a) {
          // The node's own addresses can come back to it through other peers, so they are passed
          // over in both the configured and the canonical form.
          if (a == cfg.AdvertiseAddr || a == rt.listenAddr) return true;
          std::string c = canonicalAddr(a);
          return c == ownA || c == ownL || connected.count(c) != 0 || dialing.count(c) != 0;
        },
        rt.dialRng, groups);
  }
  for (const auto& addr : picks) {
    if (isBanned(hostPart(addr), "")) continue;
    const std::string key = canonicalAddr(addr);
    {
      std::unique_lock lk(mu);
      // The lock was released since the picks were made, and two picks may share one canonical
      // form. The key and the counter are taken together here and given back together by
      // releaseDial.
      if (dialing.count(key)) continue;
      if (counts.outboundDials.load() >= kMaxOutboundDials) break;
      dialing.insert(key);
      counts.outboundDials.fetch_add(1);
    }
    auto strand = asio::make_strand(*rt.ioc);
    asio::co_spawn(
        strand,
        [this, strand, addr]() -> awaitable<void> { (void)co_await dialPeer(strand, addr, true); },
        asio::detached);
  }
}

// Must run exactly once for each slot taken: the counter goes down even if the address is no
// longer in the table, so a second call would allow too many dials.
void P2PNode::Impl::releaseDial(const std::string& addr) {
  {
    std::unique_lock lk(mu);
    dialing.erase(canonicalAddr(addr));
  }
  counts.outboundDials.fetch_sub(1);
}

// With fromPass the caller has reserved a slot, and each failing return here must give it back.
// After a successful connect that duty passes to the session. A dial through DialPeer holds no
// slot.
awaitable<Status> P2PNode::Impl::dialPeer(Strand strand, std::string addr, bool fromPass) {
  auto releaseSlot = [&] {
    if (fromPass) releaseDial(addr);
  };
  auto hp = splitHostPort(addr);
  if (!hp) {
    releaseSlot();
    co_return Error("address " + addr + ": missing port in address");
  }
  auto c = newConn(rt.clientTLS, strand);
  // Registering fails once the node is closing its connections; going on would open a socket that
  // nothing closes.
  if (!live.add(c)) {
    releaseSlot();
    co_return Error("p2p node stopped");
  }
  c->startWatchdog();
  c->setDeadline(timings.dial);  // resolving and connecting together
  Status result;
  boost::system::error_code ec;
  std::vector<tcp::endpoint> eps;
  unsigned long port = 0;
  bool portOk = false;
  try {
    size_t used = 0;
    port = std::stoul(hp->port, &used);
    portOk = used == hp->port.size() && port <= 65535;
  } catch (...) {
  }
  // An error here means only that the host is not a literal address and has to be resolved as a
  // name. A bad port is reported first, before any lookup.
  auto ip = asio::ip::make_address(hp->host, ec);
  if (!portOk) {
    result = Error("dial tcp " + addr + ": unknown port");
  } else if (!ec) {
    eps.emplace_back(ip, static_cast<unsigned short>(port));
  } else {
    auto res = co_await c->resolve(hp->host, hp->port);
    if (!res) result = Error("dial tcp " + addr + ": " + res.error().message());
    else eps = std::move(res).value();
  }
  if (result.ok()) {
    ec = co_await c->connect(eps);
    if (ec) result = Error("dial tcp " + addr + ": " + ec.message());
  }
  if (!result.ok()) {
    c->closeNow();
    noteConnEnd(addr, {}, false);
    live.drop(c.get());
    releaseSlot();
    co_return result;
  }
  // The dial limit covers reaching the peer only; left set, it would cut off the session that
  // follows.
  c->clearDeadline();
  boost::system::error_code rec;
  c->socket().set_option(tcp::no_delay(true), rec);
  auto ep = c->socket().remote_endpoint(rec);
  // The session releases the dial pass's slot when its hello phase ends.
  startSession(*this, c,
               SessionStart{.remoteAddr = rec ? addr : endpointText(ep), .dialled = addr, .holdsDialSlot = fromPass});
  // Success means that the TCP connection stands. The TLS handshake and the hello come later in
  // the session and can still fail.
  co_return Status();
}

// ---------------------------------------------------------------- heartbeat

awaitable<void> P2PNode::Impl::rangeStallLoop() {
  asio::steady_timer t(*rt.loopStrand);
  rt.loopTimers.push_back(&t);
  // Short enough to notice either limit in time: by default the smaller of 10 s / 4 = 2.5 s and 1
  // s / 2 = 0.5 s, so 0.5 s. The 10 ms floor keeps shortened test limits from turning this into a
  // busy loop.
  const auto step = std::max<SteadyClock::duration>(std::min(timings.rangeStall / 4, timings.rangeSlowFloor / 2),
                                                    std::chrono::milliseconds(10));
  for (;;) {
    if (co_await sleepLoop(t, step)) break;
    rangeSync->checkStalls(timings.rangeStall, timings.rangeSlowFactor, timings.rangeSlowFloor);
    // Kept blocks' gaps, on the rt.pool: appending a kept block waits for the store's lock.
    if (!tendingGaps.exchange(true))
      asio::post(*rt.pool, [this] {
        // The flag was set before posting and is cleared only at the end, so at most one such task
        // exists. While the store is slow, later rounds skip it instead of piling up on the pool.
        chainState.tendGaps();
        tendingGaps.store(false);
      });
  }
  std::erase(rt.loopTimers, &t);
}

awaitable<void> P2PNode::Impl::heartbeatLoop() {
  asio::steady_timer t(*rt.loopStrand);
  rt.loopTimers.push_back(&t);
  for (;;) {
    if (co_await sleepLoop(t, timings.heartbeat)) break;
    assembly.expire(SteadyClock::now());  // blocks whose peers went quiet give back their memory
    // A copy of the table, so that mu is not held while the chain is read and the pings are
    // queued. A peer that joins meanwhile gets its first ping in the next round.
    std::vector<std::shared_ptr<p2pPeer>> list;
    {
      std::shared_lock lk(mu);
      for (auto& [id, p] : peers) list.push_back(p);
    }
    P2PFrame ping = co_await offload([this] {
      P2PFrame f;
      f.Type = "ping";
      f.Height = chain.height();
      f.HeadHash = chain.headHash();
      f.CumWork = chain.totalWork();
      return f;
    });
    // Stored before the ping goes out, so that a quick answer is not measured from the previous
    // heartbeat. One nonce serves all peers of the round.
    counts.heartbeatSentAt.store(SteadyClock::now().time_since_epoch().count());
    ping.Nonce = ++counts.heartbeats;
    relay(list, ping);
  }
  std::erase(rt.loopTimers, &t);
}

// ---------------------------------------------------------------- bans and log

std::optional<std::string> P2PNode::Impl::isBanned(std::string_view ip, std::string_view id) const {
  // The current time is passed in so that an expired ban no longer counts, even while its record
  // is still in the table.
  std::shared_lock lk(mu);
  return bans.isBanned(ip, id, std::chrono::system_clock::now());
}

// Bans for 24 hours under the peer's id and, separately, under its address, so that a new id from
// the same address does not get around it. Loopback addresses are spared, because all nodes on
// this machine share them.
void P2PNode::Impl::banPeer(const std::shared_ptr<p2pPeer>& p, const std::string& reason) {
  auto now = std::chrono::system_clock::now();
  std::string at = rfc3339Seconds(now);
  std::string exp = rfc3339Seconds(now + std::chrono::hours(24));
  {
    std::unique_lock lk(mu);
    if (!p->id.empty()) bans.put(BanRecord{"peer:" + p->id, p->id, p->remoteIP, reason, at, exp}, now);
    if (!p->remoteIP.empty() && !isLoopbackIP(p->remoteIP))
      bans.put(BanRecord{"ip:" + p->remoteIP, p->id, p->remoteIP, reason, at, exp}, now);
    // The entry is removed only if it is this very connection; a newer one under the same id may
    // have taken its place.
    auto it = peers.find(p->id);
    if (it != peers.end() && it->second == p) peers.erase(it);
  }
  p->close();
  logf("BANNED peer %s (%s): %s", p->id.c_str(), p->remoteAddr.c_str(), reason.c_str());
}

void P2PNode::Impl::logf(const char* fmt, ...) {
  // Without a log callback the line is not even formatted. The callback runs on the calling
  // thread, so callers should not hold mu if it may ask the node for anything.
  if (!cfg.OnLog) return;
  va_list ap;
  va_start(ap, fmt);
  std::string line = vstrf(fmt, ap);
  va_end(ap);
  cfg.OnLog(line);
}

// ---------------------------------------------------------------- peer book

std::string P2PNode::Impl::peersFilePath() const { return (std::filesystem::path(cfg.DataDir) / "peers.json").string(); }

// The book is optional: a missing, oversized, unreadable or unparsable file leaves the known
// addresses as they are, and the node starts all the same.
void P2PNode::Impl::loadPeersFile() {
  // A save cut short by a crash leaves its temporary file beside the book.
  for (const char* name : {"peers.json", "tried.json", "anchors.json"}) (void)removeLeftovers(bookFilePath(name));
  std::ifstream in(peersFilePath(), std::ios::binary);
  if (!in) return;
  std::string text;
  char buf[65536];
  // The last, shorter read sets the stream's fail state but still delivers bytes, so gcount is
  // checked as well. Without it the end of the file would be lost.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxPeersFileBytes) return;  // not a book this node wrote: ignored whole
  }
  // A read error would leave a truncated text, so nothing of it is used.
  if (in.bad()) return;
  auto addrs = parsePeersFile(text);
  if (!addrs) return;
  auto now = std::chrono::system_clock::now();
  std::unique_lock lk(mu);
  for (auto& a : *addrs) knownAddrs.record(a, now);
}

void P2PNode::Impl::savePeersFile() {
  std::vector<std::string> addrs;
  {
    // The lock covers only the copying of addresses; encoding and writing the file happen without
    // it, so a slow disk does not block the peers.
    std::shared_lock lk(mu);
    // Tried addresses first, so that the cap keeps them rather than what peers taught.
    addrs = knownAddrs.tried(kMaxSavedPeers);
    for (auto& [a, e] : knownAddrs.entries()) {
      if (addrs.size() >= kMaxSavedPeers) break;
      if (!e.good) addrs.push_back(a);
    }
  }
  std::string text = encodePeersFile(addrs);
  // Written beside it, synced and renamed over it, so that a crash never leaves half a
  // book; a failed save keeps the old one.
  (void)replaceFile(peersFilePath(), text, 0644);
}

// ---------------------------------------------------------------- public face

Status P2PNode::Start(const Context& ctx) { return impl_->start(ctx); }
void P2PNode::Stop() { impl_->stop(); }
const std::string& P2PNode::peerID() const { return impl_->peerID; }
// Empty until a public node has started, and it stays empty on a node that does not listen.
std::string P2PNode::ListenAddrString() const { return impl_->rt.listenAddr; }
std::string P2PNode::AdvertiseAddr() const { return impl_->cfg.AdvertiseAddr; }
const P2PConfig& P2PNode::config() const { return impl_->cfg; }
ChainStore& P2PNode::chain() const { return impl_->chain; }
ChainState& P2PNode::chainState() const { return impl_->chainState; }

Status P2PNode::DialPeer(const std::string& addr) {
  auto& im = *impl_;
  {
    // Released before the dial begins, since Stop needs this lock and a dial can take seconds.
    std::lock_guard lifeLock(im.life.mu);
    if (!im.life.started || im.life.stopped) return Error("p2p node not running");
  }
  // The call blocks until the dial ends, and the dial itself needs these threads. If they all
  // waited here, none would be left to finish it.
  if (im.rt.ioc->get_executor().running_in_this_thread()) return Error("DialPeer called from a node thread");
  auto strand = asio::make_strand(*im.rt.ioc);
  auto fut = asio::co_spawn(strand, im.dialPeer(strand, addr, false), asio::use_future);
  return fut.get();
}

int64_t P2PNode::PeerCount() const {
  std::shared_lock lk(impl_->mu);
  return static_cast<int64_t>(impl_->peers.size());
}
int64_t P2PNode::MempoolCount() const {
  std::shared_lock lk(impl_->mu);
  return static_cast<int64_t>(impl_->mempool.size());
}
int64_t P2PNode::BanCount() const {
  std::shared_lock lk(impl_->mu);
  return static_cast<int64_t>(impl_->bans.size());
}
// The counters are atomic and read without mu, so two of them read in a row may belong to slightly
// different moments.
int64_t P2PNode::verifiedTxs() const { return impl_->counts.verifiedTxs.load(); }
int64_t P2PNode::rejectedTxs() const { return impl_->counts.rejectedTxs.load(); }
int64_t P2PNode::rejectedBlks() const { return impl_->counts.rejectedBlks.load(); }
SyncProgress P2PNode::syncProgress() const { return impl_->rangeSync->progress(); }
int64_t P2PNode::heavierForksRefused() const { return impl_->alerts.heavierForks.load(); }

P2PNode::SnapshotTables P2PNode::snapshotTables() const {
  SnapshotTables t;
  // One lock covers all three tables, so the peers, the bans and the mempool count belong to the
  // same moment. Everything is copied, and the result stays valid after the lock is gone.
  std::shared_lock lk(impl_->mu);
  t.peers.reserve(impl_->peers.size());
  for (auto& [id, p] : impl_->peers)
    t.peers.push_back(PeerInfo{p->id, p->remoteAddr, p->listenAddr, p->inbound, p->height, p->headHash, p->cumWork,
                               p->tlsCurve, rfc3339Seconds(p->connected)});
  t.bans.reserve(impl_->bans.size());
  impl_->bans.forEach([&](const BanRecord& r) { t.bans.push_back(r); });
  t.mempoolCount = static_cast<int64_t>(impl_->mempool.size());
  return t;
}

}  // namespace kiv
