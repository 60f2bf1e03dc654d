#include "p2p/branch_refusal.hpp"

#include <utility>

namespace kiv {

namespace {

using C = ErrorCode;

// Every refusal the block checks and the chain store give, with its verdict. Other nodes
// decide the same way, so the verdicts are part of the protocol; that includes a hash above
// its difficultyBits target, which is not banned. A branch that forks below the finality
// checkpoint breaks no rule of its own: its sender is on the other side of a long split
// (or relays a block that arrived late) and must still be reachable once the split heals,
// so it is refused without a ban.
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
    {C::FinalityViolation, false},
    {C::CheckpointViolation, false},
    {C::BranchGap, false},
    {C::BranchOnEmptyChain, false},
    {C::BlockInvalidated, false},  // this node's operator left that branch; its peers did not
};

}  // namespace

bool refusalBansPeer(ErrorCode code) {
  for (const auto& [c, bans] : kBranchRefusals)
    if (c == code) return bans;
  return false;  // failures of this node (writing the chain file) and anything unknown
}

}  // namespace kiv
