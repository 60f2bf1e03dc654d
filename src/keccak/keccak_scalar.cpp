// Scalar kernel: one state at a time in general-purpose registers. Runs on any CPU.
#include "keccak/keccak_core.hpp"

namespace kiv::pow {

void keccakF1600(uint64_t st[25]) {
  enterDomain<ScalarOps>(st);
  uint64_t owed = 0;
  permute<ScalarOps>(st, owed);
  leaveDomain<ScalarOps>(st, owed);
}

uint64_t searchScalar(const Job& job, const Walk& walk, uint64_t j0, uint64_t steps, uint8_t* digest) {
  return runWalk<ScalarOps>(job, walk, j0, steps, digest, false);
}

void hashesScalar(const Job& job, const Walk& walk, uint64_t j0, uint64_t steps, uint8_t* out) {
  runWalk<ScalarOps>(job, walk, j0, steps, out, true);
}

void rawScalar(uint64_t* states, uint64_t iterations) { runRaw<ScalarOps>(states, iterations); }

}  // namespace kiv::pow
