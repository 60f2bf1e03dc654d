// kiv-hub as a member of the network: it follows a node's chain through the node's bridge
// API (GET /blocks), taking the blocks the network found while the hub was away or while
// miners mined alone, so that its jobs build on the network's head.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "core/context.hpp"
#include "core/error.hpp"
#include "hub.hpp"
#include "net/http_client.hpp"

namespace kiv::hub {

struct FollowOptions {
  std::string nodeURL;  // the node's bridge API, e.g. http://127.0.0.1:3091
  std::chrono::milliseconds interval{250};
};

// One round: asks the node for its blocks above the hub's head (and, when the node's chain
// forked from the hub's, for the blocks from the fork on) and hands them to the hub, page
// after page until the hub holds the node's head or a page changes nothing. Returns the
// blocks taken.
Result<int64_t> followOnce(const Context& ctx, Hub& hub, HttpClient& client, const std::string& nodeURL);

// Runs followOnce every interval on a thread of its own until stopped.
class Follower {
 public:
  Follower(Hub& hub, FollowOptions opts);
  ~Follower();  // stops and joins
  void stop();

 private:
  Hub& hub_;
  FollowOptions opts_;
  HttpClient client_;
  Context run_ = Context().withCancel();
  std::thread thread_;
};

}  // namespace kiv::hub
