/*
 * Keeps a bounded series of figure samples and renders it as JSON columns, while Sampler runs a
 * callback periodically on its own thread. One mutex guards the samples, so adding and reading may
 * overlap.
 */
#include "bridge/history.hpp"

#include "core/error.hpp"

namespace kiv::bridge {

void FigureHistory::add(const FigureSample& s) {
  std::lock_guard lk(mu_);
  samples_.push_back(s);
  while (samples_.size() > capacity_) samples_.pop_front();
}

size_t FigureHistory::size() const {
  std::lock_guard lk(mu_);
  return samples_.size();
}

std::string FigureHistory::json(double everySeconds) const {
  std::deque<FigureSample> copy;
  {
    std::lock_guard lk(mu_);
    // Formatting works on a copy, so add() waits only for the copying.
    copy = samples_;
  }
  std::string t, height, peers, mempool, hashrate;
  for (const auto& s : copy) {
    // Chosen before t grows, so only the first sample goes without a comma in all five columns.
    const char* sep = t.empty() ? "" : ",";
    t += strf("%s%.3f", sep, static_cast<double>(s.unixMillis) / 1000.0);
    height += strf("%s%lld", sep, static_cast<long long>(s.height));
    peers += strf("%s%lld", sep, static_cast<long long>(s.peers));
    mempool += strf("%s%lld", sep, static_cast<long long>(s.mempool));
    hashrate += s.hashrate < 0 ? std::string(sep) + "null" : strf("%s%.0f", sep, s.hashrate);
  }
  return strf("{\"everySeconds\":%g,\"hashrate\":[%s],\"height\":[%s],\"mempool\":[%s],\"ok\":true,\"peers\":[%s],\"t\":[%s]}\n",
              everySeconds, hashrate.c_str(), height.c_str(), mempool.c_str(), peers.c_str(), t.c_str());
}

// The thread uses mu_, cv_ and stop_ at once, so they must be initialised before thread_.
Sampler::Sampler(std::chrono::milliseconds every, std::function<void()> take)
    : thread_([this, every, take = std::move(take)] {
        std::unique_lock lk(mu_);
        while (!stop_) {
          lk.unlock();
          // Runs unlocked, so the destructor can set stop_ meanwhile; join then waits for this
          // call to finish.
          take();
          lk.lock();
          cv_.wait_for(lk, every, [this] { return stop_; });
        }
      }) {}

Sampler::~Sampler() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace kiv::bridge
