// The sponges of keccak.hpp over the permutation kernels of the nonce search.
#include <cstring>

#include "keccak/keccak.hpp"
#include "keccak/search.hpp"

namespace kiv::keccak {
namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "sponge bytes are read as little-endian words");

// These wrappers fit the raw kernels to the Permuter signature, with one permutation per call.
void permuteScalar(uint64_t* s) { pow::rawScalar(s, 1); }
const Permuter kScalar{"scalar", 1, permuteScalar};
#if defined(KIV_POW_X86)
void permuteAvx2(uint64_t* s) { pow::rawAvx2(s, 1); }
void permuteAvx512(uint64_t* s) { pow::rawAvx512(s, 1); }
// s must hold 4 interleaved states, 100 words in all, with word k of lane l at s[4 * k + l].
const Permuter kAvx2{"avx2", 4, permuteAvx2};
const Permuter kAvx512{"avx512", 8, permuteAvx512};
#endif

// Byte i in memory order, which on a little-endian machine is bits 8i to 8i+7 of the word; i must
// be 0..7.
uint8_t& byteOf(uint64_t& w, size_t i) { return reinterpret_cast<uint8_t*>(&w)[i]; }

}  // namespace

// Returns nullptr both for an unknown name and for a kernel this CPU or build cannot run.
const Permuter* permuterFor(std::string_view name) {
  if (name == "scalar") return &kScalar;
#if defined(KIV_POW_X86)
  if (name == "avx2" && pow::cpuSupports(pow::KernelId::avx2)) return &kAvx2;
  if (name == "avx512" && pow::cpuSupports(pow::KernelId::avx512)) return &kAvx512;
#endif
  return nullptr;
}

const Permuter& widest() {
  static const Permuter* const best = [] {
    for (const char* n : {"avx512", "avx2"})
      if (const Permuter* p = permuterFor(n)) return p;
    return &kScalar;
  }();
  return *best;
}

void permute(uint64_t state[25]) { pow::keccakF1600(state); }

Sponge::Sponge(size_t rate, uint8_t domain) : rate_(rate), domain_(domain) {}

void Sponge::absorb(const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    // Only at a block boundary can input be XORed in as whole words; pos_ then stays 0. This
    // relies on a rate that is a multiple of 8, such as 136 bytes for 17 words.
    if (pos_ == 0 && len >= rate_) {
      // Whole blocks go in a word at a time.
      for (size_t k = 0; k < rate_ / 8; ++k) {
        uint64_t w;
        // memcpy because the input may have any alignment.
        std::memcpy(&w, p + 8 * k, 8);
        s_[k] ^= w;
      }
      pow::keccakF1600(s_);
      p += rate_;
      len -= rate_;
      continue;
    }
    // With rate 136, pos_ 130 and 10 bytes left, take is 6: that fills the block and permutes, and
    // the next pass puts the other 4 at position 0.
    size_t take = rate_ - pos_ < len ? rate_ - pos_ : len;
    for (size_t i = 0; i < take; ++i) byteOf(s_[(pos_ + i) / 8], (pos_ + i) % 8) ^= p[i];
    pos_ += take;
    p += take;
    len -= take;
    // Permuting as soon as a block is full keeps pos_ below rate_ between calls, so finish always
    // has room for the domain byte.
    if (pos_ == rate_) {
      pow::keccakF1600(s_);
      pos_ = 0;
    }
  }
}

void Sponge::finish() {
  // When pos_ is rate_ - 1, both padding values land in the same byte; XOR keeps both, so 0x06 and
  // 0x80 give 0x86.
  byteOf(s_[pos_ / 8], pos_ % 8) ^= domain_;
  byteOf(s_[(rate_ - 1) / 8], (rate_ - 1) % 8) ^= 0x80;
  pow::keccakF1600(s_);
  pos_ = 0;
  squeezing_ = true;
}

// The first call pads and ends the input, so all absorbing must come before it; later calls
// continue the output stream at pos_.
void Sponge::squeeze(void* out, size_t len) {
  if (!squeezing_) finish();
  auto* o = static_cast<uint8_t*>(out);
  while (len > 0) {
    // A used-up block is replaced only when more bytes are wanted, so output ending exactly on a
    // block boundary costs no extra permutation.
    if (pos_ == rate_) {
      pow::keccakF1600(s_);
      pos_ = 0;
    }
    size_t take = rate_ - pos_ < len ? rate_ - pos_ : len;
    std::memcpy(o, reinterpret_cast<const uint8_t*>(s_) + pos_, take);
    pos_ += take;
    o += take;
    len -= take;
  }
}

void sha3_256(const void* in, size_t len, uint8_t out[32]) {
  Sponge s = sha3_256();
  s.absorb(in, len);
  s.squeeze(out, 32);
}

void shake128(const void* in, size_t len, void* out, size_t outLen) {
  Sponge s = shake128();
  s.absorb(in, len);
  s.squeeze(out, outLen);
}

void shake256(const void* in, size_t len, void* out, size_t outLen) {
  Sponge s = shake256();
  s.absorb(in, len);
  s.squeeze(out, outLen);
}

LaneSponge::LaneSponge(size_t rate, uint8_t domain, unsigned n, const Permuter* kernel)
    : kernel_(kernel ? kernel : &widest()), rate_(rate), domain_(domain) {
  // The loops below run to n_, not n, so in and out need n_ entries.
  n_ = n < 1 ? 1 : n > kMaxLanes ? kMaxLanes : n;
  w_ = kernel_->lanes;
  // Rounds up: 5 inputs on a 4-lane kernel take 2 groups, and the 3 spare lanes are permuted but
  // never read out.
  groups_ = (n_ + w_ - 1) / w_;
}

void LaneSponge::permuteAll() {
  for (unsigned g = 0; g < groups_; ++g) kernel_->permute(s_ + g * 25 * w_);
}

// All inputs share one len and one pos_, which keeps the lanes in step so that a single permuteAll
// serves them all.
void LaneSponge::absorb(const uint8_t* const* in, size_t len) {
  size_t off = 0;
  while (off < len) {
    if (pos_ == 0 && len - off >= rate_) {
      for (unsigned i = 0; i < n_; ++i)
        for (size_t k = 0; k < rate_ / 8; ++k) {
          uint64_t w;
          std::memcpy(&w, in[i] + off + 8 * k, 8);
          word(i, k) ^= w;
        }
      permuteAll();
      off += rate_;
      continue;
    }
    size_t take = rate_ - pos_ < len - off ? rate_ - pos_ : len - off;
    for (unsigned i = 0; i < n_; ++i)
      for (size_t b = 0; b < take; ++b) byteOf(word(i, (pos_ + b) / 8), (pos_ + b) % 8) ^= in[i][off + b];
    pos_ += take;
    off += take;
    if (pos_ == rate_) {
      permuteAll();
      pos_ = 0;
    }
  }
}

// The shared pos_ puts the padding at the same offset in every lane.
void LaneSponge::finish() {
  for (unsigned i = 0; i < n_; ++i) {
    byteOf(word(i, pos_ / 8), pos_ % 8) ^= domain_;
    byteOf(word(i, (rate_ - 1) / 8), (rate_ - 1) % 8) ^= 0x80;
  }
  permuteAll();
  pos_ = 0;
  squeezing_ = true;
}

void LaneSponge::squeeze(uint8_t* const* out, size_t len) {
  if (!squeezing_) finish();
  size_t off = 0;
  while (off < len) {
    if (pos_ == rate_) {
      permuteAll();
      pos_ = 0;
    }
    size_t take = rate_ - pos_ < len - off ? rate_ - pos_ : len - off;
    // Whole words can be copied only if both start and length are multiples of 8, as for a 32-byte
    // digest read from position 0; a 10-byte read goes byte by byte.
    if (pos_ % 8 == 0 && take % 8 == 0) {
      for (unsigned i = 0; i < n_; ++i)
        for (size_t k = 0; k < take / 8; ++k) std::memcpy(out[i] + off + 8 * k, &word(i, pos_ / 8 + k), 8);
    } else {
      for (unsigned i = 0; i < n_; ++i)
        for (size_t b = 0; b < take; ++b) out[i][off + b] = byteOf(word(i, (pos_ + b) / 8), (pos_ + b) % 8);
    }
    pos_ += take;
    off += take;
  }
}

void sha3_256Lanes(const uint8_t* const* in, size_t len, uint8_t* const* out, unsigned n) {
  LaneSponge s(kSha3_256Rate, kSha3Domain, n);
  s.absorb(in, len);
  s.squeeze(out, 32);
}

// Each in[i] must hold len bytes and each out[i] must have room for outLen.
void shake128Lanes(const uint8_t* const* in, size_t len, uint8_t* const* out, size_t outLen, unsigned n) {
  LaneSponge s(kShake128Rate, kShakeDomain, n);
  s.absorb(in, len);
  s.squeeze(out, outLen);
}

void shake256Lanes(const uint8_t* const* in, size_t len, uint8_t* const* out, size_t outLen, unsigned n) {
  LaneSponge s(kShake256Rate, kShakeDomain, n);
  s.absorb(in, len);
  s.squeeze(out, outLen);
}

}  // namespace kiv::keccak
