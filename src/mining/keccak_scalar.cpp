// Scalar kernel: one state at a time, rounds written out in full. Runs on any CPU.
#include "mining/keccak_core.hpp"

namespace kiv::pow {

void keccakF1600(uint64_t st[25]) { permute<ScalarOps>(st); }

uint64_t searchScalar(const Job& job, uint64_t first, uint64_t count, uint8_t* digest) {
  return runLanes<ScalarOps, false>(job, first, count, digest);
}

void hashesScalar(const Job& job, uint64_t first, uint64_t count, uint8_t* out) {
  runLanes<ScalarOps, true>(job, first, count, out);
}

void rawScalar(uint64_t* states, uint64_t iterations) { runRaw<ScalarOps>(states, iterations); }

}  // namespace kiv::pow
