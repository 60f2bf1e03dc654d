// The run context: a cancellation context that SIGINT or SIGTERM cancels.
//
// The signals are blocked in every thread from the start of the process and taken by one
// watcher thread with sigwait, so no thread of any library can receive them behind our
// back. Until the binding is made a signal ends the process as it would by default; once
// bound, the first signal cancels the run context and later ones are absorbed, also
// after the release.
#pragma once

#include <pthread.h>

#include <mutex>
#include <thread>

#include "core/context.hpp"

namespace kiv::driver {

class SignalBinding {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread (so in every thread started after
  // it) and starts the watcher. Call before any other thread exists.
  SignalBinding();
  ~SignalBinding();  // releases
  SignalBinding(const SignalBinding&) = delete;
  SignalBinding& operator=(const SignalBinding&) = delete;

  // Binds the signals to a fresh run context and returns it.
  Context bind();
  // Stops the watcher. The signals stay blocked until the process ends (the release
  // comes just before it), so a late signal cannot kill an orderly exit.
  void release();

 private:
  void watch();
  std::mutex mu_;
  bool bound_ = false;
  bool fired_ = false;
  bool releasing_ = false;
  Context runCtx_;
  std::thread watcher_;
};

}  // namespace kiv::driver
