// What the attack benchmarks against a real kiv-node share: the node started alone (no
// hub, no seeds) on a data directory of the caller's, the bridge API's "/status" probe
// repeated beside the attack, and the growth of the node's resident size over the attack.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace kiv::bench {

// The built kiv-node with --no-hub --seeds= --seed-only --data-dir dataDir (HOME there
// too), then extraArgs.
test::ProcessSpec soloNodeSpec(const std::string& dataDir, const std::vector<std::string>& extraArgs);

// A TCP connection to 127.0.0.1:port (connecting still, when non-blocking); -1 on failure.
int connectLoopback(int port, bool nonBlocking);

// One "GET /status" on a fresh connection to the bridge API at 127.0.0.1:port: milliseconds
// to the whole answer (a 200 with "ok":true, then the close), -1 when none came within the
// second.
double probeStatus(int port);

// A field of /proc/PID/status in KiB ("VmRSS:", "VmHWM:"); -1 when it cannot be read.
long procStatusKiB(pid_t pid, const std::string& key);

// Latencies in milliseconds of repeated probes; -1 marks a probe that failed.
struct Samples {
  std::vector<double> ms;
  size_t ok() const;
  bool allOk() const { return !ms.empty() && ok() == ms.size(); }
  double median() const;  // of the probes that succeeded; 0 when none did
  double max() const;
};

// Runs probe() once every `every` (its own time included) for `length`, or until *stop.
Samples sampleEvery(std::chrono::milliseconds every, std::chrono::steady_clock::duration length,
                    const std::function<double()>& probe, const std::atomic<bool>* stop = nullptr);

// How far a process's resident size grows from the moment the watch is made: the peak is
// the larger of what sample() saw and the kernel's high-water mark read by finish().
class ResidentGrowth {
 public:
  explicit ResidentGrowth(pid_t pid);
  void sample();
  double beforeMiB() const { return double(before_) / 1024.0; }
  double peakMiB() const { return double(peak_) / 1024.0; }
  double growthMiB() const { return peakMiB() - beforeMiB(); }

  // Reads the high-water mark, tells whether the node still runs, then ends it (SIGTERM,
  // up to 10 s). Returns whether it was still running.
  bool finish(test::Process& node);
  // "memory: rss_before=... peak=... growth=... (goal <= LIMIT)".
  void print(double limitMiB) const;

 private:
  pid_t pid_;
  long before_;
  long peak_;
};

}  // namespace kiv::bench
