// The per-connection rate limiter: a burst of 120 frames, then 60 frames per second.
#pragma once

#include <chrono>
#include <mutex>

namespace kiv {

class tokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kCapacity = 120;
  static constexpr double kRefillPerSecond = 60;

  explicit tokenBucket(Clock::time_point now = Clock::now()) : last_(now) {}

  // Charges one frame; false when none may pass now.
  bool allow() { return allowAt(Clock::now()); }
  bool allowAt(Clock::time_point now) {
    std::lock_guard lk(mu_);
    double elapsed = std::chrono::duration<double>(now - last_).count();
    if (elapsed < 0) elapsed = 0;  // the monotonic clock never goes back; a caller's clock might
    last_ = now;
    tokens_ += elapsed * kRefillPerSecond;
    if (tokens_ > kCapacity) tokens_ = kCapacity;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }
  double tokens() {
    std::lock_guard lk(mu_);
    return tokens_;
  }

 private:
  std::mutex mu_;
  double tokens_ = kCapacity;
  Clock::time_point last_;
};

}  // namespace kiv
