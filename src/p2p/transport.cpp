/*
 * Runs one TLS connection as coroutines on a strand. The watchdog has to be started first, then
 * come resolve, connect and handshake, and after them frames are read while sends go through the
 * queue. Deadlines are only stored times: the watchdog compares them with the clock and closes the
 * socket when one passes, which makes the pending operation fail. Senders on other threads share
 * the queue under its mutex, and the first frame into an idle queue starts a drain coroutine that
 * writes until the queue is empty. closed() is checked again after waits, since the connection may
 * have closed meanwhile.
 */
#include "p2p/transport.hpp"

#include <algorithm>

namespace kiv {

namespace {

using boost::system::error_code;

auto onError(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

}  // namespace

size_t frameBufferTarget(size_t n, size_t have) { return std::min(n, std::max(kReadChunk, 2 * have)); }

PeerTransport::PeerTransport(Strand s, asio::ssl::context& tls, const Timings& t)
    : strand_(s), timings_(t), stream_(tcp::socket(s), tls), watchdogTimer_(s), paceTimer_(s), roomTimer_(s) {}

// ---------------------------------------------------------------- deadlines

void PeerTransport::startWatchdog() { asio::co_spawn(strand_, watchdog(shared_from_this()), asio::detached); }

void PeerTransport::setDeadline(SteadyClock::duration d) {
  opDeadline_ = SteadyClock::now() + d;
  armWatchdog(opDeadline_);
}

// A later deadline needs no wake: the watchdog wakes at the old time, reads both deadlines afresh
// and goes back to waiting.
void PeerTransport::armWatchdog(SteadyClock::time_point t) {
  // Waking the watchdog makes it wait again for the nearest deadline.
  if (t < watchdogTimer_.expiry()) watchdogTimer_.cancel();
}

awaitable<void> PeerTransport::watchdog(std::shared_ptr<PeerTransport> self) {
  while (!self->closed()) {
    auto dl = std::min(self->opDeadline_, self->writeDeadline_);
    if (SteadyClock::now() >= dl) {
      self->closeNow();
      break;
    }
    self->watchdogTimer_.expires_at(dl);
    error_code ec;
    // ec is not looked at, because expiry and cancel both lead back to the checks above.
    co_await self->watchdogTimer_.async_wait(onError(ec));
  }
}

// ---------------------------------------------------------------- the steps

awaitable<Result<std::vector<tcp::endpoint>>> PeerTransport::resolve(const std::string& host, const std::string& port) {
  // Held in a member so that closeNow can cancel a lookup in progress.
  resolver_ = std::make_unique<tcp::resolver>(strand_);
  error_code ec;
  auto res = co_await resolver_->async_resolve(host, port, onError(ec));
  if (ec || closed()) co_return Error(ec ? ec.message() : "operation canceled");
  std::vector<tcp::endpoint> eps;
  for (const auto& e : res) eps.push_back(e.endpoint());
  if (eps.empty()) co_return Error("no such host");
  co_return eps;
}

awaitable<error_code> PeerTransport::connect(const std::vector<tcp::endpoint>& eps) {
  error_code ec;
  co_await asio::async_connect(stream_.next_layer(), eps, onError(ec));
  if (!ec && closed()) ec = asio::error::operation_aborted;
  co_return ec;
}

awaitable<bool> PeerTransport::handshake(bool server) {
  error_code ec;
  setDeadline(timings_.handshake);
  co_await stream_.async_handshake(server ? asio::ssl::stream_base::server : asio::ssl::stream_base::client,
                                   onError(ec));
  clearDeadline();
  co_return !ec && !closed();
}

awaitable<bool> PeerTransport::writeNow(const std::string& wire) {
  if (closed()) co_return false;
  error_code ec;
  // Writes have a deadline of their own, since a read may be using opDeadline_ at the same time.
  writeDeadline_ = SteadyClock::now() + timings_.write;
  armWatchdog(writeDeadline_);
  // The stream takes one write at a time, so this must finish before a frame is queued for drain.
  co_await asio::async_write(stream_, asio::buffer(wire), onError(ec));
  writeDeadline_ = SteadyClock::time_point::max();
  co_return !ec && !closed();
}

awaitable<Result<std::string>> PeerTransport::readFrame(size_t maxBytes, SteadyClock::duration limit,
                                                        const std::function<bool()>& admitLarge) {
  // Clears the deadline on whichever co_return ends the read, so that it cannot close the
  // connection between reads.
  struct Clear {
    PeerTransport* t;
    ~Clear() { t->clearDeadline(); }
  } clear{this};
  setDeadline(limit);
  uint8_t hdr[4];
  error_code ec;
  co_await asio::async_read(stream_, asio::buffer(hdr, 4), onError(ec));
  if (ec) co_return Error(ec.message());
  const uint32_t n = getFrameHeader(hdr);
  if (auto e = checkFrameSize(n, frameLimit()); !e.ok()) co_return e.error();
  if (n > maxBytes) co_return errorf("frame of %u bytes where at most %zu are taken", n, maxBytes);
  if (n > kMaxFrameSize && admitLarge && !admitLarge()) co_return Error("too many large frames in flight");
  if (timings_.minFrameBytesPerSecond > 0) {
    // The rate can only shorten the limit: at 1000 bytes a second, a frame of 20000 bytes gets 20
    // seconds plus the grace, if that ends sooner.
    auto byRate = SteadyClock::now() + timings_.frameGrace +
                  std::chrono::duration_cast<SteadyClock::duration>(
                      std::chrono::duration<double>(n / timings_.minFrameBytesPerSecond));
    if (byRate < opDeadline_) {
      opDeadline_ = byRate;
      armWatchdog(opDeadline_);
    }
  }
  std::string text;
  size_t have = 0;
  while (have < n) {
    // have reaches n only in a round whose target is n, so text ends up exactly n bytes long.
    const size_t target = frameBufferTarget(n, have);
    text.resize(target);
    size_t got = co_await stream_.async_read_some(asio::buffer(text.data() + have, target - have), onError(ec));
    if (ec) co_return Error(ec.message());
    have += got;
  }
  co_return text;
}

void PeerTransport::closeNow() {
  // Set before the cancels, so that the coroutines they wake find the connection closed and end.
  closed_.store(true);
  error_code ec;
  auto& sock = stream_.lowest_layer();
  if (sock.is_open()) {
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
  if (resolver_) resolver_->cancel();
  watchdogTimer_.cancel();
  paceTimer_.cancel();
  roomTimer_.cancel();
}

awaitable<bool> PeerTransport::waitForRoom(size_t n, SteadyClock::duration limit) {
  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    {
      std::lock_guard lk(qmu_);
      // Nothing is reserved: another sender may fill the room before the caller queues its frame.
      if (queuedBytes_ + n <= kMaxQueuedBytes && queue_.size() < kMaxQueuedFrames) co_return !closed();
    }
    const auto now = SteadyClock::now();
    if (closed() || now >= deadline) co_return false;
    // The writer wakes this at each frame it takes; the step bounds a wake that was missed.
    roomTimer_.expires_at(std::min(deadline, now + std::chrono::milliseconds(50)));
    error_code ec;
    co_await roomTimer_.async_wait(onError(ec));
  }
}

void PeerTransport::close() {
  // Later calls return at once; the posted self keeps the object alive until the strand gets to
  // it.
  if (closed_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] { self->closeNow(); });
}

// ---------------------------------------------------------------- the send queue

Status PeerTransport::send(const P2PFrame& f) {
  if (closed()) return Error("peer closed");
  auto wire = encodeFrameWire(f, frameLimit());
  if (!wire) return wire.error();
  return sendWire(std::make_shared<const std::string>(std::move(wire).value()));
}

// A frame larger than the queue's bound (a large block to a node link) is taken alone.
bool PeerTransport::fullLocked(size_t n) const {
  return (queuedBytes_ + n > kMaxQueuedBytes && !queue_.empty()) || queue_.size() + 1 > kMaxQueuedFrames;
}

bool PeerTransport::makeRoomLocked(size_t n) {
  auto full = [&] { return fullLocked(n); };
  // Stops as soon as the frame fits. Other frames stay, so if they alone fill the queue the answer
  // is false, with the transfers already gone.
  for (auto it = queue_.begin(); full() && it != queue_.end();) {
    if (!it->droppable) {
      ++it;
      continue;
    }
    queuedBytes_ -= it->w->size();
    it = queue_.erase(it);
    droppedTxFrames_.fetch_add(1);
  }
  return !full();
}

Status PeerTransport::sendWire(const Wire& w, bool droppable) {
  if (closed()) return Error("peer closed");
  bool overflow = false;
  bool dropped = false;
  bool start = false;
  {
    std::lock_guard lk(qmu_);
    bool full = fullLocked(w->size());
    if (full && droppable) {
      dropped = true;
      droppedTxFrames_.fetch_add(1);
    } else if (full && !makeRoomLocked(w->size())) {
      overflow = true;
    } else {
      queue_.push_back({w, droppable});
      queuedBytes_ += w->size();
      // writing_ is set and cleared under the same lock, so there is one drain at a time, and a
      // frame queued just after it ends starts a new one.
      if (!writing_) writing_ = start = true;
    }
  }
  // A transfer that finds the queue full is dropped: the peer may learn it from others.
  if (dropped) return Error("peer send queue full");
  if (overflow) {
    // A peer that does not read what it is sent is dropped rather than buffered for.
    close();
    return Error("peer send queue full");
  }
  if (start) asio::co_spawn(strand_, drain(shared_from_this()), asio::detached);
  return {};
}

awaitable<void> PeerTransport::drain(std::shared_ptr<PeerTransport> self) {
  for (;;) {
    // Wait for a send token first, with the frame still queued: it stays in order and
    // counts against the queue's bounds while it waits.
    for (;;) {
      auto wait = self->sendBucket_.waitAt(SteadyClock::now());
      if (wait == SteadyClock::duration::zero() || self->closed()) break;
      // The extra 100 microseconds make up for waitAt rounding down, which could wake the loop
      // just short of a whole token.
      self->paceTimer_.expires_after(wait + std::chrono::microseconds(100));
      error_code ec;
      co_await self->paceTimer_.async_wait(onError(ec));
    }
    Wire w;
    {
      std::lock_guard lk(self->qmu_);
      if (self->queue_.empty() || self->closed()) {
        self->writing_ = false;
        self->queue_.clear();
        self->queuedBytes_ = 0;
        co_return;
      }
      // w keeps the bytes alive through the write after the frame has left the queue.
      w = std::move(self->queue_.front().w);
      self->queue_.pop_front();
      self->queuedBytes_ -= w->size();
    }
    self->roomTimer_.cancel();
    (void)self->sendBucket_.allow();
    self->writeDeadline_ = SteadyClock::now() + self->timings_.write;
    self->armWatchdog(self->writeDeadline_);
    error_code ec;
    co_await asio::async_write(self->stream_, asio::buffer(*w), onError(ec));
    self->writeDeadline_ = SteadyClock::time_point::max();
    // The next round sees the closed connection, empties the queue and ends.
    if (ec) self->close();
  }
}

}  // namespace kiv
