// Internals of the nonce search shared with its tests and benchmark: the kernels, their
// choice, and mineHeader with its random base and kernel fixed by the caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "keccak/search.hpp"
#include "mining/pow.hpp"

namespace kiv::pow {

inline constexpr uint64_t kCheckEvery = 0x4000;            // hashes between looks at the stop signal
inline constexpr uint64_t kWorkerStride = 1000000000ULL;   // worker i starts at base + i * stride; a multiple of every lane count
inline constexpr uint64_t kBaseMask = (1ULL << 52) - 1;    // the random base keeps 52 bits
inline constexpr int64_t kMaxWorkers = 1024;               // larger thread counts are cut to this
// While the node's own threads keep noting work (core/node_work.hpp), the search leaves
// CPUs to them: once the node has been busy for kBusyFor, workers beyond the CPUs less
// those left park, a slice at a time, until it has been quiet for kBusyWindow. A lone
// request or frame parks nobody: the idle scheduling class already lets a single node
// thread take a CPU from a worker at once. Under sustained load that is not enough: the
// scheduler counts the workers' CPU use too, and with every CPU in use it stops looking
// for a free CPU for a thread that wakes, which then waits behind another of the node's
// (or its clients') threads for a time slice. A few parked workers do not bring the use
// below that point; half the CPUs do (see scripts/bench-bridge.sh for the trade).
// Half the CPUs, rounded up.
inline int64_t defaultFreeCpus(int64_t cpus) { return (cpus + 1) / 2; }
inline constexpr std::chrono::milliseconds kBusyWindow{10};
inline constexpr std::chrono::milliseconds kBusyFor{20};
inline constexpr std::chrono::milliseconds kParkSlice{5};


// One kernel call of a worker: steps j0..j0+steps-1 of walk, `lanes` nonces per step
// (lane l of step j is walk.start + l * walk.stride + j).
struct Batch {
  unsigned worker;
  Walk walk;
  uint64_t j0;
  uint64_t steps;
  unsigned lanes;
  uint64_t hashes() const { return steps * lanes; }
  uint64_t nonce(uint64_t j, unsigned lane) const { return walk.start + lane * walk.stride + j; }
};

struct SearchOptions {
  std::optional<uint64_t> base;   // instead of the random draw (used as given, not masked)
  const Kernel* kernel = nullptr; // instead of chooseKernel(); must be runnable here
  // Called on the worker's thread before each kernel call.
  std::function<void(const Batch&)> onBatch;
  // The node's busy signal; none: the workers never park.
  const NodeWork* busy = nullptr;
  // CPUs left to the node's threads while they keep it busy; 0: the workers never park;
  // none: defaultFreeCpus.
  std::optional<int> freeCpusWhileBusy;
  // How long after the last note the node counts as busy, and how long it must have been
  // busy before workers park.
  std::chrono::nanoseconds busyWindow = kBusyWindow;
  std::chrono::nanoseconds busyFor = kBusyFor;
  // The CPUs the search counts with; 0: those of this machine.
  int cpus = 0;
};

Result<Solution> mineHeaderWith(const Context& ctx, std::string_view prefix, std::string_view targetHex,
                                int64_t threads, std::atomic<uint64_t>& totalHashes,
                                std::atomic<uint64_t>& searchHashes, const SearchOptions& opts);

}  // namespace kiv::pow
