// The worker pool that checks transfers in parallel. Each transfer's check is independent
// of everything else, so the checks run in any order on any thread; the callers then walk
// the results in chain order, which keeps the first reported error the same as in a
// serial check.
#include <openssl/crypto.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <thread>

#include "ledger/ledger_internal.hpp"

namespace kiv::ledger_detail {

namespace {

// Verification can fill every core for seconds at a time (a start-up, a sync). Its workers
// run a few nice levels below the rest of the process (Linux sets the nice value per
// thread), so that the connections and decoders that feed them get a core at once, while
// they stay well above the nonce search, which runs 10 levels below.
constexpr int kVerifyNice = 3;

void lowerPriority() {
  pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  errno = 0;
  int cur = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), std::min(19, cur + kVerifyNice));
}

}  // namespace

class Pool {
 public:
  explicit Pool(int workers) {
    for (int i = 0; i < workers; ++i)
      threads_.emplace_back([this] {
        lowerPriority();
        run();
      });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // front: ahead of everything queued (work that feeds the queued checks).
  void submit(std::function<void()> fn, bool front = false) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (front) q_.push_front(std::move(fn));
      else q_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }
  // Queues `copies` runs of the same job under one lock.
  void submitCopies(const std::function<void()>& fn, size_t copies) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (size_t i = 0; i < copies; ++i) q_.push_back(fn);
    }
    if (copies >= threads_.size()) cv_.notify_all();
    else
      for (size_t i = 0; i < copies; ++i) cv_.notify_one();
  }
  // Runs one queued task on the calling thread; false when none is queued.
  bool tryRunOne() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (q_.empty()) return false;
      fn = std::move(q_.front());
      q_.pop_front();
    }
    fn();
    return true;
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
        if (q_.empty()) return;
        fn = std::move(q_.front());
        q_.pop_front();
      }
      fn();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

namespace {

// A pool's threads may outlive main() (a store kept to the end), so OpenSSL must not tear
// down its global state at exit under them; asked before any other use of OpenSSL, which
// would register that clean-up.
[[maybe_unused]] const bool gNoOpenSslAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

int defaultThreads() {
  unsigned hc = std::thread::hardware_concurrency();
  return hc == 0 ? 1 : static_cast<int>(hc);
}

}  // namespace

}  // namespace kiv::ledger_detail

namespace kiv {

// The workers start with the first job: a store or a tool that never checks in parallel
// starts no thread.
struct VerifyPool::Impl {
  int threads = 1;
  std::mutex mu;
  std::unique_ptr<ledger_detail::Pool> pool;

  ledger_detail::Pool* get() {
    if (threads <= 1) return nullptr;
    std::lock_guard<std::mutex> lk(mu);
    if (!pool) pool = std::make_unique<ledger_detail::Pool>(threads - 1);
    return pool.get();
  }
};

VerifyPool::VerifyPool(int threads) : impl_(std::make_unique<Impl>()) {
  impl_->threads = threads >= 1 ? threads : ledger_detail::defaultThreads();
}
VerifyPool::~VerifyPool() = default;
int VerifyPool::threads() const { return impl_->threads; }

}  // namespace kiv

namespace kiv::ledger_detail {

int poolThreads(const VerifyPool* pool) { return pool ? pool->threads() : 1; }

// A counter of outstanding jobs that the submitting thread waits on, running queued jobs
// itself meanwhile.
struct Group {
  std::mutex mu;
  std::condition_variable cv;
  size_t outstanding = 0;

  void add(size_t n) {
    std::lock_guard<std::mutex> lk(mu);
    outstanding += n;
  }
  void done() {
    std::lock_guard<std::mutex> lk(mu);
    if (--outstanding == 0) cv.notify_all();
  }
  void wait(Pool* p) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(mu);
        if (outstanding == 0) return;
      }
      if (p && p->tryRunOne()) continue;
      // Nothing queued: every job of this group is running on a worker.
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return outstanding == 0; });
      return;
    }
  }
};

struct TxBatch::State {
  double minFee;
  std::shared_ptr<KeyCache> cache;
  struct Slot {
    Status err;
    std::string id;
    bool skipped = false;
  };
  std::deque<TxBatch::Ticket> entries;  // stable addresses while jobs run
  std::atomic<size_t> firstFail{SIZE_MAX};
  Group group;
  Pool* pool = nullptr;
  int threads = 1;
  std::vector<TxCheck> results;
  std::atomic<int64_t>* checkedCounter = nullptr;

  void blockChecked() {
    if (checkedCounter) checkedCounter->fetch_add(1, std::memory_order_relaxed);
  }

  void noteFailure(size_t pos) {
    size_t cur = firstFail.load();
    while (pos < cur && !firstFail.compare_exchange_weak(cur, pos)) {
    }
  }
  void runOne(TxBatch::Ticket& e, size_t txIndex);
};

struct TxBatch::Ticket {
  size_t pos;
  const Block* block = nullptr;
  std::vector<State::Slot> slots;
  bool skipped = false;
};

void TxBatch::State::runOne(TxBatch::Ticket& e, size_t txIndex) {
  Slot& s = e.slots[txIndex];
  if (e.pos > firstFail.load(std::memory_order_relaxed)) {
    s.skipped = true;
    return;
  }
  try {
    s.err = checkTx(e.block->P2PTxs[txIndex], minFee, cache.get(), &s.id);
  } catch (const std::exception& ex) {
    s.err = Error(ex.what());
  }
  if (!s.err.ok()) noteFailure(e.pos);
}

TxBatch::TxBatch(VerifyPool* pool, double minFeeDravo, std::shared_ptr<KeyCache> keys)
    : st_(std::make_shared<State>()) {
  st_->minFee = minFeeDravo;
  st_->cache = keys ? std::move(keys) : std::make_shared<KeyCache>();
  st_->threads = poolThreads(pool);
  if (pool) st_->pool = pool->impl().get();
}

TxBatch::~TxBatch() { st_->group.wait(st_->pool); }

TxBatch::Ticket* TxBatch::reserve() {
  auto& st = *st_;
  st.entries.emplace_back();
  st.entries.back().pos = st.entries.size() - 1;
  return &st.entries.back();
}

void TxBatch::submit(Ticket* t, const Block& b) {
  auto& st = *st_;
  t->block = &b;
  size_t n = b.P2PTxs.size();
  t->slots.resize(n);
  if (!st.pool || n == 0) {
    for (size_t i = 0; i < n; ++i) st.runOne(*t, i);
    st.blockChecked();
    return;
  }
  // A few jobs per block that claim its transfers one by one: far fewer queue operations
  // than one job per transfer, and the work still spreads evenly.
  size_t copies = std::min(n, static_cast<size_t>(st.threads));
  st.group.add(copies);
  auto next = std::make_shared<std::atomic<size_t>>(0);
  auto left = std::make_shared<std::atomic<size_t>>(copies);  // copies still claiming
  st.pool->submitCopies(
      [s = st_, t, next, left, n] {
        for (size_t i; (i = next->fetch_add(1, std::memory_order_relaxed)) < n;) s->runOne(*t, i);
        if (left->fetch_sub(1, std::memory_order_acq_rel) == 1) s->blockChecked();
        s->group.done();
      },
      copies);
}

size_t TxBatch::add(const Block& b) {
  Ticket* t = reserve();
  submit(t, b);
  return t->pos;
}

void TxBatch::countCheckedInto(std::atomic<int64_t>* counter) { st_->checkedCounter = counter; }

void TxBatch::markFailed(Ticket* t) { st_->noteFailure(t->pos); }

bool TxBatch::pastFailure(const Ticket* t) const { return t->pos > st_->firstFail.load(std::memory_order_relaxed); }

void TxBatch::skip(Ticket* t) { t->skipped = true; }

void TxBatch::run(std::function<void()> fn, bool first) {
  auto& st = *st_;
  if (!st.pool) {
    fn();
    return;
  }
  st.group.add(1);
  st.pool->submit(
      [s = st_, fn = std::move(fn)] {
        fn();
        s->group.done();
      },
      first);
}

void TxBatch::helpOnce() {
  if (!st_->pool || !st_->pool->tryRunOne()) std::this_thread::yield();
}

size_t TxBatch::firstFailedBlock() const { return st_->firstFail.load(); }

std::vector<TxCheck>& TxBatch::wait() {
  auto& st = *st_;
  st.group.wait(st.pool);
  st.results.clear();
  st.results.reserve(st.entries.size());
  for (auto& e : st.entries) {
    TxCheck c;
    c.skipped = e.skipped;
    for (size_t i = 0; i < e.slots.size() && !c.skipped; ++i) {
      auto& s = e.slots[i];
      if (s.skipped) {
        c.skipped = true;
        break;
      }
      if (!s.err.ok()) {
        c.failIndex = static_cast<int64_t>(i);
        c.err = std::move(s.err);
        break;
      }
      c.ids.push_back(std::move(s.id));
    }
    st.results.push_back(std::move(c));
  }
  return st.results;
}

}  // namespace kiv::ledger_detail
