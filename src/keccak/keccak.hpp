// Keccak-f[1600] sponges for the rest of the system: SHA3-256, SHAKE128 and SHAKE256, on one
// state or on several side by side through the widest permutation kernel the CPU runs
// (8 states with AVX-512, 4 with AVX2, else 1 at a time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kiv::keccak {

inline constexpr size_t kSha3_256Rate = 136;
inline constexpr size_t kShake128Rate = 168;
inline constexpr size_t kShake256Rate = 136;
inline constexpr uint8_t kSha3Domain = 0x06;
inline constexpr uint8_t kShakeDomain = 0x1F;
inline constexpr unsigned kMaxLanes = 8;

// A permutation kernel: permutes `lanes` states stored word-interleaved,
// states[word * lanes + lane], once.
struct Permuter {
  const char* name;  // "scalar", "avx2", "avx512"
  unsigned lanes;
  void (*permute)(uint64_t* states);
};
// The widest kernel this CPU runs.
const Permuter& widest();
// The kernel of that name when this build and CPU run it, else nullptr.
const Permuter* permuterFor(std::string_view name);

// One state permuted in place (any CPU).
void permute(uint64_t state[25]);

// One sponge, absorbing then squeezing.
class Sponge {
 public:
  Sponge(size_t rate, uint8_t domain);
  void absorb(const void* data, size_t len);
  // The first call pads what was absorbed; later calls go on where the last one stopped.
  void squeeze(void* out, size_t len);

 private:
  void finish();
  uint64_t s_[25] = {};
  size_t rate_;
  size_t pos_ = 0;
  uint8_t domain_;
  bool squeezing_ = false;
};

inline Sponge shake128() { return Sponge(kShake128Rate, kShakeDomain); }
inline Sponge shake256() { return Sponge(kShake256Rate, kShakeDomain); }
inline Sponge sha3_256() { return Sponge(kSha3_256Rate, kSha3Domain); }

void sha3_256(const void* in, size_t len, uint8_t out[32]);
void shake128(const void* in, size_t len, void* out, size_t outLen);
void shake256(const void* in, size_t len, void* out, size_t outLen);

// Up to kMaxLanes sponges of one kind that absorb inputs of equal length together and
// squeeze together, their permutations run side by side.
class LaneSponge {
 public:
  // n sponges (1..kMaxLanes) on the given kernel (default: the widest).
  LaneSponge(size_t rate, uint8_t domain, unsigned n, const Permuter* kernel = nullptr);
  // in[i]: len bytes for sponge i.
  void absorb(const uint8_t* const* in, size_t len);
  // out[i]: len bytes from sponge i; the first call pads.
  void squeeze(uint8_t* const* out, size_t len);
  unsigned size() const { return n_; }

 private:
  void finish();
  void permuteAll();
  uint64_t& word(unsigned sponge, size_t k) { return s_[(sponge / w_) * 25 * w_ + k * w_ + sponge % w_]; }
  alignas(64) uint64_t s_[25 * kMaxLanes] = {};
  const Permuter* kernel_;
  unsigned n_, w_, groups_;
  size_t rate_;
  size_t pos_ = 0;
  uint8_t domain_;
  bool squeezing_ = false;
};

// n one-shot hashes of inputs of equal length, side by side.
void sha3_256Lanes(const uint8_t* const* in, size_t len, uint8_t* const* out, unsigned n);
void shake128Lanes(const uint8_t* const* in, size_t len, uint8_t* const* out, size_t outLen, unsigned n);
void shake256Lanes(const uint8_t* const* in, size_t len, uint8_t* const* out, size_t outLen, unsigned n);

}  // namespace kiv::keccak
