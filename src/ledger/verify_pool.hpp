// The worker pool that checks transfers in parallel, owned by whoever runs the checks (the
// node's driver, a tool) and handed to the chain store and the block checks. Its threads
// start on the first job, so a pool that is never used costs nothing.
#pragma once

#include <memory>

namespace kiv {

class VerifyPool {
 public:
  // threads: the threads a check uses, the caller's own counted; 0: one per logical CPU;
  // 1: every check runs on the calling thread.
  explicit VerifyPool(int threads = 0);
  ~VerifyPool();  // joins the workers (no check may still run)
  VerifyPool(const VerifyPool&) = delete;
  VerifyPool& operator=(const VerifyPool&) = delete;

  int threads() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv
