/*
 * Judges a block without its parent, recomputing its Merkle root and hash from its own fields.
 */
#include "ledger/ledger.hpp"
#include "ledger/ledger_internal.hpp"

namespace kiv {

bool blockProvesItself(const Block& b) {
  return !ledger_detail::failsOwnRules(b, computeMerkleRoot(b.TxIds), computeBlockHash(b)) && !claimsUnprovenWork(b);
}

}  // namespace kiv
