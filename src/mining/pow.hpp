// The proof-of-work nonce search.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/node_work.hpp"

namespace kiv {

struct Solution {
  std::string Nonce;  // decimal
  std::string Hash;   // 64 lowercase hex digits
};

// Searches prefix + decimal nonce for a SHA3-256 digest at or below targetHex on
// `threads` workers (at least 1). Returns the first solution, "invalid targetHex", or the
// context's error. No worker outlives the call. busy, when given, is the node's busy
// signal: while it stays busy, workers beyond the CPUs the node needs make way.
Result<Solution> mineHeader(const Context& ctx, std::string_view prefix, std::string_view targetHex, int64_t threads,
                            std::atomic<uint64_t>& totalHashes, std::atomic<uint64_t>& searchHashes,
                            const NodeWork* busy = nullptr);

}  // namespace kiv
