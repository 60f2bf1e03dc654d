// The nonce search: mineHeader and its workers.
#include "mining/pow.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "core/node_work.hpp"
#include "core/text.hpp"
#include "mining/pow_internal.hpp"

namespace kiv::pow {

void prepareJob(Job& job, const uint8_t* prefix, size_t len, const uint8_t* target) {
  std::memset(&job, 0, sizeof job);
  size_t off = 0;
  for (; off + kRate <= len; off += kRate) {
    for (size_t k = 0; k < kRate / 8; ++k) {
      uint64_t word = 0;
      for (size_t b = 0; b < 8; ++b) word |= uint64_t{prefix[off + 8 * k + b]} << (8 * b);
      job.mid[k] ^= word;
    }
    keccakF1600(job.mid);
  }
  job.tailLen = static_cast<uint32_t>(len - off);
  if (job.tailLen != 0) std::memcpy(job.tail, prefix + off, job.tailLen);
  for (size_t b = 0; b < job.tailLen; ++b) job.tailWords[b / 8] |= uint64_t{job.tail[b]} << (8 * (b % 8));
  std::memcpy(job.target, target, 32);
  for (int b = 0; b < 8; ++b) job.target0 = (job.target0 << 8) | target[b];
}

namespace {

// Mining runs on every core; the node's own threads (sessions, verification, the bridge
// API) must still get the CPU at once. Workers therefore run in the idle scheduling class,
// which runs only when nothing else wants the CPU; where that is refused, 10 nice levels
// below the rest of the process (Linux sets both per thread).
void lowerWorkerPriority() {
#if defined(__linux__)
  sched_param sp{};
  sp.sched_priority = 0;
  if (::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &sp) == 0) return;
  const id_t tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int cur = ::getpriority(PRIO_PROCESS, tid);
  if (cur == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, tid, std::min(cur + 10, 19));
#endif
}

Result<uint64_t> drawBase() {
  uint8_t b[8];
  if (RAND_bytes(b, sizeof b) != 1) return Error("random source failed");
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v & kBaseMask;
}

// What the workers and the collector share: the one-place hand-over slot and the wake-up.
struct Meeting {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Solution> slot;
  bool stopped = false;  // the stop signal has fired
  int64_t ended = 0;     // workers that have ended

  // Waits up to `slice`, less when the search stops or is solved meanwhile.
  void park(std::chrono::milliseconds slice) {
    std::unique_lock lk(m);
    cv.wait_for(lk, slice, [this] { return stopped || slot.has_value(); });
  }

  // Puts without waiting; false when the slot is already full.
  bool tryPut(Solution s) {
    std::lock_guard lk(m);
    if (slot) return false;
    slot = std::move(s);
    cv.notify_all();
    return true;
  }
};

// Worker `index` walks windows of kWorkerStride nonces from `start` on: in each, lane l of
// its kernel takes the window's l-th part, so the window is visited exactly once. The last
// window below 2^64 may be shorter; the one-lane kernel walks it in order.
// parks: whether this worker makes way while the node's threads have work.
void runWorker(unsigned index, uint64_t start, const Job& job, const Kernel& kernel, const Context& stop,
               Meeting& meet, std::atomic<uint64_t>& totalHashes, std::atomic<uint64_t>& searchHashes,
               const SearchOptions& opts, bool parks) {
  lowerWorkerPriority();
  auto add = [&](uint64_t c) {
    if (c == 0) return;
    totalHashes.fetch_add(c, std::memory_order_relaxed);
    searchHashes.fetch_add(c, std::memory_order_relaxed);
  };
  uint64_t c = 0;  // hashes made and not yet counted
  uint64_t window = start;
  for (bool over = false; !over;) {
    const uint64_t room = UINT64_MAX - window;  // nonces after the window's first
    const bool full = room >= kWorkerStride - 1;
    const bool last = room <= kWorkerStride - 1;
    const Kernel& k = full ? kernel : *kernelFor(KernelId::scalar);
    const Walk walk{window, full ? kWorkerStride / k.lanes : room + 1};
    const uint64_t perBatch = kCheckEvery / k.lanes;
    for (uint64_t j = 0; j < walk.stride;) {
      if (stop.done()) {
        over = true;
        break;
      }
      add(c);
      c = 0;
      if (parks && opts.busy->sustained(opts.busyWindow, opts.busyFor)) {
        meet.park(kParkSlice);
        continue;
      }
      const uint64_t steps = std::min(perBatch, walk.stride - j);
      if (opts.onBatch) opts.onBatch(Batch{index, walk, j, steps, k.lanes});
      uint8_t digest[32];
      const uint64_t p = k.search(job, walk, j, steps, digest);
      if (p < steps * k.lanes) {
        add(p + 1);  // the winner and every hash before it in the walk's order
        const uint64_t win = walk.start + (p % k.lanes) * walk.stride + j + p / k.lanes;
        char text[24];
        const auto res = std::to_chars(text, text + sizeof text, win);
        Solution s{std::string(text, res.ptr), hexEncode(digest, 32)};
        if (meet.tryPut(std::move(s))) stop.cancel();
        over = true;
        break;
      }
      c = steps * k.lanes;
      j += steps;
    }
    if (last) over = true;
    window += kWorkerStride;
  }
  add(c);
  std::lock_guard lk(meet.m);
  ++meet.ended;
  meet.cv.notify_all();
}

}  // namespace

Result<Solution> mineHeaderWith(const Context& ctx, std::string_view prefix, std::string_view targetHex,
                                int64_t threads, std::atomic<uint64_t>& totalHashes,
                                std::atomic<uint64_t>& searchHashes, const SearchOptions& opts) {
  const auto target = hexDecode(toLowerAscii(trimSpace(targetHex)));
  if (!target || target->size() != 32) return Error(ErrorCode::InvalidTarget, "invalid targetHex");

  uint64_t base;
  if (opts.base) {
    base = *opts.base;
  } else {
    auto drawn = drawBase();
    if (!drawn) return drawn.error();
    base = *drawn;
  }
  const Kernel& kernel = opts.kernel ? *opts.kernel : *chooseKernel().kernel;
  const int64_t n = std::clamp<int64_t>(threads, 1, kMaxWorkers);
  // Workers from this index on make way while the node is busy (none when the workers
  // leave enough CPUs free anyway); at least one worker always searches.
  const int64_t cpus = opts.cpus > 0 ? opts.cpus : std::max<int64_t>(1, std::thread::hardware_concurrency());
  const int64_t freeCpus = opts.freeCpusWhileBusy ? *opts.freeCpusWhileBusy : defaultFreeCpus(cpus);
  const int64_t firstParking = freeCpus > 0 && opts.busy ? std::max<int64_t>(1, cpus - freeCpus) : n;

  const Context stop = ctx.withCancel();
  Meeting meet;
  Job job;
  prepareJob(job, reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size(), target->data());

  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(n));
  {
    // Declared after meet so that it is gone before meet is.
    Context::Callback wake = stop.onDone([&meet] {
      std::lock_guard lk(meet.m);
      meet.stopped = true;
      meet.cv.notify_all();
    });
    for (int64_t i = 0; i < n; ++i) {
      const uint64_t start = base + static_cast<uint64_t>(i) * kWorkerStride;
      try {
        workers.emplace_back(runWorker, static_cast<unsigned>(i), start, std::cref(job), std::cref(kernel),
                             std::cref(stop), std::ref(meet), std::ref(totalHashes), std::ref(searchHashes),
                             std::cref(opts), i >= firstParking);
      } catch (const std::system_error&) {
        break;  // the system refuses more threads: search with those already running
      }
    }
    const auto started = static_cast<int64_t>(workers.size());
    {
      std::unique_lock lk(meet.m);
      meet.cv.wait(lk, [&] { return meet.slot.has_value() || meet.stopped || meet.ended == started; });
    }
    stop.cancel();
    for (auto& w : workers) w.join();
    wake.reset();
  }
  if (meet.slot) return std::move(*meet.slot);
  if (auto err = ctx.err(); !err.ok()) return err.error();
  if (workers.empty()) return Error("cannot start search workers");
  return Error("nonce range exhausted");
}

}  // namespace kiv::pow

namespace kiv {

Result<Solution> mineHeader(const Context& ctx, std::string_view prefix, std::string_view targetHex, int64_t threads,
                            std::atomic<uint64_t>& totalHashes, std::atomic<uint64_t>& searchHashes,
                            const NodeWork* busy) {
  pow::SearchOptions opts;
  opts.busy = busy;
  return pow::mineHeaderWith(ctx, prefix, targetHex, threads, totalHashes, searchHashes, opts);
}

}  // namespace kiv
