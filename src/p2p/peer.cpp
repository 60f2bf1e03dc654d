/*
 * Sends frames to one connected peer over TLS and closes the connection when the peer falls behind
 * or a deadline passes. send and sendWire put frames on a bounded queue; one drain coroutine at a
 * time takes them off and writes them on the strand, paced by a token bucket. The mutex qmu_
 * guards the queue, its byte count and writing_, while the atomic closed is checked without it.
 * The watchdog coroutine waits for the nearer of the operation and write deadlines and closes the
 * socket when it is reached.
 */
#include "p2p/node_impl.hpp"

namespace kiv {

p2pPeer::p2pPeer(Strand s, asio::ssl::context& tls)
    : strand(s), stream(tcp::socket(s), tls), timer(s), paceTimer(s), adoptWait(s), readerWake(s), handlerWake(s) {}

Status p2pPeer::send(const P2PFrame& f) {
  if (closed.load()) return Error("peer closed");
  auto wire = encodeFrameWire(f);
  if (!wire) return wire.error();
  return sendWire(std::make_shared<const std::string>(std::move(wire).value()));
}

// Evicts droppable frames, oldest first, until n more bytes and one more frame fit; the others
// keep their order. Even a false result may have cost droppable frames. The caller holds qmu_.
bool p2pPeer::makeRoomLocked(size_t n) {
  auto full = [&] { return queuedBytes_ + n > kMaxQueuedBytes || queue_.size() + 1 > kMaxQueuedFrames; };
  for (auto it = queue_.begin(); full() && it != queue_.end();) {
    if (!it->droppable) {
      ++it;
      continue;
    }
    queuedBytes_ -= it->w->size();
    it = queue_.erase(it);
    droppedTxFrames.fetch_add(1);
  }
  return !full();
}

Status p2pPeer::sendWire(const Wire& w, bool droppable) {
  if (closed.load()) return Error("peer closed");
  bool overflow = false;
  bool dropped = false;
  bool start = false;
  {
    std::lock_guard lk(qmu_);
    bool full = queuedBytes_ + w->size() > kMaxQueuedBytes || queue_.size() + 1 > kMaxQueuedFrames;
    if (full && droppable) {
      dropped = true;
      droppedTxFrames.fetch_add(1);
    } else if (full && !makeRoomLocked(w->size())) {
      overflow = true;
    } else {
      queue_.push_back({w, droppable});
      queuedBytes_ += w->size();
      // Set under the lock in which drain clears it, so a new frame is either seen by the running
      // drain or starts another: writes never overlap on the stream.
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
  if (start) asio::co_spawn(strand, drain(shared_from_this()), asio::detached);
  return std::nullopt;
}

awaitable<void> p2pPeer::drain(std::shared_ptr<p2pPeer> self) {
  for (;;) {
    // Wait for a send token first, with the frame still queued: it stays in order and
    // counts against the queue's bounds while it waits.
    for (;;) {
      auto wait = self->sendBucket_.waitAt(SteadyClock::now());
      if (wait == SteadyClock::duration::zero() || self->closed.load()) break;
      self->paceTimer.expires_after(wait + std::chrono::microseconds(100));
      boost::system::error_code ec;
      co_await self->paceTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    Wire w;
    {
      std::lock_guard lk(self->qmu_);
      if (self->queue_.empty() || self->closed.load()) {
        self->writing_ = false;
        self->queue_.clear();
        self->queuedBytes_ = 0;
        co_return;
      }
      w = std::move(self->queue_.front().w);
      self->queue_.pop_front();
      self->queuedBytes_ -= w->size();
    }
    (void)self->sendBucket_.allow();
    self->writeDeadline = SteadyClock::now() + self->writeTimeout;
    self->armWatchdog(self->writeDeadline);
    boost::system::error_code ec;
    co_await asio::async_write(self->stream, asio::buffer(*w), asio::redirect_error(asio::use_awaitable, ec));
    self->writeDeadline = SteadyClock::time_point::max();
    // After a failed write the loop goes round once more: closed is now set, so pacing is skipped
    // and the queue is cleared.
    if (ec) self->close();
  }
}

void p2pPeer::close() {
  // Only the first call posts; the captured pointer keeps the peer alive until closeNow runs on
  // the strand.
  if (closed.exchange(true)) return;
  asio::post(strand, [self = shared_from_this()] { self->closeNow(); });
}

void p2pPeer::closeNow() {
  closed.store(true);
  boost::system::error_code ec;
  auto& sock = stream.lowest_layer();
  if (sock.is_open()) {
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
  if (resolver) resolver->cancel();
  // Ends the waits early, so that watchdog and a pacing drain see closed now rather than at
  // expiry.
  timer.cancel();
  paceTimer.cancel();
}

void p2pPeer::setOpDeadline(SteadyClock::duration d) {
  opDeadline = SteadyClock::now() + d;
  armWatchdog(opDeadline);
}

// Only an earlier deadline needs a wake: when one moves later, the timer fires at the old time and
// watchdog recomputes.
void p2pPeer::armWatchdog(SteadyClock::time_point t) {
  // Waking the watchdog makes it wait again for the nearest deadline.
  if (t < timer.expiry()) timer.cancel();
}

awaitable<void> p2pPeer::watchdog(std::shared_ptr<p2pPeer> self) {
  while (!self->closed.load()) {
    auto dl = std::min(self->opDeadline, self->writeDeadline);
    if (SteadyClock::now() >= dl) {
      self->closeNow();
      break;
    }
    self->timer.expires_at(dl);
    boost::system::error_code ec;
    // Expiry and cancellation are treated alike, so ec goes unread: the loop looks at closed and
    // both deadlines afresh.
    co_await self->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace kiv
