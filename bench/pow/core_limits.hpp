// What one core can do, measured in the run that uses it: its clock while a thread runs
// (a chain of dependent adds, one per cycle) and the cycles one Keccak round's mix of
// operations needs when nothing but their own issue rate holds them back.
#pragma once

#include <cstdint>
#include <string>

#include "mining/pow_internal.hpp"

namespace kiv::bench {

// Cycles per second of the calling thread's CPU time.
double measureClockHz();

// One short reading of the same chain (about a millisecond), for a thread that has other
// work to do: the clock and the CPU time the reading took.
struct ClockSample {
  double hz;
  double seconds;
};
ClockSample sampleClock();

// The operations of one round as a kernel issues them; the synthetic loop runs them on
// independent registers.
struct RoundMix {
  std::string text;  // e.g. "76 vpxor + 25 vpandn + ..."
  int ops;           // operations per round
};
RoundMix roundMix(pow::KernelId id);

// Cycles per round of the synthetic loop on the calling thread (clockHz from
// measureClockHz), or 0 when the CPU lacks the kernel's instructions.
double measureRoundCycles(pow::KernelId id, double clockHz);

// CPU time of the calling thread in seconds.
double threadCpuSeconds();

}  // namespace kiv::bench
