// The few outbound peers a node dials first after a restart: those that last delivered
// blocks to it, so that a restart does not leave the node to what the book was taught.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace kiv {

inline constexpr size_t kAnchors = 4;

struct AnchorPeer {
  using Time = std::chrono::steady_clock::time_point;
  std::string addr;  // the address this node dialled
  Time lastBlock{};  // the epoch when it delivered none
  Time since{};      // registered
};

// Up to n addresses of outbound peers: the latest block deliverers first, then the longest
// connected of the others.
std::vector<std::string> chooseAnchors(std::vector<AnchorPeer> outbound, size_t n = kAnchors);

}  // namespace kiv
