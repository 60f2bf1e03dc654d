// The refusals of the block checks and of the chain store: each one's code and message,
// written here once. Peers read these messages, so their wording stays as it is.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.hpp"

namespace kiv::refusal {

// ---- a block's own rules and its link to the block before it ----
Error nilBlock();
Error tooManyTxs();
Error genesisHeight(int64_t got);
Error genesisPrevHash();
Error genesisHashMismatch(std::string_view expected, std::string_view got);
Error heightMismatch(int64_t expected, int64_t got);
Error prevHashMismatch(int64_t height);
Error merkleRootMismatch(int64_t height, std::string_view computed, std::string_view stored);
Error blockHashMismatch(int64_t height, std::string_view computed, std::string_view stored);
Error hashAboveTarget(int64_t height, std::string_view hash, std::string_view target);
Error hashAboveDifficultyBits(int64_t height, std::string_view hash, std::string_view target);
// A carried transfer at index that failed its check with inner.
Error blockTxInvalid(int64_t height, int64_t index, Error inner);

// ---- where the chain stands ----
Error forkBelowHead(int64_t height, int64_t head);
Error finalityViolation(int64_t height, int64_t finalized, int64_t depth);
Error checkpointViolation(int64_t height, int64_t finalized, int64_t depth);
Error branchGap(int64_t divergence, int64_t next);
Error branchOnEmptyChain(int64_t first);
Error blockInvalidated(int64_t height, std::string_view hash);

}  // namespace kiv::refusal
