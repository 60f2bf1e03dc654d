#include "driver/load_report.hpp"

#include "driver/catalogue.hpp"

namespace kiv::driver {

LoadReporter::LoadReporter(const LoadProgress& progress, WriteFn write, ms quiet, ms every)
    : progress_(progress), write_(std::move(write)), quiet_(quiet), every_(every),
      start_(std::chrono::steady_clock::now()) {
  thread_ = std::thread([this] { run(); });
}

LoadReporter::~LoadReporter() { stop(); }

void LoadReporter::stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LoadReporter::run() {
  std::unique_lock lk(mu_);
  auto next = start_ + quiet_;
  while (!cv_.wait_until(lk, next, [this] { return stopped_; })) {
    auto now = std::chrono::steady_clock::now();
    double secs = std::chrono::duration<double>(now - start_).count();
    int64_t checked = progress_.checked.load();
    write_(loadProgressLine(checked, progress_.total.load(), secs > 0 ? checked / secs : 0));
    next += every_;
    if (next <= now) next = now + every_;
  }
}

}  // namespace kiv::driver
