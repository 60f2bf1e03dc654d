// The per-connection rate limiter: a burst of 120 frames, then 60 frames per second.
// Senders pace themselves with a smaller one.
#pragma once

#include <chrono>
#include <mutex>

namespace kiv {

class tokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kCapacity = 120;
  static constexpr double kRefillPerSecond = 60;

  // A full bucket; a sender keeps one with a smaller capacity and rate to stay below the
  // receiver's.
  explicit tokenBucket(Clock::time_point now = Clock::now(), double capacity = kCapacity,
                       double refillPerSecond = kRefillPerSecond)
      : capacity_(capacity), rate_(refillPerSecond), tokens_(capacity), last_(now) {}

  // Charges one frame; false when none may pass now.
  bool allow() { return allowAt(Clock::now()); }
  bool allowAt(Clock::time_point now) {
    std::lock_guard lk(mu_);
    refillLocked(now);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }
  // How long until a frame may pass (zero when one may now); charges nothing.
  Clock::duration waitAt(Clock::time_point now) {
    std::lock_guard lk(mu_);
    refillLocked(now);
    if (tokens_ >= 1) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((1 - tokens_) / rate_));
  }
  double tokens() {
    std::lock_guard lk(mu_);
    return tokens_;
  }

 private:
  void refillLocked(Clock::time_point now) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    if (elapsed < 0) elapsed = 0;  // the monotonic clock never goes back; a caller's clock might
    last_ = now;
    tokens_ += elapsed * rate_;
    if (tokens_ > capacity_) tokens_ = capacity_;
  }
  std::mutex mu_;
  double capacity_, rate_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace kiv
