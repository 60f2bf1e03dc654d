#include "p2p/branch_refusal.hpp"

#include <utility>

namespace kiv {

namespace {

using C = ErrorCode;

// Every refusal the block checks and the chain store give, with its verdict. Other nodes
// decide the same way, so the verdicts are part of the protocol; that includes a hash above
// its difficultyBits target, which is not banned.
constexpr std::pair<ErrorCode, bool> kBranchRefusals[] = {
    {C::NilBlock, false},
    {C::TooManyTxs, false},
    {C::GenesisHeight, false},
    {C::GenesisPrevHash, true},
    {C::GenesisHashMismatch, true},
    {C::HeightMismatch, true},
    {C::PrevHashMismatch, true},
    {C::MerkleRootMismatch, true},
    {C::BlockHashMismatch, true},
    {C::HashAboveTarget, true},
    {C::HashAboveDifficultyBits, false},
    {C::BlockTxInvalid, true},
    {C::ForkBelowHead, false},
    {C::FinalityViolation, true},
    {C::CheckpointViolation, true},
    {C::BranchGap, false},
    {C::BranchOnEmptyChain, false},
};

}  // namespace

bool refusalBansPeer(ErrorCode code) {
  for (const auto& [c, bans] : kBranchRefusals)
    if (c == code) return bans;
  return false;  // failures of this node (writing the chain file) and anything unknown
}

}  // namespace kiv
