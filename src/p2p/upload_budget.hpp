// What this node sends in answers to get_blocks and pex_req, by the asker's network group.
// An answer can be tens of thousands of times its request, so a group draws a large burst
// (a whole sync) and then a modest rate; groups past half their burst (peers that keep
// pulling) share one further node-wide rate between them. An honest peer that syncs once
// keeps its pace while others pull.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kiv {

struct UploadLimits {
  double burstBytes = 256.0 * (1 << 20);          // a group's burst
  double groupBytesPerSecond = 4.0 * (1 << 20);   // ... and its rate after it
  double sharedBytesPerSecond = 8.0 * (1 << 20);  // all groups past half their burst together
  size_t groups = 4096;                           // groups tracked; the rest share one budget
};

class UploadBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit UploadBudget(UploadLimits l = {}) : l_(l) {}
  void setLimits(const UploadLimits& l);

  // Charges n bytes to group g when its budget allows them now and returns zero; else
  // charges nothing and returns how long to wait before asking again.
  Clock::duration take(const std::string& g, double n, Clock::time_point now);
  double tokens(const std::string& g, Clock::time_point now);  // for tests and figures

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;
  };
  Bucket& bucket(const std::string& g, Clock::time_point now);
  static void refill(Bucket& b, double cap, double rate, Clock::time_point now);

  std::mutex mu_;
  UploadLimits l_;
  std::unordered_map<std::string, Bucket> groups_;
  Bucket shared_{-1, {}};
};

}  // namespace kiv
