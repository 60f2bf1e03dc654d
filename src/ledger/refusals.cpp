/*
 * Builds the Error values for refused blocks and branches. The functions only format and return:
 * the decision to refuse, and the numbers and hashes shown, come from the caller. Each result
 * pairs an ErrorCode with its text, and all but nilBlock and tooManyTxs also carry a height as a
 * separate value, so that code need not parse it out of the message.
 */
#include "ledger/refusals.hpp"

#include <string>

#include "ledger/ledger.hpp"

namespace kiv::refusal {

namespace {

// A variadic %lld needs exactly long long, while int64_t is plain long on some platforms.
long long ll(int64_t v) { return static_cast<long long>(v); }
std::string str(std::string_view s) { return std::string(s); }

}  // namespace

Error nilBlock() { return Error(ErrorCode::NilBlock, "nil block"); }

// kMaxBlockTxs goes through a variadic call, so its type has to keep matching %d.
Error tooManyTxs() { return Error(ErrorCode::TooManyTxs, strf("block tx count exceeds limit %d", kMaxBlockTxs)); }

Error genesisHeight(int64_t got) {
  return Error(ErrorCode::GenesisHeight, strf("expected genesis height 0, got %lld", ll(got)), got);
}

// The trailing 0 is the height, which for a genesis block is known without asking the caller.
Error genesisPrevHash() { return Error(ErrorCode::GenesisPrevHash, "invalid genesis prevHash", 0); }

Error genesisHashMismatch(std::string_view expected, std::string_view got) {
  return Error(ErrorCode::GenesisHashMismatch, "genesis hash mismatch: expected " + str(expected) + ", got " + str(got),
               0);
}

// The height attached is the one the block claims, not the one wanted: expected 12, got 15 is
// filed under 15.
Error heightMismatch(int64_t expected, int64_t got) {
  return Error(ErrorCode::HeightMismatch, strf("height mismatch: expected %lld, got %lld", ll(expected), ll(got)), got);
}

Error prevHashMismatch(int64_t height) {
  return Error(ErrorCode::PrevHashMismatch, strf("prevHash mismatch at height %lld", ll(height)), height);
}

// Both hashes have the same type, so swapped arguments would still compile and turn the message
// round: computed is printed as expected, stored as got.
Error merkleRootMismatch(int64_t height, std::string_view computed, std::string_view stored) {
  return Error(ErrorCode::MerkleRootMismatch,
               "merkleRoot mismatch at height " + std::to_string(height) + ": expected " + str(computed) + ", got " +
                   str(stored),
               height);
}

Error blockHashMismatch(int64_t height, std::string_view computed, std::string_view stored) {
  return Error(ErrorCode::BlockHashMismatch,
               "block hash mismatch at height " + std::to_string(height) + ": expected " + str(computed) + ", got " +
                   str(stored),
               height);
}

Error hashAboveTarget(int64_t height, std::string_view hash, std::string_view target) {
  return Error(ErrorCode::HashAboveTarget,
               "block hash " + str(hash) + " exceeds target " + str(target) + " at height " + std::to_string(height),
               height);
}

// Takes the same arguments as hashAboveTarget; the code and the word difficultyBits in the text
// tell which of the two limits was exceeded.
Error hashAboveDifficultyBits(int64_t height, std::string_view hash, std::string_view target) {
  return Error(ErrorCode::HashAboveDifficultyBits,
               "block hash " + str(hash) + " exceeds difficultyBits target " + str(target) + " at height " +
                   std::to_string(height),
               height);
}

// inner is consumed and its text follows the prefix, as in "block #7 tx[2] ML-DSA-65 verification
// failed: " and then the cause. index counts from 0, like the failIndex that TxBatch::wait
// reports.
Error blockTxInvalid(int64_t height, int64_t index, Error inner) {
  return Error::wrap(strf("block #%lld tx[%lld] ML-DSA-65 verification failed: ", ll(height), ll(index)),
                     std::move(inner), ErrorCode::BlockTxInvalid, height);
}

Error forkBelowHead(int64_t height, int64_t head) {
  return Error(ErrorCode::ForkBelowHead, strf("fork block #%lld does not extend head #%lld", ll(height), ll(head)),
               height);
}

Error finalityViolation(int64_t height, int64_t finalized, int64_t depth) {
  return Error(ErrorCode::FinalityViolation,
               strf("finality violation: block #%lld rejected (finalized height is #%lld, depth=%lld)", ll(height),
                    ll(finalized), ll(depth)),
               height);
}

Error checkpointViolation(int64_t height, int64_t finalized, int64_t depth) {
  return Error(ErrorCode::CheckpointViolation,
               strf("finality checkpoint violation: reorg at height #%lld rejected (finalized up to #%lld, depth=%lld)",
                    ll(height), ll(finalized), ll(depth)),
               height);
}

// next is already head + 1, since the text prints it under that label. With the head at 10 and a
// branch starting at 13, the caller passes 13 and 11.
Error branchGap(int64_t divergence, int64_t next) {
  return Error(ErrorCode::BranchGap, strf("branch gap: divHeight=%lld > head+1=%lld", ll(divergence), ll(next)),
               divergence);
}

Error branchOnEmptyChain(int64_t first) {
  return Error(ErrorCode::BranchOnEmptyChain,
               strf("cannot adopt branch starting at #%lld on empty chain", ll(first)), first);
}

// A string_view need not end in a zero byte, so %.*s gets the length as well, and that argument
// must be an int.
Error blockInvalidated(int64_t height, std::string_view hash) {
  return Error(ErrorCode::BlockInvalidated,
               strf("block #%lld %.*s is invalidated by this node's operator (kiv-chain reconsider lifts it)", ll(height),
                    static_cast<int>(hash.size()), hash.data()),
               height);
}

}  // namespace kiv::refusal
