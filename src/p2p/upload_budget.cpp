/*
 * Meters sent bytes per group with token buckets that refill lazily from the time each call passes
 * in, so no timer runs. A charge finds the group's bucket, works out the wait that bucket asks for
 * and, for a group below half its burst, the wait of the shared bucket too, and deducts only when
 * the longer one is zero. The locking is done in setLimits, take and tokens; the lookup and refill
 * helpers rely on the mutex being held.
 */
#include "p2p/upload_budget.hpp"

#include <algorithm>

namespace kiv {

namespace {
constexpr const char* kOverflow = "*";  // groups beyond the table's bound
}

void UploadBudget::setLimits(const UploadLimits& l) {
  std::lock_guard lk(mu_);
  l_ = l;
  groups_.clear();
  shared_ = {-1, {}};
}

void UploadBudget::refill(Bucket& b, double cap, double rate, Clock::time_point now) {
  double dt = std::chrono::duration<double>(now - b.at).count();
  if (dt > 0) {
    b.tokens = std::min(cap, b.tokens + dt * rate);
    b.at = now;
  }
}

UploadBudget::Bucket& UploadBudget::bucket(const std::string& g, Clock::time_point now) {
  auto it = groups_.find(g);
  if (it != groups_.end()) {
    refill(it->second, l_.burstBytes, l_.groupBytesPerSecond, now);
    return it->second;
  }
  if (groups_.size() >= l_.groups && g != kOverflow) {
    // A full bucket is what a new one would be: those can go.
    for (auto i = groups_.begin(); i != groups_.end();) {
      refill(i->second, l_.burstBytes, l_.groupBytesPerSecond, now);
      if (i->second.tokens >= l_.burstBytes && i->first != kOverflow) i = groups_.erase(i);
      else ++i;
    }
    // No bucket could be freed, so the newcomer draws on the one under "*", created past the bound
    // if need be; the test above exempts that name, so the recursion goes one level deep.
    if (groups_.size() >= l_.groups) return bucket(kOverflow, now);
  }
  return groups_.emplace(g, Bucket{l_.burstBytes, now}).first->second;
}

UploadBudget::Clock::duration UploadBudget::take(const std::string& g, double n, Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (shared_.tokens < 0) shared_ = {l_.sharedBytesPerSecond, now};
  refill(shared_, l_.sharedBytesPerSecond, l_.sharedBytesPerSecond, now);
  Bucket& b = bucket(g, now);
  // A charge larger than a bucket holds waits for a full one and leaves it in debt.
  auto waitFor = [](const Bucket& k, double need, double rate) {
    return k.tokens >= need ? 0.0 : (need - k.tokens) / rate;
  };
  const bool pastBurst = b.tokens < l_.burstBytes / 2;
  double wait = waitFor(b, std::min(n, l_.burstBytes), l_.groupBytesPerSecond);
  if (pastBurst) wait = std::max(wait, waitFor(shared_, std::min(n, l_.sharedBytesPerSecond), l_.sharedBytesPerSecond));
  // The cast cuts fractions off, so one tick is added: a tiny wait must not become zero, which
  // means charged.
  if (wait > 0) return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait)) + Clock::duration(1);
  b.tokens -= n;
  if (pastBurst) shared_.tokens -= n;
  return Clock::duration::zero();
}

double UploadBudget::tokens(const std::string& g, Clock::time_point now) {
  std::lock_guard lk(mu_);
  return bucket(g, now).tokens;
}

}  // namespace kiv
