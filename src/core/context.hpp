// Cancellation contexts: a tree of stop signals with optional deadlines.
// A child ends when it is cancelled, when its deadline passes, or when its parent ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.hpp"

namespace kiv {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never ends.
  Context();

  Context withCancel() const;
  Context withTimeout(Clock::duration d) const;
  Context withDeadline(Clock::time_point t) const;

  // Ends this context (and its children) with "context canceled".
  void cancel() const;

  bool done() const;
  // nullopt while running; "context canceled" or "context deadline exceeded" once ended.
  Status err() const;
  std::optional<Clock::time_point> deadline() const;

  // Sleeps until the context ends or d has passed; true when the context has ended.
  bool waitFor(Clock::duration d) const;
  void wait() const;

  // Runs fn once when the context ends (at once, on this thread, if it already has).
  // Destroying the handle unregisters fn and waits for a run in progress elsewhere.
  class Callback {
   public:
    Callback() = default;
    Callback(Callback&&) noexcept;
    Callback& operator=(Callback&&) noexcept;
    ~Callback();
    void reset();

   private:
    friend class Context;
    std::shared_ptr<struct ContextState> st_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Callback onDone(std::function<void()> fn) const;


 private:
  explicit Context(std::shared_ptr<struct ContextState> st) : st_(std::move(st)) {}
  std::shared_ptr<struct ContextState> st_;
};

extern const char* const kContextCanceled;          // "context canceled"
extern const char* const kContextDeadlineExceeded;  // "context deadline exceeded"

}  // namespace kiv
