// One connection from its handshake to its end, and the handling of every frame type.
#include <algorithm>

#include "core/text.hpp"
#include "p2p/node_impl.hpp"

namespace kiv {

namespace {

struct FrameRead {
  P2PFrame frame;
  Status err;
};

// Reads one frame; the caller has set the deadline. The length is checked before the
// text's buffer is made.
awaitable<FrameRead> readFrame(p2pPeer& p) {
  FrameRead r;
  uint8_t hdr[4];
  boost::system::error_code ec;
  co_await asio::async_read(p.stream, asio::buffer(hdr, 4), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    r.err = Error(ec.message());
    co_return r;
  }
  uint32_t n = getFrameHeader(hdr);
  if (auto e = checkFrameSize(n)) {
    r.err = std::move(e);
    co_return r;
  }
  std::string text(n, '\0');
  co_await asio::async_read(p.stream, asio::buffer(text.data(), n), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    r.err = Error(ec.message());
    co_return r;
  }
  auto d = decodeFrame(text);
  if (!d) {
    r.err = d.error();
    co_return r;
  }
  r.frame = std::move(d).value();
  co_return r;
}

// Errors of a branch that show a broken rule, as opposed to one this node cannot use now.
bool branchErrorBans(const Error& e) {
  static constexpr const char* kWords[] = {"mismatch", "exceeds target", "ML-DSA-65", "finality", "invalid genesis"};
  for (const char* w : kWords)
    if (e.contains(w)) return true;
  return false;
}

struct ChainView {
  int64_t height = -1;
  std::string headHash;
  double work = 0;
};

}  // namespace

awaitable<P2PFrame> P2PNode::Impl::makeHelloFrame() {
  ChainView v = co_await offload([this] { return ChainView{chain.height(), chain.headHash(), chain.totalWork()}; });
  P2PFrame f;
  f.Type = "hello";
  f.Proto = kP2PProto;
  f.Version = kSoftwareVersion;
  f.PeerID = peerID;
  f.Genesis = cfg.GenesisHash;
  f.ListenAddr = cfg.AdvertiseAddr;
  f.Height = v.height;
  f.HeadHash = v.headHash;
  f.CumWork = v.work;
  co_return f;
}

void P2PNode::Impl::sendGetBlocks(p2pPeer& p, int64_t from, int64_t limit) {
  P2PFrame f;
  f.Type = "get_blocks";
  f.FromHeight = from;
  f.Limit = limit;
  (void)p.send(f);
}

awaitable<void> P2PNode::Impl::handleConn(std::shared_ptr<p2pPeer> p, bool inbound, std::string dialled) {
  // The handshake slot (accepted connections, and dials of the dial pass) is held until
  // the hello phase ends one way or the other.
  bool slotHeld = true;
  auto releaseSlot = [&] {
    if (!slotHeld) return;
    slotHeld = false;
    if (inbound) inboundHandshakes.fetch_sub(1);
    else if (p->holdsDialSlot) {
      p->holdsDialSlot = false;
      outboundDials.fetch_sub(1);
    }
  };
  auto endEarly = [&] {
    p->closeNow();
    dropLive(p.get());
    releaseSlot();
  };

  if (inbound) {
    if (!addLive(p)) {
      endEarly();
      co_return;
    }
    asio::co_spawn(p->strand, p2pPeer::watchdog(p), asio::detached);
  }
  p->inbound = inbound;

  // 1-2. Handshake within 8 seconds (closing on the node's end too), then the PQ check.
  boost::system::error_code ec;
  p->setOpDeadline(timings.handshake);
  co_await p->stream.async_handshake(inbound ? asio::ssl::stream_base::server : asio::ssl::stream_base::client,
                                     asio::redirect_error(asio::use_awaitable, ec));
  p->clearOpDeadline();
  if (ec || p->closed.load()) {
    endEarly();
    co_return;
  }
  auto check = VerifyPQHandshake(p->stream.native_handle());
  if (check.err) {
    endEarly();
    co_return;
  }

  // 3. The record.
  p->tlsCurve = check.state.group;
  p->connected = std::chrono::system_clock::now();
  p->listenAddr = dialled;

  // 4. Our hello goes first, written directly so that its failure ends the connection.
  P2PFrame hello = co_await makeHelloFrame();
  auto wire = encodeFrameWire(hello);
  if (!wire || p->closed.load()) {
    endEarly();
    co_return;
  }
  p->writeDeadline = SteadyClock::now() + timings.write;
  p->armWatchdog(p->writeDeadline);
  co_await asio::async_write(p->stream, asio::buffer(*wire), asio::redirect_error(asio::use_awaitable, ec));
  p->writeDeadline = SteadyClock::time_point::max();
  if (ec || p->closed.load()) {
    endEarly();
    co_return;
  }

  // 5-9. Their hello within 10 seconds, and its checks.
  p->setOpDeadline(timings.hello);
  FrameRead hr = co_await readFrame(*p);
  p->clearOpDeadline();
  if (hr.err) {
    endEarly();
    co_return;
  }
  const P2PFrame& h = hr.frame;
  bool ok = h.Type == "hello" && h.Proto == kP2PProto;
  ok = ok && (cfg.GenesisHash.empty() || h.Genesis == cfg.GenesisHash);
  ok = ok && !h.PeerID.empty() && h.PeerID != peerID;
  ok = ok && !isBanned(p->remoteIP, h.PeerID);
  if (!ok) {
    endEarly();
    co_return;
  }

  // 10-11. Registration.
  p->id = h.PeerID;
  if (!h.ListenAddr.empty()) p->listenAddr = h.ListenAddr;
  bool registered = false;
  {
    std::unique_lock lk(mu);
    p->height = h.Height;
    p->headHash = h.HeadHash;
    p->cumWork = h.CumWork;
    if (!p->closed.load() && !peers.count(p->id) && peers.size() < static_cast<size_t>(kMaxPeers)) {
      peers[p->id] = p;
      registered = true;
      if (!p->listenAddr.empty()) knownAddrs.record(p->listenAddr, std::chrono::system_clock::now());
    }
  }
  if (!registered) {
    endEarly();
    co_return;
  }
  releaseSlot();

  // 13. Peer exchange.
  {
    P2PFrame req;
    req.Type = "pex_req";
    (void)p->send(req);
  }

  // 14. Synchronisation on connect.
  {
    ChainView v = co_await offload([this] { return ChainView{chain.height(), {}, chain.totalWork()}; });
    int64_t H = h.Height;
    double W = h.CumWork;
    if (v.height < H || (H >= 0 && v.work < W)) {
      int64_t from = v.height < 0 ? 0 : (v.height < H ? v.height + 1 : std::max<int64_t>(0, v.height - finalityDepth));
      sendGetBlocks(*p, from, kPageSize);
    }
  }

  // 15. The read loop.
  while (!ctx.done() && !p->closed.load()) {
    p->setOpDeadline(timings.frame);
    FrameRead r = co_await readFrame(*p);
    p->clearOpDeadline();
    if (r.err) break;
    if (!p->limiter.allow()) {
      banPeer(p, "rate limit exceeded");
      break;
    }
    if (!co_await handleFrame(p, std::move(r.frame))) break;
  }

  // 12. Clean-up, once.
  p->closeNow();
  {
    std::unique_lock lk(mu);
    auto it = peers.find(p->id);
    if (it != peers.end() && it->second == p) peers.erase(it);
  }
  dropLive(p.get());
}

awaitable<bool> P2PNode::Impl::handleFrame(std::shared_ptr<p2pPeer> p, P2PFrame f) {
  const std::string& type = f.Type;

  if (type == "ping") {
    ChainView v = co_await offload([this] { return ChainView{chain.height(), chain.headHash(), chain.totalWork()}; });
    P2PFrame pong;
    pong.Type = "pong";
    pong.Nonce = f.Nonce;
    pong.Height = v.height;
    pong.HeadHash = v.headHash;
    pong.CumWork = v.work;
    (void)p->send(pong);
    co_return true;
  }

  if (type == "pong") {
    {
      std::unique_lock lk(mu);
      if (f.Height > p->height) {
        p->height = f.Height;
        p->headHash = f.HeadHash;
        p->cumWork = f.CumWork;
      }
    }
    int64_t h = co_await offload([this] { return chain.height(); });
    if (h < f.Height) sendGetBlocks(*p, std::max<int64_t>(0, h + 1), kPageSize);
    co_return true;
  }

  if (type == "get_blocks") {
    int64_t n = (f.Limit >= 1 && f.Limit <= kPageSize) ? f.Limit : kPageSize;
    int64_t from = std::max<int64_t>(0, f.FromHeight);
    // As many blocks from the first one asked for as fit in one frame; the asker goes on
    // from its new head. A first block too large alone for a frame gets no answer.
    struct Answer {
      std::optional<std::string> text;
      size_t sent = 0;
      bool cut = false;
    };
    Answer a = co_await offload([this, from, n] {
      Answer r;
      r.text = answerGetBlocks(from, n, &r.sent, &r.cut);
      return r;
    });
    if (a.text) (void)p->sendWire(std::make_shared<const std::string>(frameWire(*a.text)));
    // A cut answer means a peer syncing heavy blocks: encode its next frame while it
    // verifies this one.
    if (a.cut && a.sent > 0 && !p->prefetching.exchange(true)) {
      int64_t next = from + static_cast<int64_t>(a.sent);
      asio::post(*pool, [this, p, next] {
        prefetchBlocks(next, kPageSize);
        p->prefetching.store(false);
      });
    }
    co_return true;
  }

  if (type == "block") {
    if (!f.Block) co_return true;
    Block b = std::move(*f.Block);
    bool fresh;
    {
      std::unique_lock lk(mu);
      fresh = seenBlocks.insert(b.Hash);
    }
    if (!fresh) co_return true;
    const int64_t a = b.Height;
    struct Local {
      int64_t height;
      std::optional<std::string> hashAtA;
      std::string headHash;
    };
    Local loc = co_await offload([this, a] {
      Local l{chain.height(), std::nullopt, chain.headHash()};
      if (a >= 0 && a <= l.height) {
        auto got = chain.getBlocks(a, 1);
        if (!got.empty() && got[0].Height == a) l.hashAtA = got[0].Hash;
      }
      return l;
    });
    const int64_t h = loc.height;
    if (a > h + 1) {
      sendGetBlocks(*p, std::max<int64_t>(0, h + 1), kPageSize);
      co_return true;
    }
    // A block at head + 1 on another parent is a fork at the tip: the sender is as honest
    // as we are, so it takes the competing-block path below instead of a refused append.
    if (a == h + 1 && (h < 0 || b.PrevHash == loc.headHash)) {
      if (claimsUnprovenWork(b)) {
        rejectedBlks.fetch_add(1);
        co_return true;
      }
      Status st = co_await offload([this, &b] { return chain.appendVerified(b); });
      if (st) {
        rejectedBlks.fetch_add(1);
        banPeer(p, strf("invalid block #%lld: %s", static_cast<long long>(a), st->message().c_str()));
        co_return false;
      }
      removeMinedTxs(b.TxIds);
      if (cfg.OnNewBlock) cfg.OnNewBlock(b);
      broadcastBlock(p->id, std::move(b));
      co_return true;
    }
    if (loc.hashAtA && *loc.hashAtA == b.Hash) co_return true;
    int64_t fin = std::max<int64_t>(0, h - finalityDepth);
    if (a <= fin) {
      rejectedBlks.fetch_add(1);
      banPeer(p, strf("finality violation: competing block #%lld <= finalized #%lld", static_cast<long long>(a),
                      static_cast<long long>(fin)));
      co_return false;
    }
    if (computeMerkleRoot(b.TxIds) == b.MerkleRoot && computeBlockHash(b) == b.Hash) {
      // Its branch would pass the block check while proving little of its work.
      if (claimsUnprovenWork(b)) {
        rejectedBlks.fetch_add(1);
        co_return true;
      }
      sendGetBlocks(*p, std::max<int64_t>(0, a - 1), kBranchPage);
      co_return true;
    }
    rejectedBlks.fetch_add(1);
    banPeer(p, strf("forged block hash/merkle at height #%lld", static_cast<long long>(a)));
    co_return false;
  }

  if (type == "blocks") {
    if (f.Blocks.empty()) co_return true;
    // A branch credited with work its hashes do not show is refused whole, without a ban.
    for (const auto& b : f.Blocks) {
      if (claimsUnprovenWork(b)) {
        rejectedBlks.fetch_add(1);
        co_return true;
      }
    }
    std::vector<std::vector<std::string>> minedIds;
    minedIds.reserve(f.Blocks.size());
    for (const auto& b : f.Blocks) minedIds.push_back(b.TxIds);
    struct Adopt {
      bool changed = false;
      Status err;
      std::optional<Block> head;
    };
    std::vector<Block> branch = std::move(f.Blocks);
    Adopt r = co_await offload([this, &branch] {
      int64_t oldHeight = chain.height();
      std::string oldHead = chain.headHash();
      auto res = chain.TryAdoptBranch(std::move(branch));
      Adopt a{res.changed, std::move(res.err), std::nullopt};
      if (a.changed && !a.err) a.head = chain.headCopy();
      // Blocks were replaced (not only appended): encoded texts above the seam may be stale.
      if (a.changed && oldHeight >= 0) {
        auto at = chain.getBlocks(oldHeight, 1);
        if (at.empty() || at[0].Hash != oldHead) blockTexts.clear();
      }
      return a;
    });
    if (r.err) {
      rejectedBlks.fetch_add(1);
      if (branchErrorBans(*r.err)) {
        banPeer(p, "invalid branch: " + r.err->message());
        co_return false;
      }
      co_return true;
    }
    if (!r.changed) co_return true;
    for (const auto& ids : minedIds) removeMinedTxs(ids);
    if (r.head) {
      // The next page is asked for first, so that the peer prepares it while the new head
      // is handed on and relayed.
      int64_t headHeight = r.head->Height;
      int64_t peerHeight;
      {
        std::shared_lock lk(mu);
        peerHeight = p->height;
      }
      if (headHeight < peerHeight) sendGetBlocks(*p, headHeight + 1, kPageSize);
      if (cfg.OnNewBlock) cfg.OnNewBlock(*r.head);
      broadcastBlock(p->id, std::move(*r.head));
    }
    co_return true;
  }

  if (type == "tx") {
    if (!f.Tx) co_return true;
    P2PTx tx = std::move(*f.Tx);
    TxOutcome out = co_await offload([this, &p, &tx] { return addAndGossipTx(p->id, std::move(tx)); });
    if (out.err) {
      rejectedTxs.fetch_add(1);
      // A valid transfer that only met a full mempool is dropped: its sender did nothing wrong.
      if (out.full) co_return true;
      banPeer(p, "invalid tx: " + out.err->message());
      co_return false;
    }
    co_return true;
  }

  if (type == "pex_req") {
    P2PFrame resp;
    resp.Type = "pex_resp";
    {
      std::shared_lock lk(mu);
      for (const auto& [addr, t] : knownAddrs.entries()) {
        if (resp.Peers.size() >= kMaxPexAnswer) break;
        if (addr.empty() || addr == p->listenAddr) continue;
        resp.Peers.push_back(addr);
      }
    }
    (void)p->send(resp);
    co_return true;
  }

  if (type == "pex_resp") {
    if (f.Peers.size() > kMaxPexResp) {
      banPeer(p, "oversized pex_resp");
      co_return false;
    }
    bool added = false;
    {
      std::unique_lock lk(mu);
      auto now = std::chrono::system_clock::now();
      for (const auto& raw : f.Peers) {
        std::string a(trimSpace(raw));
        if (a.empty() || a.size() > kMaxPexAddrLen || a == cfg.AdvertiseAddr || knownAddrs.contains(a)) continue;
        if (knownAddrs.record(a, now)) added = true;
      }
    }
    if (added) (void)co_await offload([this] {
      savePeersFile();
      return true;
    });
    co_return true;
  }

  // Any other type, a second hello included, is ignored (it was charged to the limiter).
  co_return true;
}

}  // namespace kiv
