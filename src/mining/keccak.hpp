// Keccak-f[1600] search kernels behind the nonce search (internal to the pow library).
//
// The hashed text is prefix + decimal nonce. The prefix's full 136-byte blocks are absorbed
// once per search (the midstate); a kernel then runs only the last one or two blocks per
// nonce: the prefix tail, the nonce digits kept in place, and the SHA3 padding.
//
// This header holds plain data and declarations only: the kernel files are compiled with
// different instruction-set flags, so nothing with shared linkage may be defined here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::pow {

inline constexpr size_t kRate = 136;      // SHA3-256 block size in bytes
inline constexpr unsigned kMaxLanes = 8;  // widest kernel (AVX-512)

// One search: read-only once prepared, shared by every worker of the call.
struct Job {
  alignas(64) uint64_t mid[25];  // state after the prefix's full blocks
  uint8_t tail[kRate];           // prefix bytes after its last full block
  uint32_t tailLen;              // 0..135
  uint8_t target[32];            // big-endian 256-bit bound
  uint64_t target0;              // target[0..7] as a big-endian number (fast reject)
};

// Absorbs the full blocks of prefix and copies the rest; target is 32 bytes.
void prepareJob(Job& job, const uint8_t* prefix, size_t len, const uint8_t* target);

// Plain one-state permutation (scalar file); used for the midstate.
void keccakF1600(uint64_t st[25]);

// Tries nonces first, first+1, ..., first+count-1 in this order and returns the index of
// the first whose digest is <= target (its digest in digest[32]), or count when none is.
// first + count - 1 must not pass 2^64 - 1.
using SearchFn = uint64_t (*)(const Job& job, uint64_t first, uint64_t count, uint8_t* digest);
// Writes the 32-byte digest of each nonce first..first+count-1 to out (count * 32 bytes),
// through the same code path as the search.
using HashFn = void (*)(const Job& job, uint64_t first, uint64_t count, uint8_t* out);
// Runs `iterations` permutations back to back on `lanes` states stored word-interleaved:
// states[word * lanes + lane]. The bound for one permutation per nonce.
using RawFn = void (*)(uint64_t* states, uint64_t iterations);

uint64_t searchScalar(const Job&, uint64_t, uint64_t, uint8_t*);
void hashesScalar(const Job&, uint64_t, uint64_t, uint8_t*);
void rawScalar(uint64_t*, uint64_t);

#if defined(KIV_POW_X86)
uint64_t searchAvx2(const Job&, uint64_t, uint64_t, uint8_t*);
void hashesAvx2(const Job&, uint64_t, uint64_t, uint8_t*);
void rawAvx2(uint64_t*, uint64_t);

uint64_t searchAvx512(const Job&, uint64_t, uint64_t, uint8_t*);
void hashesAvx512(const Job&, uint64_t, uint64_t, uint8_t*);
void rawAvx512(uint64_t*, uint64_t);
#endif

}  // namespace kiv::pow
