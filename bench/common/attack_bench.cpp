#include "common/attack_bench.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "common/bench_setup.hpp"

namespace kiv::bench {

test::ProcessSpec soloNodeSpec(const std::string& dataDir, const std::vector<std::string>& extraArgs) {
  test::ProcessSpec proc;
  proc.program = std::string(KIV_BIN_DIR) + "/kiv-node";
  proc.args = {"--no-hub", "--seeds=", "--seed-only", "--data-dir", dataDir};
  proc.args.insert(proc.args.end(), extraArgs.begin(), extraArgs.end());
  proc.env["HOME"] = dataDir;
  return proc;
}

long procStatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string k;
  long v = -1;
  while (in >> k) {
    if (k == key) {
      in >> v;
      return v;
    }
    in.ignore(1 << 12, '\n');
  }
  return -1;
}

size_t Samples::ok() const { return size_t(std::count_if(ms.begin(), ms.end(), [](double v) { return v >= 0; })); }

double Samples::median() const {
  std::vector<double> v;
  for (double x : ms)
    if (x >= 0) v.push_back(x);
  return bench::median(std::move(v));
}

double Samples::max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }

Samples sampleEvery(std::chrono::milliseconds every, std::chrono::steady_clock::duration length,
                    const std::function<double()>& probe, const std::atomic<bool>* stop) {
  using Clock = std::chrono::steady_clock;
  Samples r;
  const auto end = Clock::now() + length;
  while (Clock::now() < end && !(stop && stop->load())) {
    const auto next = Clock::now() + every;
    r.ms.push_back(probe());
    std::this_thread::sleep_until(next);
  }
  return r;
}

ResidentGrowth::ResidentGrowth(pid_t pid) : pid_(pid), before_(procStatusKiB(pid, "VmRSS:")), peak_(before_) {}

void ResidentGrowth::sample() { peak_ = std::max(peak_, procStatusKiB(pid_, "VmRSS:")); }

bool ResidentGrowth::finish(test::Process& node) {
  peak_ = std::max(peak_, procStatusKiB(pid_, "VmHWM:"));
  const bool alive = node.running();
  node.signal(SIGTERM);
  node.wait(std::chrono::seconds(10));
  return alive;
}

void ResidentGrowth::print(double limitMiB) const {
  std::printf("memory: rss_before=%.1f MiB peak=%.1f MiB growth=%.1f MiB (goal <= %.0f)\n", beforeMiB(), peakMiB(),
              growthMiB(), limitMiB);
}

}  // namespace kiv::bench
