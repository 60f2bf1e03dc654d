// Keccak-f[1600] search kernels behind the nonce search, and their choice from the CPU.
//
// The hashed text is prefix + decimal nonce. The prefix's full 136-byte blocks are absorbed
// once per search (the midstate); a kernel then runs only the last one or two blocks per
// nonce: the prefix tail, the nonce digits, and the SHA3 padding.
//
// A kernel of W lanes walks W runs of nonces side by side: at step j, lane l hashes
// start + l * stride + j. When stride is a multiple of 10^k, the lanes share their low k
// digits, so from one step to the next every lane's text changes in the same bytes by the
// same value: one word, set from one broadcast. See keccak_core.hpp.
//
// This header holds plain data and declarations only: the kernel files are compiled with
// different instruction-set flags, so nothing with shared linkage may be defined here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kiv::pow {

inline constexpr size_t kRate = 136;      // SHA3-256 block size in bytes
inline constexpr unsigned kMaxLanes = 8;  // widest kernel (AVX-512)

// One search: read-only once prepared, shared by every worker of the call.
struct Job {
  alignas(64) uint64_t mid[25];  // state after the prefix's full blocks
  uint64_t tailWords[2 * kRate / 8];  // the tail as little-endian words, zero after it
  uint8_t tail[kRate];           // prefix bytes after its last full block
  uint32_t tailLen;              // 0..135
  uint8_t target[32];            // big-endian 256-bit bound
  uint64_t target0;              // target[0..7] as a big-endian number (fast reject)
};

// Absorbs the full blocks of prefix and copies the rest; target is 32 bytes.
void prepareJob(Job& job, const uint8_t* prefix, size_t len, const uint8_t* target);

// Plain one-state permutation (scalar file); used for the midstate.
void keccakF1600(uint64_t st[25]);

// The W runs of a kernel call: lane l at step j hashes start + lane * stride + j.
struct Walk {
  uint64_t start;
  uint64_t stride;  // ignored by one-lane kernels
};

// Runs steps j0 .. j0+steps-1 of the walk, the W lanes of a step in lane order, and returns
// the position p = (j - j0) * W + lane of the first nonce whose digest is <= target (its
// digest in digest[32]), or steps * W when none is. Every nonce of the walk must be at most
// 2^64 - 1.
using SearchFn = uint64_t (*)(const Job& job, const Walk& walk, uint64_t j0, uint64_t steps, uint8_t* digest);
// Writes the 32-byte digest of every position of the same steps to out (steps * W * 32
// bytes, in the order of the positions), through the same code path as the search.
using HashFn = void (*)(const Job& job, const Walk& walk, uint64_t j0, uint64_t steps, uint8_t* out);
// Runs `iterations` permutations back to back on `lanes` states stored word-interleaved:
// states[word * lanes + lane]. The bound for one permutation per nonce.
using RawFn = void (*)(uint64_t* states, uint64_t iterations);

uint64_t searchScalar(const Job&, const Walk&, uint64_t, uint64_t, uint8_t*);
void hashesScalar(const Job&, const Walk&, uint64_t, uint64_t, uint8_t*);
void rawScalar(uint64_t*, uint64_t);

#if defined(KIV_POW_X86)
uint64_t searchAvx2(const Job&, const Walk&, uint64_t, uint64_t, uint8_t*);
void hashesAvx2(const Job&, const Walk&, uint64_t, uint64_t, uint8_t*);
void rawAvx2(uint64_t*, uint64_t);

uint64_t searchAvx512(const Job&, const Walk&, uint64_t, uint64_t, uint8_t*);
void hashesAvx512(const Job&, const Walk&, uint64_t, uint64_t, uint8_t*);
void rawAvx512(uint64_t*, uint64_t);
#endif

enum class KernelId { scalar, avx2, avx512 };

struct Kernel {
  KernelId id;
  const char* name;  // "scalar", "avx2", "avx512"
  unsigned lanes;    // nonces per permutation call
  SearchFn search;
  HashFn hashes;
  RawFn raw;
};

// True when this build has the kernel and the CPU (and OS) can run it.
bool cpuSupports(KernelId id);
// The kernel when it can run here, else nullptr.
const Kernel* kernelFor(KernelId id);
// The widest kernel that can run here.
const Kernel& widestKernel();

// The kernel the search uses: KIV_POW_KERNEL=scalar|avx2|avx512 when set and runnable here,
// else the widest. `note` explains a setting that could not be honoured (unknown name, or a
// kernel this CPU lacks); the search then runs the widest kernel instead.
struct KernelChoice {
  const Kernel* kernel;
  std::string note;
};
KernelChoice chooseKernel();

}  // namespace kiv::pow
