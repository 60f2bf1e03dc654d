// What the sync benchmarks share: the configuration of their nodes, and the way a
// program of theirs gives up when a step of its set-up fails.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "p2p/p2p.hpp"

namespace kiv::bench {

constexpr double kSyncMinFee = 0.001;

// A node of a sync benchmark on the store of dir, not yet started.
inline P2PConfig syncNodeConfig(const std::string& dir) {
  P2PConfig cfg;
  cfg.DataDir = dir;
  cfg.MinFeeDravo = kSyncMinFee;
  cfg.FinalityDepth = 6;
  return cfg;
}

[[noreturn]] inline void giveUp(const char* program, const char* what) {
  std::fprintf(stderr, "%s: %s failed\n", program, what);
  std::exit(1);
}

}  // namespace kiv::bench
