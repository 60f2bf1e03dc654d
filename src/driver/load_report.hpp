// A long chain load reported while it runs: quiet for the first seconds, then one line
// every few seconds with the blocks checked of the total and the rate, until it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "ledger/ledger.hpp"

namespace kiv::driver {

class LoadReporter {
 public:
  using WriteFn = std::function<void(std::string_view)>;
  using ms = std::chrono::milliseconds;
  LoadReporter(const LoadProgress& progress, WriteFn write, ms quiet = ms(2000), ms every = ms(3000));
  ~LoadReporter();  // stops, and waits for a line being written
  LoadReporter(const LoadReporter&) = delete;
  LoadReporter& operator=(const LoadReporter&) = delete;
  void stop();

 private:
  void run();
  const LoadProgress& progress_;
  WriteFn write_;
  ms quiet_, every_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace kiv::driver
