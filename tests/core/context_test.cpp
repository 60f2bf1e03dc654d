#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/context.hpp"

using namespace std::chrono_literals;
using kiv::Context;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  Context root;
  Context child = root.withCancel();
  Context grand = child.withTimeout(1h);
  std::atomic<int> fired{0};
  auto cb = grand.onDone([&] { fired++; });
  EXPECT_FALSE(grand.done());
  EXPECT_TRUE(grand.err().ok());
  root.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grand.done());
  EXPECT_EQ(grand.err().error().message(), "context canceled");
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(Context().done());
}

TEST(Context, DeadlineEndsWaitersAndFiresCallbacks) {
  Context root;
  Context c = root.withTimeout(50ms);
  std::atomic<bool> fired{false};
  auto cb = c.onDone([&] { fired = true; });
  auto t0 = Context::Clock::now();
  EXPECT_TRUE(c.waitFor(5s));
  EXPECT_LT(Context::Clock::now() - t0, 2s);
  EXPECT_EQ(c.err().error().message(), "context deadline exceeded");
  for (int i = 0; i < 100 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired.load());
  EXPECT_FALSE(root.done());
  // A child of an ended context is ended at once.
  Context late = c.withCancel();
  EXPECT_TRUE(late.done());
}

TEST(Context, CallbackOnEndedContextRunsAtOnce) {
  Context c;
  c.cancel();
  bool ran = false;
  auto cb = c.onDone([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(c.waitFor(1h));
}
