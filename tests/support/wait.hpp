// Waiting in tests for a state that other threads or processes bring about.
#pragma once

#include <chrono>
#include <functional>

namespace kiv::test {

// Asks pred every 5 ms until it holds or the timeout passes (and once more at the end);
// true when it held.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace kiv::test
