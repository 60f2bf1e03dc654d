#include "p2p/node_impl.hpp"

namespace kiv {

p2pPeer::p2pPeer(Strand s, asio::ssl::context& tls) : strand(s), stream(tcp::socket(s), tls), timer(s), adoptWait(s) {}

Status p2pPeer::send(const P2PFrame& f) {
  if (closed.load()) return Error("peer closed");
  auto wire = encodeFrameWire(f);
  if (!wire) return wire.error();
  return sendWire(std::make_shared<const std::string>(std::move(wire).value()));
}

Status p2pPeer::sendWire(const Wire& w) {
  if (closed.load()) return Error("peer closed");
  bool overflow = false;
  bool start = false;
  {
    std::lock_guard lk(qmu_);
    if (queuedBytes_ + w->size() > kMaxQueuedBytes) {
      overflow = true;
    } else {
      queue_.push_back(w);
      queuedBytes_ += w->size();
      if (!writing_) writing_ = start = true;
    }
  }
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
    Wire w;
    {
      std::lock_guard lk(self->qmu_);
      if (self->queue_.empty() || self->closed.load()) {
        self->writing_ = false;
        self->queue_.clear();
        self->queuedBytes_ = 0;
        co_return;
      }
      w = std::move(self->queue_.front());
      self->queue_.pop_front();
      self->queuedBytes_ -= w->size();
    }
    self->writeDeadline = SteadyClock::now() + self->writeTimeout;
    self->armWatchdog(self->writeDeadline);
    boost::system::error_code ec;
    co_await asio::async_write(self->stream, asio::buffer(*w), asio::redirect_error(asio::use_awaitable, ec));
    self->writeDeadline = SteadyClock::time_point::max();
    if (ec) self->close();
  }
}

void p2pPeer::close() {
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
  timer.cancel();
}

void p2pPeer::setOpDeadline(SteadyClock::duration d) {
  opDeadline = SteadyClock::now() + d;
  armWatchdog(opDeadline);
}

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
    co_await self->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace kiv
