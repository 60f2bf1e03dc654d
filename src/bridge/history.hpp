// The node's figures over time, kept by the node so that the live page's charts are full
// after a reload: one sample every period, the most recent `capacity` of them (by default
// every 10 s for the last 24 h, about 0.3 MB), served as "/history".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kiv::bridge {

struct FigureSample {
  int64_t unixMillis = 0;
  int64_t height = -1;
  int64_t peers = 0;
  int64_t mempool = 0;
  double hashrate = -1;  // hashes a second; -1 when the process does not mine
};

class FigureHistory {
 public:
  explicit FigureHistory(size_t capacity) : capacity_(capacity) {}
  void add(const FigureSample& s);
  // {"ok":true,"everySeconds":E,"t":[unix seconds...],"height":[...],"peers":[...],"mempool":[...],
  // "hashrate":[...]}: one column a figure, oldest first; a hashrate of null when not mining.
  std::string json(double everySeconds) const;
  size_t size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<FigureSample> samples_;
};

// Takes a sample at once and then every period on a thread of its own, until destroyed.
class Sampler {
 public:
  Sampler(std::chrono::milliseconds every, std::function<void()> take);
  ~Sampler();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kiv::bridge
