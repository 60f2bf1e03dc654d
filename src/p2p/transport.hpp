// One TLS connection to a peer, spoken in frames: the stream on its strand, the frame
// reader, the paced send queue, and the deadlines of whatever the connection waits for.
// A watchdog on the strand closes the connection when one passes.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "p2p/frame.hpp"
#include "p2p/limits.hpp"
#include "p2p/token_bucket.hpp"

namespace kiv {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
template <class T>
using awaitable = asio::awaitable<T>;

// An encoded wire frame (header and text); shared between the peers of a relay.
using Wire = std::shared_ptr<const std::string>;

class PeerTransport : public std::enable_shared_from_this<PeerTransport> {
 public:
  PeerTransport(Strand s, asio::ssl::context& tls, const Timings& t);

  const Strand& strand() const { return strand_; }
  tcp::socket& socket() { return stream_.next_layer(); }
  SSL* tlsHandle() { return stream_.native_handle(); }

  // ---- strand only: the steps of a connection, each bounded ----
  // Starts the watchdog; every step below relies on it.
  void startWatchdog();
  // A deadline over several steps (resolving and connecting together).
  void setDeadline(SteadyClock::duration d);
  void clearDeadline() { opDeadline_ = SteadyClock::time_point::max(); }
  awaitable<Result<std::vector<tcp::endpoint>>> resolve(const std::string& host, const std::string& port);
  awaitable<boost::system::error_code> connect(const std::vector<tcp::endpoint>& eps);
  // The TLS handshake within the handshake limit; false when it failed or the connection closed.
  awaitable<bool> handshake(bool server);
  // Writes one frame ahead of the queue (the hello); false when it failed.
  awaitable<bool> writeNow(const std::string& wire);
  // The largest frame text read or sent: kMaxFrameSize, or kMaxLinkFrameSize on a link
  // between nodes of this kind (set once, right after the handshake).
  void setFrameLimit(uint32_t n) { frameLimit_.store(n); }
  uint32_t frameLimit() const { return frameLimit_.load(); }
  // Reads the text of one frame of at most maxBytes that must have arrived within `limit`;
  // once its length is known the text must also keep the minimum rate. The buffer grows
  // with the bytes that arrive, not with the length announced. A length past the standard
  // frame size is first put to admitLarge, which may refuse it.
  awaitable<Result<std::string>> readFrame(size_t maxBytes, SteadyClock::duration limit,
                                           const std::function<bool()>& admitLarge = {});
  // Closes the socket now and wakes whatever waits on the connection.
  void closeNow();
  // Waits until a frame of n bytes fits the send queue (true), or the connection closes or
  // `limit` passes (false).
  awaitable<bool> waitForRoom(size_t n, SteadyClock::duration limit);

  // ---- any thread ----
  // "peer closed", "frame exceeds max size" (past frameLimit), or queued.
  Status send(const P2PFrame& f);
  // droppable: a relayed transfer, which a full queue drops before any other frame.
  Status sendWire(const Wire& w, bool droppable = false);
  // Marks the connection closed and closes it on its strand; idempotent.
  void close();
  bool closed() const { return closed_.load(); }
  // Relayed transfers dropped on a full send queue.
  int64_t droppedTxFrames() const { return droppedTxFrames_.load(); }

 private:
  struct Queued {
    Wire w;
    bool droppable;
  };
  void armWatchdog(SteadyClock::time_point t);
  static awaitable<void> watchdog(std::shared_ptr<PeerTransport> self);
  static awaitable<void> drain(std::shared_ptr<PeerTransport> self);
  bool fullLocked(size_t n) const;
  // Makes room for n more bytes and one frame by dropping queued transfers, oldest first.
  bool makeRoomLocked(size_t n);

  Strand strand_;
  const Timings timings_;
  asio::ssl::stream<tcp::socket> stream_;
  asio::steady_timer watchdogTimer_;
  asio::steady_timer paceTimer_;             // the writer's, while it waits for a send token
  asio::steady_timer roomTimer_;             // woken when the writer takes a frame off the queue
  std::unique_ptr<tcp::resolver> resolver_;  // while dialling a host name
  std::atomic<bool> closed_{false};
  std::atomic<uint32_t> frameLimit_{kMaxFrameSize};
  std::atomic<int64_t> droppedTxFrames_{0};

  // Strand only: the deadline of the step in progress and of the frame being written.
  SteadyClock::time_point opDeadline_ = SteadyClock::time_point::max();
  SteadyClock::time_point writeDeadline_ = SteadyClock::time_point::max();

  std::mutex qmu_;  // guards the queue only
  std::deque<Queued> queue_;
  size_t queuedBytes_ = 0;
  bool writing_ = false;
  // The writer's copy of the peer's bucket, kept below it (strand only).
  tokenBucket sendBucket_{SteadyClock::now(), kSendBurst, kSendPerSecond};
};

// The buffer size for the next read of a frame of n bytes of which `have` arrived: it
// at most doubles what arrived, so a peer that announces much and sends little costs little.
size_t frameBufferTarget(size_t n, size_t have);

}  // namespace kiv
