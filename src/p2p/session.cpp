// The session of one peer connection, its life read top to bottom in `run`: the TLS
// handshake and its check, the hello exchange, registration, the sync on connect, the read
// loop and the end. Frames are handled one at a time in their order, each type by a
// handler of its own; the pages of a peer's chain are adopted beside the read loop.
#include "core/version.hpp"
#include "p2p/session.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "p2p/branch_refusal.hpp"
#include "p2p/fork_probe.hpp"
#include "p2p/link_session.hpp"
#include "p2p/node_impl.hpp"
#include "p2p/range_sync.hpp"
#include "p2p/sync_state.hpp"

namespace kiv {

namespace {

enum class FrameType { Hello, Ping, Pong, GetBlocks, Blocks, Block, Tx, PexReq, PexResp, Other };

FrameType frameTypeOf(std::string_view type) {
  static constexpr std::pair<std::string_view, FrameType> kTypes[] = {
      {"hello", FrameType::Hello},   {"ping", FrameType::Ping},         {"pong", FrameType::Pong},
      {"get_blocks", FrameType::GetBlocks}, {"blocks", FrameType::Blocks}, {"block", FrameType::Block},
      {"tx", FrameType::Tx},         {"pex_req", FrameType::PexReq},    {"pex_resp", FrameType::PexResp},
  };
  for (const auto& [name, t] : kTypes)
    if (type == name) return t;
  return FrameType::Other;
}

struct ChainView {
  int64_t height = -1;
  std::string headHash;
  double work = 0;
};

}  // namespace

class PeerSession : public std::enable_shared_from_this<PeerSession> {
 public:
  PeerSession(P2PNode::Impl& node, std::shared_ptr<PeerTransport> conn, SessionStart start)
      : node_(node),
        conn_(std::move(conn)),
        start_(std::move(start)),
        adoptWait_(conn_->strand()),
        readerWake_(conn_->strand()),
        handlerWake_(conn_->strand()) {}

  static awaitable<void> run(std::shared_ptr<PeerSession> self);

 private:
  // A page ("blocks" frame) read in and prepared, waiting to be adopted. `end` is the
  // height it leaves the head at when it extends the chain, else -1.
  struct Page {
    std::shared_ptr<ChainStore::PreparedBranch> branch;
    int64_t end = -1;
    int64_t first = -1;  // the heights of its first and last blocks
    int64_t last = -1;
    std::string lastHash;
    std::string firstPrev;             // the parent of its first block
    std::vector<std::string> hashes;   // its blocks, in height order
    bool asked = false;  // the answer to a request of this node (of `limit` blocks),
    bool cut = false;    // and cut below that limit to fit a frame
    int64_t limit = 0;
    std::vector<Block> blocks;  // a branch asked for: its blocks, kept if it is lighter so far
  };

  // ---- the steps of the connection ----
  awaitable<bool> openTLS();
  awaitable<std::optional<P2PFrame>> exchangeHellos();
  bool helloAccepted(const P2PFrame& h) const;
  bool registerPeer(const P2PFrame& h);
  awaitable<void> syncOnConnect(const P2PFrame& h);
  // Asks for the blocks of a peer whose chain (height H, work) is higher or heavier.
  void askIfAhead(const ChainView& v, int64_t H, double work);
  awaitable<void> readLoop();
  static awaitable<void> handleFrames(std::shared_ptr<PeerSession> self);
  awaitable<void> finish();
  void endEarly();
  void releaseSlot();

  // ---- one handler per frame type ----
  awaitable<bool> handle(P2PFrame f);
  // The frames only node links carry (their handlers are link_'s).
  awaitable<bool> handleLink(LinkFrame f);
  awaitable<bool> onPing(const P2PFrame& f);
  awaitable<bool> onPong(const P2PFrame& f);
  awaitable<bool> onGetBlocks(const P2PFrame& f);
  awaitable<bool> onBlock(P2PFrame& f);
  awaitable<bool> onBlocks(P2PFrame& f);
  // seen: the block is in the seen set (it leaves it when its branch is refused).
  awaitable<void> onSideBlock(Block b, bool seen);
  void keepLighterBranch(std::vector<Block> branch, double localWork);
  awaitable<bool> onTx(P2PFrame& f);
  awaitable<bool> onPexReq();
  awaitable<bool> onPexResp(const P2PFrame& f);
  // Waits until an answer of n bytes fits the upload budget of the peer's network group.
  awaitable<void> awaitUpload(size_t n);

  // ---- syncing from this peer ----
  void sendGetBlocks(int64_t from, int64_t limit);
  void askAhead(int64_t next, int64_t pageBlocks);
  int64_t recordedHeight() const;
  awaitable<ChainView> chainView();
  awaitable<int64_t> chainHeight();
  static awaitable<void> adoptPages(std::shared_ptr<PeerSession> self);
  awaitable<void> adoptPage(Page page);
  awaitable<void> waitPages(size_t pages);

  // ---- a branch of this peer parted below the finality checkpoint ----
  // hash: the peer's block at differsAt; branch: blocks that tell the branch again.
  void startForkProbe(int64_t differsAt, const std::string& hash, bool parentShared, std::vector<std::string> branch);
  void stepForkProbe();
  awaitable<void> onProbeAnswer(const Block& b);

  // ---- taking part in a sync from several peers ----
  bool joinRangeSync(int64_t peerHeight, int64_t chainHeight);
  static awaitable<void> fillRanges(std::shared_ptr<PeerSession> self);
  awaitable<bool> onRangeBlocks(P2PFrame& f, RangePlan::Range ask);
  static awaitable<void> waitOn(asio::steady_timer& t);

  bool closed() const { return conn_->closed(); }
  // The longest page this peer is asked for and answered with, and the largest answer.
  int64_t pageLimit() const { return peer_->nodeLink ? kLinkPageSize : kPageSize; }
  size_t answerBytes() const { return peer_->nodeLink ? kLinkAnswerBytes : kMaxFrameSize; }

  P2PNode::Impl& node_;
  const std::shared_ptr<PeerTransport> conn_;
  const SessionStart start_;
  std::shared_ptr<p2pPeer> peer_;  // made once the handshake passed its check
  std::optional<LinkSession> link_;  // a node link's own frames, once registered
  bool slotHeld_ = true;           // the handshake or dial slot, until the hello phase ends
  tokenBucket limiter_;
  std::string uploadGroup_;  // empty: not held to the upload budget (loopback)

  // Strand only from here on.
  SyncState sync_;
  std::deque<Page> pages_;
  bool adopting_ = false;
  int64_t adoptEnd_ = -1;
  bool pageArriving_ = false;   // a page is being read in and prepared
  asio::steady_timer adoptWait_;  // wakes the connection's task when a page ends
  // Ranges of a sync from several peers asked of this peer, oldest first; whether it took
  // part in one (it catches up as usual when it ends); the blocks it sends in one frame.
  std::deque<RangePlan::Range> rangeAsks_;
  bool ranged_ = false;
  bool partChecked_ = false;  // its branch was asked for after the sync refused its pages
  int64_t rangePage_ = kPageSize;
  // The peer's chain parted from this one below the finality checkpoint: it is asked for
  // no more pages (they cannot be adopted) until it delivers a block this node takes.
  bool parted_ = false;
  // A branch of this peer that joins this chain but was lighter over the pages read so far;
  // its next page is adopted together with it.
  std::vector<Block> lighter_;
  // The search for the last common block with that chain (one block asked at a time).
  std::optional<ForkProbe> probe_;
  std::vector<std::string> probeBranch_;
  int64_t probeAt_ = -1;

  // Frames read and not yet handled, and the timers that wake the read loop and the frame
  // handler for each other.
  std::deque<std::string> inbox_;
  size_t inboxBytes_ = 0;
  bool readerDone_ = false;
  bool handlerDone_ = false;
  asio::steady_timer readerWake_;
  asio::steady_timer handlerWake_;
};

void startSession(P2PNode::Impl& node, std::shared_ptr<PeerTransport> conn, SessionStart start) {
  auto s = std::make_shared<PeerSession>(node, conn, std::move(start));
  asio::co_spawn(conn->strand(), PeerSession::run(std::move(s)), asio::detached);
}

// ---------------------------------------------------------------- the life of a connection

awaitable<void> PeerSession::run(std::shared_ptr<PeerSession> self) {
  PeerSession& s = *self;
  if (s.start_.inbound) {
    if (!s.node_.live.add(s.conn_)) {
      s.endEarly();
      co_return;
    }
    s.conn_->startWatchdog();
  }
  // Any failure until registration closes the connection without a ban or a log line.
  if (!co_await s.openTLS()) co_return s.endEarly();
  auto hello = co_await s.exchangeHellos();
  if (!hello || !s.helloAccepted(*hello) || !s.registerPeer(*hello)) co_return s.endEarly();
  s.releaseSlot();
  if (s.peer_->nodeLink) s.link_.emplace(s.node_, s.peer_);
  if (!s.peer_->remoteIP.empty() && !isLoopbackIP(s.peer_->remoteIP)) s.uploadGroup_ = addressGroup(s.peer_->remoteIP);

  P2PFrame req;
  req.Type = "pex_req";
  (void)s.peer_->send(req);
  co_await s.syncOnConnect(*hello);

  co_await s.readLoop();
  co_await s.finish();
}

// The handshake, then the check that it agreed on TLS 1.3 with the post-quantum group.
awaitable<bool> PeerSession::openTLS() {
  if (!co_await conn_->handshake(start_.inbound)) co_return false;
  auto check = VerifyPQHandshake(conn_->tlsHandle());
  if (!check.err.ok()) co_return false;
  peer_ = std::make_shared<p2pPeer>(conn_);
  peer_->remoteAddr = start_.remoteAddr;
  peer_->remoteIP = hostPart(start_.remoteAddr);
  peer_->inbound = start_.inbound;
  peer_->tlsCurve = check.state.group;
  peer_->connected = std::chrono::system_clock::now();
  peer_->listenAddr = start_.dialled;
  if (agreedNodeLink(conn_->tlsHandle())) {
    peer_->nodeLink = true;
    conn_->setFrameLimit(kMaxLinkFrameSize);
    rangePage_ = kLinkPageSize;
  }
  co_return true;
}

// Our hello goes first, written directly so that its failure ends the connection; then
// theirs, which may not be larger than a hello needs.
awaitable<std::optional<P2PFrame>> PeerSession::exchangeHellos() {
  ChainView v = co_await chainView();
  P2PFrame f;
  f.Type = "hello";
  f.Proto = kP2PProto;
  f.Version = kSoftwareVersion;
  f.PeerID = node_.peerID;
  f.Genesis = node_.cfg.GenesisHash;
  f.ListenAddr = node_.cfg.AdvertiseAddr;
  f.Height = v.height;
  f.HeadHash = v.headHash;
  f.CumWork = v.work;
  auto wire = encodeFrameWire(f);
  if (!wire || !co_await conn_->writeNow(*wire)) co_return std::nullopt;
  auto text = co_await conn_->readFrame(kMaxHelloBytes, node_.timings.hello);
  if (!text) co_return std::nullopt;
  auto h = decodeFrame(*text);
  if (!h) co_return std::nullopt;
  co_return std::move(h).value();
}

bool PeerSession::helloAccepted(const P2PFrame& h) const {
  const auto& cfg = node_.cfg;
  bool ok = h.Type == "hello" && h.Proto == kP2PProto;
  ok = ok && (cfg.GenesisHash.empty() || h.Genesis == cfg.GenesisHash);
  ok = ok && !h.PeerID.empty() && h.PeerID != node_.peerID;
  return ok && !node_.isBanned(peer_->remoteIP, h.PeerID);
}

// Enters the peer in the node's table unless its id is there already or it gets no slot.
bool PeerSession::registerPeer(const P2PFrame& h) {
  peer_->id = h.PeerID;
  if (!h.ListenAddr.empty()) peer_->listenAddr = h.ListenAddr;
  peer_->dialAddr = start_.dialled;
  return node_.registerPeer(peer_, h);
}

// Asks for the peer's blocks when its hello shows a higher or heavier chain: from the next
// height, or from the finality checkpoint when this chain is as high but lighter.
awaitable<void> PeerSession::syncOnConnect(const P2PFrame& h) {
  ChainView v = co_await chainView();
  const int64_t H = h.Height;
  if (v.height < H && joinRangeSync(H, v.height)) co_return;
  askIfAhead(v, H, h.CumWork);
}

void PeerSession::askIfAhead(const ChainView& v, int64_t H, double work) {
  if (v.height < H || (H >= 0 && v.work < work)) {
    // A heavier chain no higher than this one is asked for from the checkpoint, or from
    // its head when that is lower still (a chain of fewer, harder blocks): where it forked
    // lies below what it holds.
    int64_t from = v.height < 0 ? 0
                   : v.height < H ? v.height + 1
                                  : std::max<int64_t>(0, std::min(v.height - node_.finalityDepth, H));
    sendGetBlocks(from, kPageSize);
  }
}

// Frames are charged as they are read and handed, in order, to the frame handler, so that
// a large frame is decoded while the next one is read; at most a few read frames wait.
awaitable<void> PeerSession::readLoop() {
  asio::co_spawn(conn_->strand(), handleFrames(shared_from_this()), asio::detached);
  while (!node_.ctx.done() && !closed()) {
    // A text past the standard size holds one of the node's places for such frames until
    // it is handled.
    bool large = false;
    auto text = co_await conn_->readFrame(conn_->frameLimit(), node_.timings.frame,
                                          [&] { return large = node_.takeLargeFrame(); });
    if (!text) {
      if (large) node_.giveLargeFrame();
      break;
    }
    if (node_.cfg.Work) node_.cfg.Work->note();  // the miner leaves CPUs free while peers keep the node busy
    if (!limiter_.allow()) {
      if (large) node_.giveLargeFrame();
      node_.banPeer(peer_, "rate limit exceeded");
      break;
    }
    inboxBytes_ += text->size();
    inbox_.push_back(std::move(*text));
    handlerWake_.cancel();
    while ((inbox_.size() >= kInboxFrames || inboxBytes_ >= kInboxBytes) && !closed()) co_await waitOn(readerWake_);
  }
}

// The frames read before the end are still handled (unless the handler ended the
// connection), then any adoption for this peer ends and the peer leaves the table.
awaitable<void> PeerSession::finish() {
  readerDone_ = true;
  handlerWake_.cancel();
  while (!handlerDone_) co_await waitOn(readerWake_);
  conn_->closeNow();
  // What the handler left gives back its places for large frames.
  for (const auto& t : inbox_)
    if (t.size() > kMaxFrameSize) node_.giveLargeFrame();
  inbox_.clear();
  inboxBytes_ = 0;
  co_await waitPages(0);
  if (probe_) node_.forkLost(probeBranch_);
  if (link_) link_->end();
  if (ranged_) node_.rangeSync->leave(peer_->id);
  // The address backs off before it looks free to the dial pass.
  node_.noteConnEnd(start_.dialled, peer_->registeredAt);
  {
    std::unique_lock lk(node_.mu);
    auto it = node_.peers.find(peer_->id);
    if (it != node_.peers.end() && it->second == peer_) {
      node_.peers.erase(it);
      node_.mempool.forgetPeer(peer_->id);
    }
  }
  node_.live.drop(conn_.get());
}

void PeerSession::endEarly() {
  conn_->closeNow();
  node_.noteConnEnd(start_.dialled, peer_ ? peer_->registeredAt : SteadyClock::time_point{});
  node_.live.drop(conn_.get());
  releaseSlot();
}

void PeerSession::releaseSlot() {
  if (!slotHeld_) return;
  slotHeld_ = false;
  if (start_.inbound) node_.handshakes.release(hostPart(start_.remoteAddr));
  else if (start_.holdsDialSlot) node_.releaseDial(start_.dialled);
}

// ---------------------------------------------------------------- frames

// Decodes and handles the frames the read loop takes in, one at a time in their order; a
// large one is decoded on the pool. A frame that does not decode, or whose handling ends
// the connection, closes it.
awaitable<void> PeerSession::handleFrames(std::shared_ptr<PeerSession> self) {
  PeerSession& s = *self;
  for (;;) {
    while (s.inbox_.empty() && !s.readerDone_ && !s.closed()) co_await waitOn(s.handlerWake_);
    if (s.closed() || s.inbox_.empty()) break;
    std::string text = std::move(s.inbox_.front());
    s.inbox_.pop_front();
    s.inboxBytes_ -= text.size();
    s.readerWake_.cancel();
    struct LargePlace {
      P2PNode::Impl* node;
      ~LargePlace() {
        if (node) node->giveLargeFrame();
      }
    } place{text.size() > kMaxFrameSize ? &s.node_ : nullptr};
    Result<P2PFrame> f = Error("");
    if (text.size() >= kDecodeAsideBytes) {
      const std::string* t = &text;
      f = co_await s.node_.offload([t] { return decodeFrame(*t); });
    } else {
      f = decodeFrame(text);
    }
    if (f && s.link_ && isLinkFrameType(f->Type)) {
      // Read again as the record of the node links' own frames.
      Result<LinkFrame> lf = Error("");
      if (text.size() >= kDecodeAsideBytes) {
        const std::string* t = &text;
        lf = co_await s.node_.offload([t] { return decodeLinkFrame(*t); });
      } else {
        lf = decodeLinkFrame(text);
      }
      if (!lf || !co_await s.handleLink(std::move(lf).value())) {
        s.conn_->close();
        break;
      }
      continue;
    }
    if (!f || !co_await s.handle(std::move(f).value())) {
      s.conn_->close();
      break;
    }
  }
  s.handlerDone_ = true;
  s.readerWake_.cancel();
}

// True to go on reading. Any other type, a second hello included, is ignored (it was
// charged to the limiter).
awaitable<bool> PeerSession::handle(P2PFrame f) {
  const FrameType type = frameTypeOf(f.Type);
  // Frames are handled in order: anything after a "blocks" frame sees its outcome.
  if (type != FrameType::Blocks) {
    co_await waitPages(0);
    if (closed()) co_return false;
  }
  switch (type) {
    case FrameType::Ping: co_return co_await onPing(f);
    case FrameType::Pong: co_return co_await onPong(f);
    case FrameType::GetBlocks: co_return co_await onGetBlocks(f);
    case FrameType::Block: co_return co_await onBlock(f);
    case FrameType::Blocks: co_return co_await onBlocks(f);
    case FrameType::Tx: co_return co_await onTx(f);
    case FrameType::PexReq: co_return co_await onPexReq();
    case FrameType::PexResp: co_return co_await onPexResp(f);
    case FrameType::Hello:
    case FrameType::Other: co_return true;
  }
  co_return true;
}

awaitable<bool> PeerSession::handleLink(LinkFrame f) {
  co_await waitPages(0);
  if (closed()) co_return false;
  std::optional<Block> done;
  bool go = true;
  if (f.Type == kBlockHeadFrame) go = co_await link_->onBlockHead(f, &done);
  else if (f.Type == kBlockTxsFrame) go = co_await link_->onBlockTxs(f, &done);
  else go = co_await link_->onGetBlockTxs(f, [this](size_t n) { return awaitUpload(n); });
  if (!go || !done) co_return go;
  // Put together: the block is taken as a relayed block is.
  P2PFrame bf;
  bf.Type = "block";
  bf.Block = std::move(*done);
  co_return co_await onBlock(bf);
}

awaitable<bool> PeerSession::onPing(const P2PFrame& f) {
  ChainView v = co_await chainView();
  P2PFrame pong;
  pong.Type = "pong";
  pong.Nonce = f.Nonce;
  pong.Height = v.height;
  pong.HeadHash = v.headHash;
  pong.CumWork = v.work;
  (void)peer_->send(pong);
  co_return true;
}

awaitable<bool> PeerSession::onPong(const P2PFrame& f) {
  {
    // The answer to the latest heartbeat times the round trip; a peer cannot answer a
    // heartbeat before it was sent.
    const auto now = SteadyClock::now();
    const auto sent = SteadyClock::time_point(SteadyClock::duration(node_.counts.heartbeatSentAt.load()));
    const bool timed = f.Nonce > 0 && f.Nonce == node_.counts.heartbeats.load() && sent.time_since_epoch().count() != 0;
    std::unique_lock lk(node_.mu);
    if (timed) {
      auto rtt = std::max<SteadyClock::duration>(now - sent, std::chrono::microseconds(1));
      if (peer_->minPing == SteadyClock::duration::zero() || rtt < peer_->minPing) peer_->minPing = rtt;
    }
    if (f.Height > peer_->height) {
      peer_->height = f.Height;
      peer_->headHash = f.HeadHash;
      peer_->cumWork = f.CumWork;
    }
  }
  int64_t h = co_await chainHeight();
  // A sync from several peers asks for these heights itself.
  if (h < f.Height && (joinRangeSync(f.Height, h) || node_.rangeSync->running())) co_return true;
  if (h < f.Height) sendGetBlocks(std::max<int64_t>(0, h + 1), kPageSize);
  co_return true;
}

awaitable<bool> PeerSession::onGetBlocks(const P2PFrame& f) {
  const int64_t n = (f.Limit >= 1 && f.Limit <= pageLimit()) ? f.Limit : kPageSize;
  const int64_t from = std::max<int64_t>(0, f.FromHeight);
  // As many blocks from the first one asked for as fit in one frame; the asker goes on
  // from its new head. A first block too large alone for a frame gets no answer, unless
  // the peer is a node of this kind, which takes it alone in a larger frame.
  P2PNode::Impl* node = &node_;
  const size_t limit = conn_->frameLimit(), pageBytes = answerBytes();
  std::optional<std::string> text = co_await node_.offload(
      [node, from, n, limit, pageBytes] { return node->answerGetBlocks(from, n, limit, pageBytes); });
  if (text) {
    co_await awaitUpload(text->size());
    if (closed()) co_return false;
    auto wire = std::make_shared<const std::string>(frameWire(*text));
    // A node link has several long answers out at once: each waits for room in the send
    // queue rather than overflowing it (a peer that reads nothing meets the write timeout).
    if (peer_->nodeLink && !co_await conn_->waitForRoom(wire->size(), node_.timings.write)) {
      conn_->close();
      co_return false;
    }
    (void)peer_->sendWire(wire);
  }
  co_return true;
}

// The chain store decides, under its lock, where a relayed block stands: appended when it
// extends the head, else refused with a code that says why. Only a block that fails its
// own rules gets its sender banned; one that does not connect to the head (a gap below it,
// another parent, a height the chain has, a branch older than the checkpoint) breaks no
// rule, whatever the head was when it was sent.
awaitable<bool> PeerSession::onBlock(P2PFrame& f) {
  if (!f.Block) co_return true;
  Block b = std::move(*f.Block);
  // Only a block whose header proves itself is remembered as seen: a claim that costs
  // nothing must not make a later real copy of that hash look old.
  const bool marked = blockProvesItself(b);
  if (marked) {
    std::unique_lock lk(node_.mu);
    node_.blockHolders.add(b.Hash, peer_->id);
    if (!node_.seenBlocks.insert(b.Hash)) co_return true;
  }
  // A refused block leaves the seen set, so that a good copy from another peer is taken.
  auto refused = [&] {
    node_.counts.rejectedBlks.fetch_add(1);
    if (!marked) return;
    std::unique_lock lk(node_.mu);
    node_.seenBlocks.erase(b.Hash);
  };
  // Its branch would pass the block check while proving little of its work.
  if (claimsUnprovenWork(b)) {
    refused();
    co_return true;
  }
  const int64_t a = b.Height;
  ChainState* state = &node_.chainState;
  const Block* blk = &b;
  const std::string* from = &peer_->id;
  Status st = co_await node_.offload(
      [state, blk, from] { return state->submit(*blk, Origin(BlockSource::Peer, *from)); });
  if (st.ok()) {
    parted_ = false;
    co_return true;
  }
  const Error& why = st.error();
  switch (why.code()) {
    case ErrorCode::GenesisHeight:  // this node holds no chain yet
    case ErrorCode::HeightMismatch: {
      // Above the head: kept by the chain state, which appends it once its gap is filled,
      // unless it is too far ahead (a sync brings it). The blocks below it are asked of
      // this peer first (a sync from several peers asks for them itself).
      if (marked && !node_.chainState.keeps(b.Hash)) {
        std::unique_lock lk(node_.mu);
        node_.seenBlocks.erase(b.Hash);
      }
      if (!node_.rangeSync->running()) sendGetBlocks(std::max<int64_t>(0, co_await chainHeight() + 1), kPageSize);
      co_return true;
    }
    case ErrorCode::PrevHashMismatch:  // at head + 1 on another parent: a fork at the tip
    case ErrorCode::ForkBelowHead:     // a competing block above the checkpoint
      if (computeMerkleRoot(b.TxIds) == b.MerkleRoot && computeBlockHash(b) == b.Hash) {
        co_await onSideBlock(std::move(b), marked);
        co_return true;
      }
      refused();
      node_.banPeer(peer_, strf("forged block hash/merkle at height #%lld", static_cast<long long>(a)));
      co_return false;
    case ErrorCode::FinalityViolation:
      // Refused and dropped, but no fault of the sender: a block that arrives late (queued
      // while the network was cut) or a peer that stayed on the other side of a long split
      // is as honest as this node, and a ban would keep the two sides apart after a heal.
      refused();
      if (computeBlockHash(b) == b.Hash) startForkProbe(a, b.Hash, false, {b.Hash, b.PrevHash});
      co_return true;
    case ErrorCode::BlockInvalidated:  // a branch this node's operator left: dropped
      refused();
      co_return true;
    case ErrorCode::FileIo:  // a block this node could not write is no fault of its sender
      refused();
      node_.noteStoreFailure(why);
      co_return true;
    default:
      // A header that proves itself can carry a body that fails (a copy whose fields outside
      // the hash were changed): the hash was forgotten so that the real block is still taken.
      refused();
      node_.banPeer(peer_, strf("invalid block #%lld: %s", static_cast<long long>(a), why.message().c_str()));
      co_return false;
  }
}

// A block of another branch whose header holds together. When the blocks kept from earlier
// relays join it to this chain, that branch is adopted here if it is heavier, without a
// round trip to the peer; otherwise the block is kept for the blocks that may follow it,
// and its branch is asked of the peer, whose answer decides (and bans a faulty branch).
awaitable<void> PeerSession::onSideBlock(Block b, bool seen) {
  struct Joined {
    bool tried = false;
    ChainStore::AdoptResult out;
  };
  P2PNode::Impl* node = &node_;
  const Block* blk = &b;
  const std::string* from = &peer_->id;
  Joined j = co_await node_.offload([node, blk, from] {
    Joined r;
    ChainStore& chain = node->chain;
    auto branch = node->sideBlocks.branchThrough(*blk, [&](int64_t h, const std::string& hash) {
      auto got = chain.getBlockHashes(h, 1);
      return !got.empty() && got[0] == hash;
    });
    if (branch.empty()) return r;
    r.tried = true;
    std::vector<std::string> hashes;
    for (const auto& x : branch) hashes.push_back(x.Hash);
    r.out = node->chainState.submitBranch(std::move(branch), Origin(BlockSource::Peer, *from));
    if (!r.out.err.ok()) node->noteStoreFailure(r.out.err.error());
    // Blocks now on the chain, or of a branch that failed its checks, are not kept.
    if (!r.out.err.ok() || r.out.changed)
      for (const auto& h : hashes) node->sideBlocks.erase(h);
    return r;
  });
  if (j.tried && j.out.err.ok() && j.out.changed) co_return;
  const int64_t a = b.Height;
  if (!j.tried || j.out.err.ok()) {
    node_.sideBlocks.put(b);
  } else if (seen) {
    std::unique_lock lk(node_.mu);
    node_.seenBlocks.erase(b.Hash);  // its branch was refused: a later copy is looked at again
  }
  sendGetBlocks(std::max<int64_t>(0, a - 1), kBranchPage);
}

awaitable<bool> PeerSession::onBlocks(P2PFrame& f) {
  if (probeAt_ >= 0) {
    if (f.Blocks.size() == 1 && f.Blocks[0].Height == probeAt_) {
      co_await onProbeAnswer(f.Blocks[0]);
      co_return true;
    }
    if (f.Blocks.empty() && sync_.outstanding() == 0 && rangeAsks_.empty()) {
      // The peer no longer holds that height: the search ends without a result.
      node_.forkLost(probeBranch_);
      probe_.reset();
      probeAt_ = -1;
      co_return true;
    }
  }
  // An answer to a range: requests are answered in order, those before it went unanswered.
  if (!rangeAsks_.empty()) {
    const int64_t first = f.Blocks.empty() ? rangeAsks_.front().from : f.Blocks.front().Height;
    for (size_t k = 0; k < rangeAsks_.size(); ++k) {
      if (rangeAsks_[k].from != first) continue;
      for (size_t j = 0; j < k; ++j) node_.rangeSync->giveBack(peer_->id, rangeAsks_[j].from);
      const auto ask = rangeAsks_[k];
      rangeAsks_.erase(rangeAsks_.begin(), rangeAsks_.begin() + static_cast<std::ptrdiff_t>(k) + 1);
      co_return co_await onRangeBlocks(f, ask);
    }
  }
  // Which of this node's requests the frame answers (requests are answered in order).
  auto ask = sync_.answered(f.Blocks.empty() ? -1 : f.Blocks.front().Height);
  if (f.Blocks.empty()) co_return true;
  // A page nobody asked for, far above the chain, cannot be adopted: it is dropped before
  // its checks, which would cost this node what the page cost its sender nothing.
  if (!ask) {
    const int64_t head = co_await chainHeight();
    if (f.Blocks.front().Height > head + 1 + kUnaskedPageSlack) {
      if (ranged_) node_.rangeSync->refuse(peer_->id);
      node_.noteSyncFault(peer_, "sent blocks far above this chain that nobody asked for");
      co_return !closed();
    }
  }
  // A page asked for ahead on a guess that did not hold (an earlier page was cut
  // shorter): it does not follow the chain and is asked for again where it does.
  if (ask && ask->stale) {
    if (sync_.aheadNext() >= 0) askAhead(sync_.aheadNext(), sync_.aheadBlocks());  // its place is free
    co_return true;
  }
  // A branch credited with work its hashes do not show is refused whole, without a ban.
  for (const auto& b : f.Blocks) {
    if (claimsUnprovenWork(b)) {
      node_.counts.rejectedBlks.fetch_add(1);
      co_return true;
    }
  }
  pageArriving_ = true;  // the adoption in progress need not ask for the next page
  const int64_t first = f.Blocks.front().Height, last = f.Blocks.back().Height;
  const int64_t count = static_cast<int64_t>(f.Blocks.size());
  const std::string lastHash = f.Blocks.back().Hash;
  const std::string firstPrev = f.Blocks.front().PrevHash;
  bool linked = true;
  size_t largest = 0;  // an upper estimate of the largest block's text
  std::vector<std::string> hashes;
  hashes.reserve(f.Blocks.size());
  for (size_t k = 0; k < f.Blocks.size(); ++k) {
    hashes.push_back(f.Blocks[k].Hash);
    largest = std::max(largest, json::sizeHint(f.Blocks[k]));
    if (k > 0 && linked)
      linked = f.Blocks[k].Height == f.Blocks[k - 1].Height + 1 && f.Blocks[k].PrevHash == f.Blocks[k - 1].Hash;
  }
  // An answer that continues the chain (as it will stand after the pages before it):
  // the following pages are asked for at once, so that the peer sends them while this
  // one is checked. The chain is asked only when no page of this peer is under way.
  int64_t expectedHead;
  if (!pages_.empty()) expectedHead = pages_.back().end;
  else if (adopting_) expectedHead = adoptEnd_;
  else expectedHead = co_await chainHeight();
  const bool extends = linked && first == expectedHead + 1;
  if (ask && extends) {
    // A cut answer: as many blocks as it held, or fewer when blocks as large as its
    // largest would not fit (its first block may have been a small one).
    int64_t fit = std::max<int64_t>(1, static_cast<int64_t>(kMaxFrameSize / (largest + 1)));
    askAhead(last + 1, count < ask->limit ? std::min(count, fit) : ask->limit);
  }
  std::vector<Block> blocks = std::move(f.Blocks);
  int64_t branchFirst = first;
  std::string branchPrev = firstPrev;
  if (ask && !lighter_.empty()) {
    // The next page of a branch kept for being lighter so far: the two are one branch.
    if (linked && !extends && first == lighter_.back().Height + 1 && firstPrev == lighter_.back().Hash) {
      branchFirst = lighter_.front().Height;
      branchPrev = lighter_.front().PrevHash;
      std::vector<std::string> all;
      all.reserve(lighter_.size() + hashes.size());
      for (const auto& b : lighter_) all.push_back(b.Hash);
      all.insert(all.end(), hashes.begin(), hashes.end());
      hashes = std::move(all);
      lighter_.insert(lighter_.end(), std::make_move_iterator(blocks.begin()), std::make_move_iterator(blocks.end()));
      blocks = std::move(lighter_);
    }
    lighter_.clear();
  }
  // A branch this node asked for may join the chain and yet be lighter over these pages.
  std::vector<Block> branchCopy;
  if (ask && !extends && linked) branchCopy = blocks;
  // The transfers start being checked now, while earlier pages may still be adopted.
  ChainStore* chain = &node_.chain;
  std::vector<Block>* bl = &blocks;
  auto prepared = co_await node_.offload([chain, bl] {
    return std::make_shared<ChainStore::PreparedBranch>(chain->prepareBranch(std::move(*bl)));
  });
  co_await waitPages(kPagesQueued);
  pageArriving_ = false;
  if (closed()) co_return false;
  pages_.push_back(Page{.branch = std::move(prepared),
                        .end = extends ? last : -1,
                        .first = branchFirst,
                        .last = last,
                        .lastHash = lastHash,
                        .firstPrev = branchPrev,
                        .hashes = std::move(hashes),
                        .asked = ask.has_value(),
                        .cut = ask && count < ask->limit,
                        .limit = ask ? ask->limit : kPageSize,
                        .blocks = std::move(branchCopy)});
  if (!adopting_) {
    adopting_ = true;
    asio::co_spawn(conn_->strand(), adoptPages(shared_from_this()), asio::detached);
  }
  co_return true;
}

awaitable<bool> PeerSession::onTx(P2PFrame& f) {
  if (!f.Tx) co_return true;
  P2PTx tx = std::move(*f.Tx);
  P2PNode::Impl* node = &node_;
  const std::string* source = &peer_->id;
  P2PTx* t = &tx;
  P2PNode::Impl::TxOutcome out =
      co_await node_.offload([node, source, t] { return node->addAndGossipTx(*source, std::move(*t)); });
  if (!out.err.ok()) {
    node_.counts.rejectedTxs.fetch_add(1);
    // A valid transfer that only met a full mempool is dropped: its sender did nothing wrong.
    if (out.full) co_return true;
    node_.banPeer(peer_, "invalid tx: " + out.err.error().message());
    co_return false;
  }
  co_return true;
}

awaitable<bool> PeerSession::onPexReq() {
  P2PFrame resp;
  resp.Type = "pex_resp";
  {
    std::shared_lock lk(node_.mu);
    for (const auto& [addr, t] : node_.knownAddrs.entries()) {
      if (resp.Peers.size() >= kMaxPexAnswer) break;
      if (addr.empty() || addr == peer_->listenAddr) continue;
      resp.Peers.push_back(addr);
    }
  }
  if (!uploadGroup_.empty()) {
    auto wire = encodeFrameWire(resp);
    co_await awaitUpload(wire ? wire->size() : 0);
    if (closed()) co_return false;
  }
  (void)peer_->send(resp);
  co_return true;
}

awaitable<void> PeerSession::awaitUpload(size_t n) {
  if (uploadGroup_.empty() || n == 0) co_return;
  asio::steady_timer t(conn_->strand());
  for (;;) {
    auto wait = node_.uploads.take(uploadGroup_, static_cast<double>(n), SteadyClock::now());
    if (wait == SteadyClock::duration::zero() || closed() || node_.ctx.done()) co_return;
    // Short steps, so that a closed connection or a stopping node ends the wait.
    t.expires_after(std::min<SteadyClock::duration>(wait, std::chrono::milliseconds(200)));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

awaitable<bool> PeerSession::onPexResp(const P2PFrame& f) {
  if (f.Peers.size() > kMaxPexResp) {
    node_.banPeer(peer_, "oversized pex_resp");
    co_return false;
  }
  if (node_.learnAddrs(*peer_, f.Peers)) {
    P2PNode::Impl* node = &node_;
    (void)co_await node_.offload([node] {
      node->savePeersFile();
      return true;
    });
  }
  co_return true;
}

// ---------------------------------------------------------------- syncing from this peer

void PeerSession::sendGetBlocks(int64_t from, int64_t limit) {
  if (parted_) return;
  P2PFrame f;
  f.Type = "get_blocks";
  f.FromHeight = from;
  f.Limit = limit;
  if (!peer_->send(f).ok()) return;
  sync_.asked(from, limit);
}

// Keeps pages of the peer's chain asked for from `next` on, each of `pageBlocks` blocks:
// as many as the last answer held when it was cut to fit one frame, else the full page.
void PeerSession::askAhead(int64_t next, int64_t pageBlocks) {
  for (const auto& a : sync_.planAhead(next, pageBlocks, recordedHeight())) sendGetBlocks(a.from, a.limit);
}

int64_t PeerSession::recordedHeight() const {
  std::shared_lock lk(node_.mu);
  return peer_->height;
}

// Chain reads run on the pool: a writer may hold the chain store for long.
awaitable<ChainView> PeerSession::chainView() {
  ChainStore* chain = &node_.chain;
  co_return co_await node_.offload([chain] { return ChainView{chain->height(), chain->headHash(), chain->totalWork()}; });
}

awaitable<int64_t> PeerSession::chainHeight() {
  ChainStore* chain = &node_.chain;
  co_return co_await node_.offload([chain] { return chain->height(); });
}

// Waits until fewer than `pages` pages of this peer are waiting for adoption (0: until
// every page is adopted). Only the connection's own task waits, on its strand.
awaitable<void> PeerSession::waitPages(size_t pages) {
  auto busy = [&] { return pages == 0 ? (adopting_ || !pages_.empty()) : pages_.size() >= pages; };
  while (busy()) co_await waitOn(adoptWait_);
}

awaitable<void> PeerSession::waitOn(asio::steady_timer& t) {
  t.expires_at(SteadyClock::time_point::max());
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Adopts the pages of the peer in the order they came; runs beside the read loop, on the
// connection's strand, while there are pages.
awaitable<void> PeerSession::adoptPages(std::shared_ptr<PeerSession> self) {
  PeerSession& s = *self;
  while (!s.pages_.empty() && !s.closed()) {
    Page page = std::move(s.pages_.front());
    s.pages_.pop_front();
    s.adoptEnd_ = page.end;
    co_await s.adoptPage(std::move(page));
    s.adoptWait_.cancel();
  }
  s.pages_.clear();  // a banned or closed peer's pages are dropped
  s.adopting_ = false;
  s.adoptEnd_ = -1;
  s.adoptWait_.cancel();
}

awaitable<void> PeerSession::adoptPage(Page page) {
  struct Adopt {
    ChainStore::AdoptResult out;
    int64_t height = -1;  // the chain's height after it
    double work = 0;      // and its work
    bool held = false;    // the chain holds the page's last block
  };
  P2PNode::Impl* node = &node_;
  Page* pg = &page;
  const std::string* from = &peer_->id;
  Adopt r = co_await node_.offload([node, pg, from] {
    ChainStore& chain = node->chain;
    Adopt a;
    a.out = node->chainState.submitBranch(std::move(*pg->branch), Origin(BlockSource::Peer, *from));
    if (!a.out.err.ok()) node->noteStoreFailure(a.out.err.error());
    a.height = chain.height();
    a.work = chain.totalWork();
    if (!a.out.changed && a.out.err.ok()) {
      auto lastHash = chain.getBlockHashes(pg->last, 1);
      a.held = !lastHash.empty() && lastHash[0] == pg->lastHash;
    }
    return a;
  });
  page.branch.reset();
  if (!r.out.err.ok()) {
    node_.counts.rejectedBlks.fetch_add(1);
    // Blocks whose first one does not reach back to a block of this chain: the peer is on
    // a fork that began lower, or the head moved since the page was sent. That is no fault
    // of the peer; its branch is asked for again from the finality checkpoint, where it
    // must join.
    const int64_t from = std::max<int64_t>(0, r.height - node_.finalityDepth);
    const Error& why = r.out.err.error();
    const bool unjoinedFirst = why.code() == ErrorCode::PrevHashMismatch && why.height() == page.first;
    if (unjoinedFirst && from < page.first) {
      sendGetBlocks(from, kBranchPage);
      co_return;
    }
    // Our own request from at or below the checkpoint that the peer's chain does not join,
    // or a reorganisation the checkpoint refuses: its chain forked below the checkpoint.
    const bool finality =
        why.code() == ErrorCode::FinalityViolation || why.code() == ErrorCode::CheckpointViolation;
    const bool unjoined = page.first <= from && why.code() == ErrorCode::PrevHashMismatch;
    if (page.asked && (finality || unjoined) && why.height() >= page.first && why.height() <= page.last) {
      parted_ = true;
      std::string head;
      {
        std::shared_lock lk(node_.mu);
        head = peer_->headHash;
      }
      // The first block this chain does not hold, or the parent of the one that does not
      // join it.
      const auto at = static_cast<size_t>(why.height() - page.first);
      if (finality) startForkProbe(why.height(), page.hashes[at], at > 0, {page.lastHash, head});
      else startForkProbe(why.height() - 1, at > 0 ? page.hashes[at - 1] : page.firstPrev, false, {page.lastHash, head});
    }
    if (refusalBansPeer(why.code()) && !unjoinedFirst) node_.banPeer(peer_, "invalid branch: " + why.message());
    co_return;
  }
  if (!r.out.changed) {
    // An answer to this node's request, cut to fit a frame, that held only blocks the chain
    // has: the blocks it asked for (a fork point, a heavier branch) lie further on.
    if (page.asked && page.cut && r.held && page.last < recordedHeight() && !closed())
      sendGetBlocks(page.last + 1, page.limit);
    else if (!r.held) keepLighterBranch(std::move(page.blocks), r.work);
    co_return;
  }
  // The next page, unless it was asked for already or is here.
  const int64_t headHeight = r.height;
  if (headHeight < recordedHeight() && !sync_.pageAsked() && pages_.empty() && !pageArriving_ && !closed())
    sendGetBlocks(headHeight + 1, kPageSize);
}

// A branch that joins this chain and carries less work than it over the blocks read, from
// a peer that announces more work than this chain holds: the work that tips it lies in the
// peer's next pages (a few heavy blocks here can outweigh more than a page of light ones
// there). It is kept, within bounds, and the next page is asked for.
void PeerSession::keepLighterBranch(std::vector<Block> branch, double localWork) {
  if (branch.empty() || closed() || branch.size() + static_cast<size_t>(kPageSize) > kLighterBranchBlocks) return;
  int64_t peerHeight;
  double peerWork;
  {
    std::shared_lock lk(node_.mu);
    peerHeight = peer_->height;
    peerWork = peer_->cumWork;
  }
  if (branch.back().Height >= peerHeight || peerWork <= localWork) return;
  size_t bytes = 0;
  for (const auto& b : branch) bytes += json::sizeHint(b);
  if (bytes > kLighterBranchBytes) return;
  const int64_t next = branch.back().Height + 1;
  lighter_ = std::move(branch);
  sendGetBlocks(next, kPageSize);
}

// ---------------------------------------------------------------- a branch parted below the checkpoint

void PeerSession::startForkProbe(int64_t differsAt, const std::string& hash, bool parentShared,
                                 std::vector<std::string> branch) {
  if (probe_ || !node_.forkToReport(*peer_, branch)) return;
  probe_.emplace(differsAt, hash, parentShared);
  probeBranch_ = std::move(branch);
  stepForkProbe();
}

// Asks the peer for its block at the next height of the search, or reports its result.
void PeerSession::stepForkProbe() {
  probeAt_ = -1;
  if (auto at = probe_->next()) {
    P2PFrame f;
    f.Type = "get_blocks";
    f.FromHeight = *at;
    f.Limit = 1;
    if (peer_->send(f).ok()) {
      probeAt_ = *at;
      return;
    }
    node_.forkLost(probeBranch_);
  } else {
    node_.forkFound(*peer_, probe_->lastCommon(), probe_->firstOfBranch());
  }
  probe_.reset();
}

awaitable<void> PeerSession::onProbeAnswer(const Block& b) {
  // Only a block whose hash is its own can be this chain's block there.
  const bool real = computeBlockHash(b) == b.Hash;
  const int64_t at = probeAt_;
  ChainStore* chain = &node_.chain;
  auto ours = co_await node_.offload([chain, at] { return chain->getBlockHashes(std::max<int64_t>(0, at - 1), at > 0 ? 2 : 1); });
  const std::string* here = ours.size() == static_cast<size_t>(at > 0 ? 2 : 1) ? &ours.back() : nullptr;
  const bool same = real && here && *here == b.Hash;
  const bool parentSame = real && at > 0 && here && ours.front() == b.PrevHash;
  if (!probe_) co_return;
  probe_->answer(same, parentSame, b.Hash);
  stepForkProbe();
}

// ---------------------------------------------------------------- a sync from several peers

// Joins the sync from several peers when one is under way or this peer is far enough
// ahead to start one; its pipeline of ranges starts at once.
bool PeerSession::joinRangeSync(int64_t peerHeight, int64_t chainHeight) {
  std::weak_ptr<PeerSession> weak = weak_from_this();
  auto strand = conn_->strand();
  auto wake = [weak, strand] {
    if (auto self = weak.lock()) asio::co_spawn(strand, fillRanges(std::move(self)), asio::detached);
  };
  if (!node_.rangeSync->join(peer_, peerHeight, chainHeight, wake, !node_.syncStruck(*peer_))) return false;
  ranged_ = true;
  wake();
  return true;
}

// Keeps kPagesAhead ranges (kLinkPagesAhead of a node link) asked of this peer while it
// takes part; once the sync ended, catches up from it as usual if it is still ahead.
awaitable<void> PeerSession::fillRanges(std::shared_ptr<PeerSession> self) {
  PeerSession& s = *self;
  if (s.closed() || !s.ranged_) co_return;
  RangeSync& rs = *s.node_.rangeSync;
  if (!rs.member(s.peer_->id)) {
    // Its pages did not join this chain: its branch is asked for from the checkpoint, as a
    // sync from this peer alone would, so that a split below it is found and told.
    if (rs.partedFrom(s.peer_->id) && !s.partChecked_) {
      s.partChecked_ = true;
      int64_t h = co_await s.chainHeight();
      if (!s.closed()) s.sendGetBlocks(std::max<int64_t>(0, h - s.node_.finalityDepth), kBranchPage);
    }
    if (rs.running()) co_return;  // dropped from this sync; it asks nothing until the sync ends
    s.ranged_ = false;
    s.rangeAsks_.clear();
    // The sync ended: a peer still higher, or heavier though not higher (its chain parted
    // from the one the sync took), is asked as on connecting.
    ChainView v = co_await s.chainView();
    int64_t height;
    double work;
    {
      std::shared_lock lk(s.node_.mu);
      height = s.peer_->height;
      work = s.peer_->cumWork;
    }
    if (!s.sync_.pageAsked() && !s.closed()) s.askIfAhead(v, height, work);
    co_return;
  }
  const size_t ahead = static_cast<size_t>(s.peer_->nodeLink ? kLinkPagesAhead : kPagesAhead);
  while (s.rangeAsks_.size() < ahead && !s.closed()) {
    auto r = rs.claim(s.peer_->id, s.rangePage_, s.answerBytes());
    if (!r) break;
    P2PFrame f;
    f.Type = "get_blocks";
    f.FromHeight = r->from;
    f.Limit = s.rangePage_;
    if (!s.peer_->send(f).ok()) {
      rs.giveBack(s.peer_->id, r->from);
      break;
    }
    s.rangeAsks_.push_back(*r);
  }
}

// The answer to a range: blocks that start where it starts and link are prepared and
// handed to the sync; anything else drops the peer from it (no fault shown yet: invalid
// blocks are found, and banned, when their turn to be adopted comes).
awaitable<bool> PeerSession::onRangeBlocks(P2PFrame& f, RangePlan::Range ask) {
  RangeSync& rs = *node_.rangeSync;
  std::vector<Block>& blocks = f.Blocks;
  const int64_t asked = std::min<int64_t>(ask.count, rangePage_);
  if (static_cast<int64_t>(blocks.size()) > ask.count) blocks.resize(static_cast<size_t>(ask.count));
  bool usable = !blocks.empty() && blocks.front().Height == ask.from;
  size_t bytes = 0, largest = 0;
  for (size_t k = 0; k < blocks.size() && usable; ++k) {
    const size_t n = json::sizeHint(blocks[k]);
    bytes += n;
    largest = std::max(largest, n);
    if (claimsUnprovenWork(blocks[k])) {
      node_.counts.rejectedBlks.fetch_add(1);
      usable = false;
    }
    if (k > 0 && (blocks[k].Height != blocks[k - 1].Height + 1 || blocks[k].PrevHash != blocks[k - 1].Hash)) usable = false;
  }
  if (!usable) {
    rs.refuse(peer_->id);
    node_.noteSyncFault(peer_, "answered a range with blocks that do not serve it");
    co_return !closed();
  }
  // A cut answer: the next ranges are as large as it was, or as blocks as large as its
  // largest would fit.
  const int64_t count = static_cast<int64_t>(blocks.size());
  if (count < asked)
    rangePage_ = std::clamp<int64_t>(std::min<int64_t>(count, static_cast<int64_t>(answerBytes() / (largest + 1))), 1,
                                     pageLimit());
  RangePage page;
  page.peer = peer_;
  page.from = ask.from;
  page.count = count;
  ChainStore* chain = &node_.chain;
  RangePage* pg = &page;
  std::vector<Block>* bl = &blocks;
  (void)co_await node_.offload([chain, &rs, pg, bl, bytes] {
    pg->branch = std::make_shared<ChainStore::PreparedBranch>(chain->prepareBranch(std::move(*bl)));
    bool taken = rs.accept(std::move(*pg), bytes);
    pg->branch.reset();  // a page not taken is dropped here, on the pool
    return taken;
  });
  if (!closed()) asio::co_spawn(conn_->strand(), fillRanges(shared_from_this()), asio::detached);
  co_return true;
}

}  // namespace kiv
