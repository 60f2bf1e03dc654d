#include "driver/signals.hpp"

#include <signal.h>

namespace kiv::driver {

namespace {
sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A closed terminal (an SSH session ended) stops the node the same orderly way.
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

SignalBinding::SignalBinding() {
  sigset_t set = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watcher_ = std::thread([this] { watch(); });
}

SignalBinding::~SignalBinding() { release(); }

void SignalBinding::watch() {
  sigset_t set = watchedSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::unique_lock lk(mu_);
    if (releasing_) return;
    if (!bound_) {
      // Not bound yet: the signal has its ordinary effect and ends the process.
      signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      raise(sig);
      continue;
    }
    if (fired_) continue;  // a later signal is absorbed
    fired_ = true;
    Context ctx = runCtx_;
    lk.unlock();
    ctx.cancel();
  }
}

Context SignalBinding::bind() {
  std::lock_guard lk(mu_);
  runCtx_ = Context().withCancel();
  bound_ = true;
  return runCtx_;
}

void SignalBinding::release() {
  {
    std::lock_guard lk(mu_);
    if (releasing_ || !watcher_.joinable()) return;
    releasing_ = true;
  }
  // Wake the watcher with a signal aimed at it alone; it sees releasing_ and ends.
  pthread_kill(watcher_.native_handle(), SIGTERM);
  watcher_.join();
  // The signals stay blocked: the release comes right before the process ends, and a
  // second Ctrl-C in those moments must not turn an orderly exit into death by signal.
  // A signal that comes now stays pending and goes away with the process.
}

}  // namespace kiv::driver
