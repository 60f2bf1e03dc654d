// Internals of the node: one connected peer with its writer, and the node's state.
//
// Threads: one io_context run by a few threads; every connection lives on a strand of its
// own (its reader coroutine, its writer and its deadline watchdog), the accept, dial and
// heartbeat loops share one strand. Chain-store calls and transfer checks run on a small
// pool so that a long branch check never stalls the other peers.
//
// Locks: `mu` guards the node tables. It is never held across a network read or write, a
// chain-store call, a callback, a file write or a co_await. A peer's `qmu` guards only its
// outgoing queue.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "p2p/block_texts.hpp"
#include "p2p/bridge_api.hpp"
#include "p2p/frame.hpp"
#include "p2p/p2p.hpp"
#include "p2p/tables.hpp"
#include "p2p/tls.hpp"
#include "p2p/token_bucket.hpp"

namespace kiv {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using SteadyClock = std::chrono::steady_clock;
template <class T>
using awaitable = asio::awaitable<T>;

inline constexpr int kMaxPeers = 48;
inline constexpr size_t kMempoolCapacity = 2000;
inline constexpr int kMaxInboundHandshakes = 256;  // accepted connections before their hello
inline constexpr int kMaxOutboundDials = 128;      // dials and their handshakes in flight
inline constexpr size_t kMaxQueuedBytes = 8u << 20;  // a peer's unsent frames
inline constexpr size_t kMaxQueuedFrames = 2000;
// Every peer charges the frames it reads to a bucket of 120 frames refilled at 60 a
// second and bans past it. Frames to a peer are paced by a copy of that bucket kept
// below it, so that a burst of relays does not get this node banned by honest peers.
inline constexpr double kSendBurst = 100;
inline constexpr double kSendPerSecond = 50;
inline constexpr size_t kMaxPexAnswer = 32;
inline constexpr size_t kMaxPexResp = 64;
inline constexpr size_t kMaxPexAddrLen = 128;
inline constexpr int64_t kPageSize = 100;
inline constexpr int64_t kBranchPage = 50;
// Pages of a peer's chain asked for ahead while one is checked, and the requests to one
// peer remembered for matching answers.
inline constexpr int kPagesAhead = 3;
// Pages of one peer read in and being checked while an earlier one is adopted.
inline constexpr size_t kPagesQueued = 2;
// Frames read ahead of the frame handler, and the size from which a frame is decoded on
// the pool.
inline constexpr size_t kInboxFrames = 4;
inline constexpr size_t kInboxBytes = 4u << 20;
inline constexpr size_t kDecodeAsideBytes = 64u << 10;
inline constexpr size_t kMaxAsks = 16;

inline constexpr auto kHandshakeTimeout = std::chrono::seconds(8);
inline constexpr auto kHelloTimeout = std::chrono::seconds(10);
inline constexpr auto kFrameTimeout = std::chrono::seconds(60);
inline constexpr auto kWriteTimeout = std::chrono::seconds(15);
inline constexpr auto kDialTimeout = std::chrono::seconds(6);
inline constexpr auto kDialInterval = std::chrono::seconds(4);
inline constexpr auto kHeartbeatInterval = std::chrono::seconds(15);

using Wire = std::shared_ptr<const std::string>;

// The node's time limits; tests shorten them.
struct Timings {
  SteadyClock::duration handshake = kHandshakeTimeout;
  SteadyClock::duration hello = kHelloTimeout;
  SteadyClock::duration frame = kFrameTimeout;
  SteadyClock::duration write = kWriteTimeout;
  SteadyClock::duration dial = kDialTimeout;
  SteadyClock::duration dialInterval = kDialInterval;
  SteadyClock::duration heartbeat = kHeartbeatInterval;
};

// One connection, from before its handshake to its end; registered in `peers` once its
// hello was accepted.
struct p2pPeer : std::enable_shared_from_this<p2pPeer> {
  p2pPeer(Strand s, asio::ssl::context& tls);

  Strand strand;
  SteadyClock::duration writeTimeout = kWriteTimeout;
  asio::ssl::stream<tcp::socket> stream;
  asio::steady_timer timer;                 // the watchdog's
  asio::steady_timer paceTimer;             // the writer's, while it waits for a send token
  std::unique_ptr<tcp::resolver> resolver;  // while dialling a host name

  // Fixed once registered.
  std::string id;
  std::string remoteAddr;
  std::string remoteIP;
  std::string listenAddr;
  std::string tlsCurve;
  bool inbound = false;
  WallTime connected;

  // Changed only under the node lock held for writing once registered.
  int64_t height = 0;
  std::string headHash;
  double cumWork = 0;

  tokenBucket limiter;
  std::atomic<bool> closed{false};
  std::atomic<bool> prefetching{false};  // blocks being encoded ahead for this peer
  std::atomic<int64_t> droppedTxFrames{0};  // relayed transfers dropped on a full send queue

  // Strand only: pages ("blocks" frames) waiting to be adopted, in order, beside the one
  // being adopted while the next frame is read; the timer wakes the connection's task
  // when one ends. `end` is the height a page leaves the head at when it extends the
  // chain, else -1; `pageArriving` is set while a page is read in and prepared.
  struct Page {
    std::shared_ptr<ChainStore::PreparedBranch> branch;
    std::vector<std::vector<std::string>> minedIds;
    int64_t end = -1;
    int64_t first = -1;  // the heights of its first and last blocks
    int64_t last = -1;
    std::string lastHash;
    bool asked = false;  // the answer to a request of this node (of `limit` blocks),
    bool cut = false;    // and cut below that limit to fit a frame
    int64_t limit = 0;
  };
  std::deque<Page> pages;
  bool adopting = false;
  int64_t adoptEnd = -1;
  bool pageArriving = false;
  asio::steady_timer adoptWait;
  // Strand only: the "get_blocks" requests sent to this peer and not answered yet, oldest
  // first; `stale` marks a page asked for ahead whose start no longer follows the chain.
  struct PageAsk {
    int64_t from;
    int64_t limit;
    bool stale;
  };
  std::deque<PageAsk> asks;
  // Strand only: frames read and not yet handled, and the timers that wake the read loop
  // and the frame handler for each other.
  std::deque<std::string> inbox;
  size_t inboxBytes = 0;
  bool readerDone = false;
  bool handlerDone = false;
  asio::steady_timer readerWake;
  asio::steady_timer handlerWake;
  int64_t aheadNext = -1;  // where the pages asked for ahead end, and their size
  int64_t aheadBlocks = kPageSize;

  // Strand only: the deadline of the operation in progress (connect, handshake, read) and
  // of the frame being written. The watchdog closes the connection when one passes.
  SteadyClock::time_point opDeadline = SteadyClock::time_point::max();
  SteadyClock::time_point writeDeadline = SteadyClock::time_point::max();
  bool holdsDialSlot = false;  // strand only

  // Any thread: "peer closed", "frame exceeds max size", or queued.
  Status send(const P2PFrame& f);
  // An encoded wire frame (header and text); shared between the peers of a relay.
  // droppable: a relayed transfer, which a full queue drops before any other frame.
  Status sendWire(const Wire& w, bool droppable = false);
  // Marks the peer closed and closes the socket on its strand. Any thread, idempotent.
  void close();

  // Strand only.
  void setOpDeadline(SteadyClock::duration d);
  void clearOpDeadline() { opDeadline = SteadyClock::time_point::max(); }
  void armWatchdog(SteadyClock::time_point t);
  void closeNow();
  static awaitable<void> watchdog(std::shared_ptr<p2pPeer> self);
  static awaitable<void> drain(std::shared_ptr<p2pPeer> self);

 private:
  struct Queued {
    Wire w;
    bool droppable;
  };
  // Makes room for n more bytes and one frame by dropping queued transfers, oldest first.
  bool makeRoomLocked(size_t n);
  std::mutex qmu_;
  std::deque<Queued> queue_;
  size_t queuedBytes_ = 0;
  bool writing_ = false;
  // The writer's copy of the peer's bucket, kept below it (strand only).
  tokenBucket sendBucket_{SteadyClock::now(), kSendBurst, kSendPerSecond};
};

struct P2PNode::Impl {
  Impl(P2PNode& owner, ChainStore& chain, P2PConfig cfg, std::string peerID, TLSCredential cert);
  ~Impl();

  P2PNode& owner;
  ChainStore& chain;
  P2PConfig cfg;
  const std::string peerID;
  TLSCredential cert;
  int64_t finalityDepth;  // cfg.FinalityDepth, or 6 below 1 as the chain store takes it
  Timings timings;        // set before Start

  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<Strand> loopStrand;  // accept, dial and heartbeat loops
  asio::ssl::context serverTLS{asio::ssl::context::tlsv13_server};
  asio::ssl::context clientTLS{asio::ssl::context::tlsv13_client};
  std::unique_ptr<tcp::acceptor> acceptor;  // loop strand only after Start
  std::string listenAddrStr;                // fixed by Start
  std::unique_ptr<asio::thread_pool> pool;
  std::vector<std::thread> ioThreads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  std::mutex lifeMu;  // Start / Stop / destruction
  std::atomic<bool> started{false};  // set under lifeMu, read anywhere
  bool stopped = false;
  Context ctx;
  Context::Callback ctxDone;
  std::unique_ptr<BridgeAPI> bridge;

  mutable std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<p2pPeer>> peers;
  AddrBook knownAddrs;
  BanTable bans;
  std::unordered_map<std::string, P2PTx> mempool;
  SeenSet seenBlocks;
  SeenSet seenTxs;
  std::unordered_set<std::string> dialing;
  BlockTexts blockTexts;  // own lock; see block_texts.hpp
  std::atomic<int64_t> verifiedTxs{0}, rejectedTxs{0}, rejectedBlks{0};
  std::atomic<int> inboundHandshakes{0};
  std::atomic<int> outboundDials{0};
  std::atomic<uint64_t> heartbeats{0};

  // Every connection task alive, registered or not, so that stopping reaches them all.
  std::mutex liveMu;
  bool liveClosed = false;
  std::unordered_map<p2pPeer*, std::weak_ptr<p2pPeer>> live;
  std::vector<asio::steady_timer*> loopTimers;  // loop strand only

  // ---- lifecycle (node.cpp) ----
  Status start(const Context& parent);
  void stop();
  void endAll();  // closes the listener, every connection and wakes the loops
  bool addLive(const std::shared_ptr<p2pPeer>& p);
  void dropLive(p2pPeer* p);
  std::shared_ptr<p2pPeer> newPeer(asio::ssl::context& tls);
  std::shared_ptr<p2pPeer> newPeer(asio::ssl::context& tls, Strand s);
  awaitable<void> acceptLoop();
  awaitable<void> dialLoop();
  awaitable<void> heartbeatLoop();
  awaitable<bool> sleepLoop(asio::steady_timer& t, SteadyClock::duration d);  // true: node stopped
  void dialKnownPeers();
  // Runs on strand s, which becomes the connection's. fromPass: the dial holds one of the
  // dial pass's slots until its hello phase ends.
  awaitable<Status> dialPeer(Strand s, std::string addr, bool fromPass);
  std::optional<std::string> isBanned(std::string_view ip, std::string_view peerID) const;
  void banPeer(const std::shared_ptr<p2pPeer>& p, const std::string& reason);
  void logf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void loadPeersFile();
  void savePeersFile();
  std::string peersFilePath() const;

  // ---- sessions (session.cpp) ----
  awaitable<void> handleConn(std::shared_ptr<p2pPeer> p, bool inbound, std::string dialled);
  awaitable<void> adoptPages(std::shared_ptr<p2pPeer> p);
  awaitable<void> adoptPage(std::shared_ptr<p2pPeer> p, p2pPeer::Page page);
  static awaitable<void> waitPages(p2pPeer& p, size_t pages);
  static awaitable<void> waitOn(asio::steady_timer& t);
  awaitable<void> frameHandler(std::shared_ptr<p2pPeer> p);
  awaitable<bool> handleFrame(std::shared_ptr<p2pPeer> p, P2PFrame f);
  awaitable<P2PFrame> makeHelloFrame();
  void sendGetBlocks(p2pPeer& p, int64_t from, int64_t limit);
  std::optional<p2pPeer::PageAsk> takeAsk(p2pPeer& p, int64_t first);
  void askAhead(p2pPeer& p, int64_t next, int64_t pageBlocks);
  static bool pageAsked(const p2pPeer& p);
  // The height last recorded for the peer (from its hello or a pong).
  int64_t recordedHeight(const p2pPeer& p) const;

  // ---- answering get_blocks (blocks_answer.cpp); pool threads ----
  // As many blocks from `from` (at most n) as fit in one frame; *sent gets how many, and
  // *cut whether the frame was full before n blocks or the chain's end.
  std::optional<std::string> answerGetBlocks(int64_t from, int64_t n, size_t* sent, bool* cut);
  // Encodes about one frame of blocks from `from` ahead into blockTexts.
  void prefetchBlocks(int64_t from, int64_t n);
  BlockTexts::Text blockText(const Block& b);
  BlockTexts::Text blockTextAt(int64_t h, const std::string& hash);

  // ---- mempool and relay (mempool.cpp) ----
  struct TxOutcome {
    Status err;
    bool full = false;  // refused only because the mempool is full
  };
  TxOutcome addAndGossipTx(const std::string& source, P2PTx tx);
  void broadcastBlock(const std::string& source, Block b);
  void removeMinedTxs(const std::vector<std::string>& ids);
  std::vector<std::shared_ptr<p2pPeer>> peersExcept(const std::string& source) const;  // caller holds mu
  static void relay(const std::vector<std::shared_ptr<p2pPeer>>& to, const P2PFrame& f);

  // Runs fn on the pool and resumes the calling coroutine on its own executor. fn must
  // capture only scalars, pointers and references (to the caller's frame, which lives on
  // while it waits): g++ 12 miscopies lambdas with non-trivial captures handed to a
  // coroutine inside a co_await.
  template <class F>
  awaitable<std::invoke_result_t<F&>> offload(F fn);
};

template <class F>
awaitable<std::invoke_result_t<F&>> P2PNode::Impl::offload(F fn) {
  static_assert(std::is_trivially_copyable_v<F>, "offload: capture only scalars, pointers and references");
  using R = std::invoke_result_t<F&>;
  auto& tp = *pool;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [&tp](auto handler, F f) {
        asio::post(tp, [h = std::move(handler), f = std::move(f)]() mutable {
          R r = f();
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { h(std::move(r)); });
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace kiv
