#include "core/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace kiv {

const char* const kContextCanceled = "context canceled";
const char* const kContextDeadlineExceeded = "context deadline exceeded";

struct ContextState {
  std::mutex m;
  std::condition_variable cv;
  std::atomic<bool> ended{false};
  std::string errMsg;
  std::optional<Context::Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  bool firing = false;
  std::thread::id firingThread;
  // Registration on the parent, so that the parent's end reaches this context.
  std::shared_ptr<ContextState> parent;
  uint64_t parentCallbackId = 0;

  ~ContextState();
  void finish(const char* msg);
  bool checkDeadline() {
    if (ended.load(std::memory_order_acquire)) return true;
    if (deadline && Context::Clock::now() >= *deadline) {
      finish(kContextDeadlineExceeded);
      return true;
    }
    return false;
  }
};

namespace {

// One thread fires the deadlines of all contexts.
class DeadlineService {
 public:
  static DeadlineService& instance() {
    static DeadlineService* s = new DeadlineService();  // never destroyed: may run at exit
    return *s;
  }
  void schedule(Context::Clock::time_point t, std::weak_ptr<ContextState> st) {
    std::lock_guard lk(m_);
    q_.push(Item{t, std::move(st)});
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    Context::Clock::time_point t;
    std::weak_ptr<ContextState> st;
    bool operator>(const Item& o) const { return t > o.t; }
  };
  void run() {
    std::unique_lock lk(m_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto t = q_.top().t;
      if (Context::Clock::now() < t) {
        cv_.wait_until(lk, t);
        continue;
      }
      auto st = q_.top().st.lock();
      q_.pop();
      lk.unlock();
      if (st) st->checkDeadline();
      st.reset();
      lk.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> q_;
  bool started_ = false;
};

}  // namespace

void ContextState::finish(const char* msg) {
  std::map<uint64_t, std::function<void()>> run;
  {
    std::lock_guard lk(m);
    if (ended.load(std::memory_order_relaxed)) return;
    errMsg = msg;
    run.swap(callbacks);
    firing = true;
    firingThread = std::this_thread::get_id();
    ended.store(true, std::memory_order_release);
  }
  for (auto& [id, fn] : run) fn();
  {
    std::lock_guard lk(m);
    firing = false;
  }
  cv.notify_all();
}

ContextState::~ContextState() {
  if (parent && parentCallbackId) {
    std::unique_lock lk(parent->m);
    parent->callbacks.erase(parentCallbackId);
  }
}

Context::Context() : st_(std::make_shared<ContextState>()) {}

Context Context::withDeadline(Clock::time_point t) const {
  auto child = std::make_shared<ContextState>();
  if (st_->deadline && *st_->deadline < t) t = *st_->deadline;
  child->deadline = t;
  Context c(child);
  // Register on the parent.
  std::weak_ptr<ContextState> weak = child;
  {
    std::unique_lock lk(st_->m);
    if (!st_->ended.load()) {
      uint64_t id = st_->nextId++;
      st_->callbacks[id] = [weak, parent = st_.get()] {
        if (auto s = weak.lock()) s->finish(parent->errMsg.c_str());
      };
      child->parent = st_;
      child->parentCallbackId = id;
    } else {
      lk.unlock();
      child->finish(st_->errMsg.c_str());
    }
  }
  if (child->deadline && *child->deadline != Clock::time_point::max())
    DeadlineService::instance().schedule(*child->deadline, child);
  return c;
}

Context Context::withCancel() const {
  if (st_->deadline) return withDeadline(*st_->deadline);
  Context c = withDeadline(Clock::time_point::max());
  c.st_->deadline.reset();
  return c;
}

Context Context::withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

void Context::cancel() const { st_->finish(kContextCanceled); }

bool Context::done() const { return st_->checkDeadline(); }

Status Context::err() const {
  if (!st_->checkDeadline()) return {};
  std::lock_guard lk(st_->m);
  return Error(st_->errMsg);
}

std::optional<Context::Clock::time_point> Context::deadline() const { return st_->deadline; }

bool Context::waitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lk(st_->m);
  for (;;) {
    if (st_->ended.load()) return true;
    auto limit = until;
    if (st_->deadline && *st_->deadline < limit) limit = *st_->deadline;
    if (Clock::now() >= limit) {
      lk.unlock();
      return st_->checkDeadline();
    }
    st_->cv.wait_until(lk, limit);
  }
}

void Context::wait() const {
  while (!waitFor(std::chrono::hours(24))) {
  }
}

Context::Callback Context::onDone(std::function<void()> fn) const {
  Callback cb;
  {
    std::unique_lock lk(st_->m);
    if (!st_->ended.load()) {
      cb.st_ = st_;
      cb.id_ = st_->nextId++;
      st_->callbacks[cb.id_] = std::move(fn);
      return cb;
    }
  }
  fn();
  return cb;
}

Context::Callback::Callback(Callback&& o) noexcept : st_(std::move(o.st_)), id_(o.id_) { o.id_ = 0; }
Context::Callback& Context::Callback::operator=(Callback&& o) noexcept {
  if (this != &o) {
    reset();
    st_ = std::move(o.st_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}
Context::Callback::~Callback() { reset(); }

void Context::Callback::reset() {
  if (!st_) return;
  std::unique_lock lk(st_->m);
  if (st_->callbacks.erase(id_) == 0) {
    // Already taken for running: wait until it has run, unless we are that run.
    if (st_->firingThread != std::this_thread::get_id())
      st_->cv.wait(lk, [&] { return !st_->firing; });
  }
  lk.unlock();
  st_.reset();
  id_ = 0;
}

}  // namespace kiv
