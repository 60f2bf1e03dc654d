/*
 * Polls a condition against the steady clock, so that setting the system time neither shortens nor
 * lengthens the wait.
 */
#include "support/wait.hpp"

#include <thread>

namespace kiv::test {

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace kiv::test
