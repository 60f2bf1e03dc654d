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

// Reads the text of one frame; the caller has set the deadline. The length is checked
// before the text's buffer is made.
awaitable<Result<std::string>> readFrameText(p2pPeer& p) {
  uint8_t hdr[4];
  boost::system::error_code ec;
  co_await asio::async_read(p.stream, asio::buffer(hdr, 4), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error(ec.message());
  uint32_t n = getFrameHeader(hdr);
  if (auto e = checkFrameSize(n)) co_return *e;
  std::string text(n, '\0');
  co_await asio::async_read(p.stream, asio::buffer(text.data(), n), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error(ec.message());
  co_return text;
}

// Reads and decodes one frame; the caller has set the deadline.
awaitable<FrameRead> readFrame(p2pPeer& p) {
  FrameRead r;
  auto text = co_await readFrameText(p);
  if (!text) {
    r.err = text.error();
    co_return r;
  }
  auto d = decodeFrame(*text);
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
  if (p.send(f)) return;
  if (p.asks.size() >= kMaxAsks) p.asks.pop_front();  // long unanswered
  p.asks.push_back(p2pPeer::PageAsk{from, limit, false});
}

// The request that a "blocks" frame starting at `first` answers (-1: an empty answer,
// which names no height and answers the oldest). Requests before it went unanswered (a
// peer sends nothing for a page too large for a frame) and are forgotten.
std::optional<p2pPeer::PageAsk> P2PNode::Impl::takeAsk(p2pPeer& p, int64_t first) {
  if (p.asks.empty()) return std::nullopt;
  if (first < 0) {
    auto a = p.asks.front();
    p.asks.pop_front();
    return a;
  }
  for (size_t i = 0; i < p.asks.size(); ++i) {
    if (p.asks[i].from != first) continue;
    auto a = p.asks[i];
    p.asks.erase(p.asks.begin(), p.asks.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return a;
  }
  return std::nullopt;
}

// Keeps pages of a peer's chain asked for from `next` on, each of `pageBlocks` blocks: as
// many as the last answer held when it was cut to fit one frame, else the full page.
// Requests already out that no longer line up with `next` were guesses that an earlier
// page would be full; their answers are dropped. At most kPagesAhead requests are out in
// all, guesses included, so that their answers fit the peer's send queue.
void P2PNode::Impl::askAhead(p2pPeer& p, int64_t next, int64_t pageBlocks) {
  const int64_t peerHeight = recordedHeight(p);
  int out = 0;
  for (auto& a : p.asks) {
    ++out;
    if (a.stale) continue;
    if (a.from == next) next = a.from + a.limit;
    else if (a.from > next) a.stale = true;
  }
  pageBlocks = std::clamp<int64_t>(pageBlocks, 1, kPageSize);
  for (; out < kPagesAhead && next <= peerHeight; ++out, next += pageBlocks) sendGetBlocks(p, next, pageBlocks);
  p.aheadNext = next;
  p.aheadBlocks = pageBlocks;
}

int64_t P2PNode::Impl::recordedHeight(const p2pPeer& p) const {
  std::shared_lock lk(mu);
  return p.height;
}

bool P2PNode::Impl::pageAsked(const p2pPeer& p) {
  for (const auto& a : p.asks)
    if (!a.stale) return true;
  return false;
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

  // 15. The read loop. Frames are charged as they are read and handed, in order, to the
  // connection's frame handler, so that a large frame is decoded while the next one is
  // read; at most a few read frames wait for it.
  asio::co_spawn(p->strand, frameHandler(p), asio::detached);
  while (!ctx.done() && !p->closed.load()) {
    p->setOpDeadline(timings.frame);
    auto text = co_await readFrameText(*p);
    p->clearOpDeadline();
    if (!text) break;
    if (!p->limiter.allow()) {
      banPeer(p, "rate limit exceeded");
      break;
    }
    p->inboxBytes += text->size();
    p->inbox.push_back(std::move(*text));
    p->handlerWake.cancel();
    while ((p->inbox.size() >= kInboxFrames || p->inboxBytes >= kInboxBytes) && !p->closed.load())
      co_await waitOn(p->readerWake);
  }

  // 12. Clean-up, once: the frames read before the end are still handled (unless the
  // handler ended the connection), then any adoption for this peer ends.
  p->readerDone = true;
  p->handlerWake.cancel();
  while (!p->handlerDone) co_await waitOn(p->readerWake);
  p->closeNow();
  co_await waitPages(*p, 0);
  {
    std::unique_lock lk(mu);
    auto it = peers.find(p->id);
    if (it != peers.end() && it->second == p) peers.erase(it);
  }
  dropLive(p.get());
}

// Waits until fewer than `pages` pages of this peer are waiting for adoption (0: until
// every page is adopted). Only the connection's own task waits, on its strand.
awaitable<void> P2PNode::Impl::waitPages(p2pPeer& p, size_t pages) {
  auto busy = [&] { return pages == 0 ? (p.adopting || !p.pages.empty()) : p.pages.size() >= pages; };
  while (busy()) co_await waitOn(p.adoptWait);
}

// Adopts the pages of one peer in the order they came; runs beside the connection's read
// loop, on its strand, while there are pages.
awaitable<void> P2PNode::Impl::adoptPages(std::shared_ptr<p2pPeer> p) {
  while (!p->pages.empty() && !p->closed.load()) {
    p2pPeer::Page page = std::move(p->pages.front());
    p->pages.pop_front();
    p->adoptEnd = page.end;
    co_await adoptPage(p, std::move(page));
    p->adoptWait.cancel();
  }
  p->pages.clear();  // a banned or closed peer's pages are dropped
  p->adopting = false;
  p->adoptEnd = -1;
  p->adoptWait.cancel();
}

awaitable<void> P2PNode::Impl::adoptPage(std::shared_ptr<p2pPeer> p, p2pPeer::Page page) {
  struct Adopt {
    bool changed = false;
    Status err;
    std::optional<Block> head;
    int64_t height = -1;
    bool held = false;  // the chain holds the page's last block
  };
  ChainStore::PreparedBranch* pb = page.branch.get();
  const p2pPeer::Page* pg = &page;
  Adopt r = co_await offload([this, pb, pg] {
    int64_t oldHeight = chain.height();
    std::string oldHead = chain.headHash();
    auto res = chain.TryAdoptBranch(std::move(*pb));
    Adopt a{res.changed, std::move(res.err), std::nullopt, chain.height()};
    if (!a.changed && !a.err && pg->cut) {
      auto last = chain.getBlockHashes(pg->last, 1);
      a.held = !last.empty() && last[0] == pg->lastHash;
    }
    if (a.changed && !a.err) a.head = chain.headCopy();
    // Blocks were replaced (not only appended): encoded texts above the seam may be stale.
    if (a.changed && oldHeight >= 0) {
      auto at = chain.getBlocks(oldHeight, 1);
      if (at.empty() || at[0].Hash != oldHead) blockTexts.clear();
    }
    return a;
  });
  page.branch.reset();
  if (r.err) {
    rejectedBlks.fetch_add(1);
    // Blocks this node asked for (after its head, or from the parent of a competing
    // block) that do not reach back to a block of its chain: the peer is on a fork that
    // began lower. That is no fault of the peer; its branch is asked for again from the
    // finality checkpoint, where it must join.
    const int64_t from = std::max<int64_t>(0, r.height - finalityDepth);
    if (page.asked && from < page.first &&
        r.err->message() == strf("prevHash mismatch at height %lld", static_cast<long long>(page.first))) {
      sendGetBlocks(*p, from, kBranchPage);
      co_return;
    }
    if (branchErrorBans(*r.err)) banPeer(p, "invalid branch: " + r.err->message());
    co_return;
  }
  if (!r.changed) {
    // An answer to this node's request, cut to fit a frame, that held only blocks the chain
    // has: the blocks it asked for (a fork point, a heavier branch) lie further on.
    if (page.asked && page.cut && r.held && page.last < recordedHeight(*p) && !p->closed.load())
      sendGetBlocks(*p, page.last + 1, page.limit);
    co_return;
  }
  for (const auto& ids : page.minedIds) removeMinedTxs(ids);
  if (!r.head) co_return;
  // The next page is asked for first, so that the peer prepares it while the new head is
  // handed on and relayed; not when it was asked for already or is here.
  int64_t headHeight = r.head->Height;
  if (headHeight < recordedHeight(*p) && !pageAsked(*p) && p->pages.empty() && !p->pageArriving && !p->closed.load())
    sendGetBlocks(*p, headHeight + 1, kPageSize);
  if (cfg.OnNewBlock) cfg.OnNewBlock(*r.head);
  broadcastBlock(p->id, std::move(*r.head));
}

awaitable<void> P2PNode::Impl::waitOn(asio::steady_timer& t) {
  t.expires_at(SteadyClock::time_point::max());
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Decodes and handles the frames the read loop takes in, one at a time in their order;
// a large one is decoded on the pool. A frame that does not decode, or whose handling ends
// the connection, closes it.
awaitable<void> P2PNode::Impl::frameHandler(std::shared_ptr<p2pPeer> p) {
  for (;;) {
    while (p->inbox.empty() && !p->readerDone && !p->closed.load()) co_await waitOn(p->handlerWake);
    if (p->closed.load() || p->inbox.empty()) break;
    std::string text = std::move(p->inbox.front());
    p->inbox.pop_front();
    p->inboxBytes -= text.size();
    p->readerWake.cancel();
    Result<P2PFrame> f = Error("");
    if (text.size() >= kDecodeAsideBytes) {
      const std::string* t = &text;
      f = co_await offload([t] { return decodeFrame(*t); });
    } else {
      f = decodeFrame(text);
    }
    if (!f || !co_await handleFrame(p, std::move(f).value())) {
      p->close();
      break;
    }
  }
  p->handlerDone = true;
  p->readerWake.cancel();
}

awaitable<bool> P2PNode::Impl::handleFrame(std::shared_ptr<p2pPeer> p, P2PFrame f) {
  const std::string& type = f.Type;
  // Frames are handled in order: anything after a "blocks" frame sees its outcome.
  if (type != "blocks") {
    co_await waitPages(*p, 0);
    if (p->closed.load()) co_return false;
  }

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
      if (st && st->contains("does not extend head")) {
        // The head moved on since it was read: the block now competes with it.
        rejectedBlks.fetch_add(1);
        sendGetBlocks(*p, std::max<int64_t>(0, a - 1), kBranchPage);
        co_return true;
      }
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
    // Which of this node's requests the frame answers (requests are answered in order).
    auto ask = takeAsk(*p, f.Blocks.empty() ? -1 : f.Blocks.front().Height);
    if (f.Blocks.empty()) co_return true;
    // A page asked for ahead on a guess that did not hold (an earlier page was cut
    // shorter): it does not follow the chain and is asked for again where it does.
    if (ask && ask->stale) {
      if (p->aheadNext >= 0) askAhead(*p, p->aheadNext, p->aheadBlocks);  // its place is free
      co_return true;
    }
    // A branch credited with work its hashes do not show is refused whole, without a ban.
    for (const auto& b : f.Blocks) {
      if (claimsUnprovenWork(b)) {
        rejectedBlks.fetch_add(1);
        co_return true;
      }
    }
    p->pageArriving = true;  // the adoption in progress need not ask for the next page
    std::vector<std::vector<std::string>> minedIds;
    minedIds.reserve(f.Blocks.size());
    for (const auto& b : f.Blocks) minedIds.push_back(b.TxIds);
    const int64_t first = f.Blocks.front().Height, last = f.Blocks.back().Height;
    const int64_t count = static_cast<int64_t>(f.Blocks.size());
    const std::string lastHash = f.Blocks.back().Hash;
    bool linked = true;
    size_t largest = 0;  // an upper estimate of the largest block's text
    for (size_t k = 0; k < f.Blocks.size(); ++k) {
      largest = std::max(largest, json::sizeHint(f.Blocks[k]));
      if (k > 0 && linked)
        linked = f.Blocks[k].Height == f.Blocks[k - 1].Height + 1 && f.Blocks[k].PrevHash == f.Blocks[k - 1].Hash;
    }
    // An answer that continues the chain (as it will stand after the pages before it):
    // the following pages are asked for at once, so that the peer sends them while this
    // one is checked.
    const int64_t expectedHead =
        !p->pages.empty() ? p->pages.back().end : p->adopting ? p->adoptEnd : chain.height();
    const bool extends = linked && first == expectedHead + 1;
    if (ask && extends) {
      // A cut answer: as many blocks as it held, or fewer when blocks as large as its
      // largest would not fit (its first block may have been a small one).
      int64_t fit = std::max<int64_t>(1, static_cast<int64_t>(kMaxFrameSize / (largest + 1)));
      askAhead(*p, last + 1, count < ask->limit ? std::min(count, fit) : ask->limit);
    }
    // The transfers start being checked now, while earlier pages may still be adopted.
    std::vector<Block> blocks = std::move(f.Blocks);
    auto prepared = co_await offload([this, &blocks] {
      return std::make_shared<ChainStore::PreparedBranch>(chain.prepareBranch(std::move(blocks)));
    });
    co_await waitPages(*p, kPagesQueued);
    p->pageArriving = false;
    if (p->closed.load()) co_return false;
    p->pages.push_back(p2pPeer::Page{.branch = std::move(prepared),
                                     .minedIds = std::move(minedIds),
                                     .end = extends ? last : -1,
                                     .first = first,
                                     .last = last,
                                     .lastHash = lastHash,
                                     .asked = ask.has_value(),
                                     .cut = ask && count < ask->limit,
                                     .limit = ask ? ask->limit : kPageSize});
    if (!p->adopting) {
      p->adopting = true;
      asio::co_spawn(p->strand, adoptPages(p), asio::detached);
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
