// Shared body of the search kernels, compiled once into each kernel file with that file's
// instruction-set flags. Everything here has internal linkage, so no copy compiled for one
// instruction set can stand in for another file's.
#pragma once

#include <cstdint>
#include <cstring>

#include "mining/keccak.hpp"

#define KIV_POW_INLINE inline __attribute__((always_inline))

namespace kiv::pow {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// One round of Keccak-f[1600], in -> out, lanes indexed x + 5y.
template <class O>
KIV_POW_INLINE void keccakRound(const typename O::V* in, typename O::V* out, uint64_t rc) {
  using V = typename O::V;
  V c0 = O::xor5(in[0], in[5], in[10], in[15], in[20]);
  V c1 = O::xor5(in[1], in[6], in[11], in[16], in[21]);
  V c2 = O::xor5(in[2], in[7], in[12], in[17], in[22]);
  V c3 = O::xor5(in[3], in[8], in[13], in[18], in[23]);
  V c4 = O::xor5(in[4], in[9], in[14], in[19], in[24]);
  V d0 = O::xor2(c4, O::template rol<1>(c1));
  V d1 = O::xor2(c0, O::template rol<1>(c2));
  V d2 = O::xor2(c1, O::template rol<1>(c3));
  V d3 = O::xor2(c2, O::template rol<1>(c4));
  V d4 = O::xor2(c3, O::template rol<1>(c0));
  V b0 = O::xor2(in[0], d0);
  V b1 = O::template rol<44>(O::xor2(in[6], d1));
  V b2 = O::template rol<43>(O::xor2(in[12], d2));
  V b3 = O::template rol<21>(O::xor2(in[18], d3));
  V b4 = O::template rol<14>(O::xor2(in[24], d4));
  out[0] = O::xor2(O::chi(b0, b1, b2), O::set1(rc));
  out[1] = O::chi(b1, b2, b3);
  out[2] = O::chi(b2, b3, b4);
  out[3] = O::chi(b3, b4, b0);
  out[4] = O::chi(b4, b0, b1);
  V b5 = O::template rol<28>(O::xor2(in[3], d3));
  V b6 = O::template rol<20>(O::xor2(in[9], d4));
  V b7 = O::template rol<3>(O::xor2(in[10], d0));
  V b8 = O::template rol<45>(O::xor2(in[16], d1));
  V b9 = O::template rol<61>(O::xor2(in[22], d2));
  out[5] = O::chi(b5, b6, b7);
  out[6] = O::chi(b6, b7, b8);
  out[7] = O::chi(b7, b8, b9);
  out[8] = O::chi(b8, b9, b5);
  out[9] = O::chi(b9, b5, b6);
  V b10 = O::template rol<1>(O::xor2(in[1], d1));
  V b11 = O::template rol<6>(O::xor2(in[7], d2));
  V b12 = O::template rol<25>(O::xor2(in[13], d3));
  V b13 = O::template rol<8>(O::xor2(in[19], d4));
  V b14 = O::template rol<18>(O::xor2(in[20], d0));
  out[10] = O::chi(b10, b11, b12);
  out[11] = O::chi(b11, b12, b13);
  out[12] = O::chi(b12, b13, b14);
  out[13] = O::chi(b13, b14, b10);
  out[14] = O::chi(b14, b10, b11);
  V b15 = O::template rol<27>(O::xor2(in[4], d4));
  V b16 = O::template rol<36>(O::xor2(in[5], d0));
  V b17 = O::template rol<10>(O::xor2(in[11], d1));
  V b18 = O::template rol<15>(O::xor2(in[17], d2));
  V b19 = O::template rol<56>(O::xor2(in[23], d3));
  out[15] = O::chi(b15, b16, b17);
  out[16] = O::chi(b16, b17, b18);
  out[17] = O::chi(b17, b18, b19);
  out[18] = O::chi(b18, b19, b15);
  out[19] = O::chi(b19, b15, b16);
  V b20 = O::template rol<62>(O::xor2(in[2], d2));
  V b21 = O::template rol<55>(O::xor2(in[8], d3));
  V b22 = O::template rol<39>(O::xor2(in[14], d4));
  V b23 = O::template rol<41>(O::xor2(in[15], d0));
  V b24 = O::template rol<2>(O::xor2(in[21], d1));
  out[20] = O::chi(b20, b21, b22);
  out[21] = O::chi(b21, b22, b23);
  out[22] = O::chi(b22, b23, b24);
  out[23] = O::chi(b23, b24, b20);
  out[24] = O::chi(b24, b20, b21);
}

// The same round for a state kept with the lanes of kComplemented stored inverted ("lane
// complementing"): chi then needs one NOT per row instead of five, which matters where
// there is no and-not instruction (plain x86-64).
constexpr int kComplemented[6] = {1, 2, 8, 12, 17, 20};

template <class O>
KIV_POW_INLINE void keccakRoundLC(const typename O::V* in, typename O::V* out, uint64_t rc) {
  using V = typename O::V;
  V c0 = O::xor5(in[0], in[5], in[10], in[15], in[20]);
  V c1 = O::xor5(in[1], in[6], in[11], in[16], in[21]);
  V c2 = O::xor5(in[2], in[7], in[12], in[17], in[22]);
  V c3 = O::xor5(in[3], in[8], in[13], in[18], in[23]);
  V c4 = O::xor5(in[4], in[9], in[14], in[19], in[24]);
  V d0 = O::xor2(c4, O::template rol<1>(c1));
  V d1 = O::xor2(c0, O::template rol<1>(c2));
  V d2 = O::xor2(c1, O::template rol<1>(c3));
  V d3 = O::xor2(c2, O::template rol<1>(c4));
  V d4 = O::xor2(c3, O::template rol<1>(c0));
  V b0 = O::xor2(in[0], d0);
  V b1 = O::template rol<44>(O::xor2(in[6], d1));
  V b2 = O::template rol<43>(O::xor2(in[12], d2));
  V b3 = O::template rol<21>(O::xor2(in[18], d3));
  V b4 = O::template rol<14>(O::xor2(in[24], d4));
  V nb2 = O::not1(b2);
  out[0] = O::xor2(O::xor2(b0, O::or2(b1, b2)), O::set1(rc));
  out[1] = O::xor2(b1, O::or2(nb2, b3));
  out[2] = O::xor2(b2, O::and2(b3, b4));
  out[3] = O::xor2(b3, O::or2(b4, b0));
  out[4] = O::xor2(b4, O::and2(b0, b1));
  V b5 = O::template rol<28>(O::xor2(in[3], d3));
  V b6 = O::template rol<20>(O::xor2(in[9], d4));
  V b7 = O::template rol<3>(O::xor2(in[10], d0));
  V b8 = O::template rol<45>(O::xor2(in[16], d1));
  V b9 = O::template rol<61>(O::xor2(in[22], d2));
  V nb9 = O::not1(b9);
  out[5] = O::xor2(b5, O::or2(b6, b7));
  out[6] = O::xor2(b6, O::and2(b7, b8));
  out[7] = O::xor2(b7, O::or2(b8, nb9));
  out[8] = O::xor2(b8, O::or2(b9, b5));
  out[9] = O::xor2(b9, O::and2(b5, b6));
  V b10 = O::template rol<1>(O::xor2(in[1], d1));
  V b11 = O::template rol<6>(O::xor2(in[7], d2));
  V b12 = O::template rol<25>(O::xor2(in[13], d3));
  V b13 = O::template rol<8>(O::xor2(in[19], d4));
  V b14 = O::template rol<18>(O::xor2(in[20], d0));
  V nb13 = O::not1(b13);
  out[10] = O::xor2(b10, O::or2(b11, b12));
  out[11] = O::xor2(b11, O::and2(b12, b13));
  out[12] = O::xor2(b12, O::and2(nb13, b14));
  out[13] = O::xor2(nb13, O::or2(b14, b10));
  out[14] = O::xor2(b14, O::and2(b10, b11));
  V b15 = O::template rol<27>(O::xor2(in[4], d4));
  V b16 = O::template rol<36>(O::xor2(in[5], d0));
  V b17 = O::template rol<10>(O::xor2(in[11], d1));
  V b18 = O::template rol<15>(O::xor2(in[17], d2));
  V b19 = O::template rol<56>(O::xor2(in[23], d3));
  V nb18 = O::not1(b18);
  out[15] = O::xor2(b15, O::and2(b16, b17));
  out[16] = O::xor2(b16, O::or2(b17, b18));
  out[17] = O::xor2(b17, O::or2(nb18, b19));
  out[18] = O::xor2(nb18, O::and2(b19, b15));
  out[19] = O::xor2(b19, O::or2(b15, b16));
  V b20 = O::template rol<62>(O::xor2(in[2], d2));
  V b21 = O::template rol<55>(O::xor2(in[8], d3));
  V b22 = O::template rol<39>(O::xor2(in[14], d4));
  V b23 = O::template rol<41>(O::xor2(in[15], d0));
  V b24 = O::template rol<2>(O::xor2(in[21], d1));
  V nb21 = O::not1(b21);
  out[20] = O::xor2(b20, O::and2(nb21, b22));
  out[21] = O::xor2(nb21, O::or2(b22, b23));
  out[22] = O::xor2(b22, O::and2(b23, b24));
  out[23] = O::xor2(b23, O::or2(b24, b20));
  out[24] = O::xor2(b24, O::and2(b20, b21));
}

template <class O>
KIV_POW_INLINE void complementLanes(typename O::V* s) {
  for (int k : kComplemented) s[k] = O::not1(s[k]);
}

template <class O>
KIV_POW_INLINE void permute(typename O::V* s) {
  typename O::V e[25];
  if constexpr (O::kLaneComplement) {
    complementLanes<O>(s);
    for (int r = 0; r < 24; r += 2) {
      keccakRoundLC<O>(s, e, kRoundConstants[r]);
      keccakRoundLC<O>(e, s, kRoundConstants[r + 1]);
    }
    complementLanes<O>(s);
  } else {
    for (int r = 0; r < 24; r += 2) {
      keccakRound<O>(s, e, kRoundConstants[r]);
      keccakRound<O>(e, s, kRoundConstants[r + 1]);
    }
  }
}

// The full permutation, except that the last round makes only the four words that form
// the SHA3-256 digest (row 0 of the chi step). s is left changed.
template <class O>
KIV_POW_INLINE void permuteDigest(typename O::V* s, typename O::V* o) {
  using V = typename O::V;
  V e[25];
  const V* in = e;
  if constexpr (O::kLaneComplement) {
    complementLanes<O>(s);
    for (int r = 0; r < 22; r += 2) {
      keccakRoundLC<O>(s, e, kRoundConstants[r]);
      keccakRoundLC<O>(e, s, kRoundConstants[r + 1]);
    }
    keccakRoundLC<O>(s, e, kRoundConstants[22]);
    V c0 = O::xor5(in[0], in[5], in[10], in[15], in[20]);
    V c1 = O::xor5(in[1], in[6], in[11], in[16], in[21]);
    V c2 = O::xor5(in[2], in[7], in[12], in[17], in[22]);
    V c3 = O::xor5(in[3], in[8], in[13], in[18], in[23]);
    V c4 = O::xor5(in[4], in[9], in[14], in[19], in[24]);
    V d0 = O::xor2(c4, O::template rol<1>(c1));
    V d1 = O::xor2(c0, O::template rol<1>(c2));
    V d2 = O::xor2(c1, O::template rol<1>(c3));
    V d3 = O::xor2(c2, O::template rol<1>(c4));
    V d4 = O::xor2(c3, O::template rol<1>(c0));
    V b0 = O::xor2(in[0], d0);
    V b1 = O::template rol<44>(O::xor2(in[6], d1));
    V b2 = O::template rol<43>(O::xor2(in[12], d2));
    V b3 = O::template rol<21>(O::xor2(in[18], d3));
    V b4 = O::template rol<14>(O::xor2(in[24], d4));
    V nb2 = O::not1(b2);
    o[0] = O::xor2(O::xor2(b0, O::or2(b1, b2)), O::set1(kRoundConstants[23]));
    o[1] = O::not1(O::xor2(b1, O::or2(nb2, b3)));
    o[2] = O::xor2(nb2, O::and2(b3, b4));
    o[3] = O::xor2(b3, O::or2(b4, b0));
  } else {
    for (int r = 0; r < 22; r += 2) {
      keccakRound<O>(s, e, kRoundConstants[r]);
      keccakRound<O>(e, s, kRoundConstants[r + 1]);
    }
    keccakRound<O>(s, e, kRoundConstants[22]);
    V c0 = O::xor5(in[0], in[5], in[10], in[15], in[20]);
    V c1 = O::xor5(in[1], in[6], in[11], in[16], in[21]);
    V c2 = O::xor5(in[2], in[7], in[12], in[17], in[22]);
    V c3 = O::xor5(in[3], in[8], in[13], in[18], in[23]);
    V c4 = O::xor5(in[4], in[9], in[14], in[19], in[24]);
    V d0 = O::xor2(c4, O::template rol<1>(c1));
    V d1 = O::xor2(c0, O::template rol<1>(c2));
    V d2 = O::xor2(c1, O::template rol<1>(c3));
    V d3 = O::xor2(c2, O::template rol<1>(c4));
    V d4 = O::xor2(c3, O::template rol<1>(c0));
    V b0 = O::xor2(in[0], d0);
    V b1 = O::template rol<44>(O::xor2(in[6], d1));
    V b2 = O::template rol<43>(O::xor2(in[12], d2));
    V b3 = O::template rol<21>(O::xor2(in[18], d3));
    V b4 = O::template rol<14>(O::xor2(in[24], d4));
    o[0] = O::xor2(O::chi(b0, b1, b2), O::set1(kRoundConstants[23]));
    o[1] = O::chi(b1, b2, b3);
    o[2] = O::chi(b2, b3, b4);
    o[3] = O::chi(b3, b4, b0);
  }
}

KIV_POW_INLINE uint64_t bswap64(uint64_t x) { return __builtin_bswap64(x); }

KIV_POW_INLINE void storeLE64(uint8_t* p, uint64_t x) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  x = bswap64(x);
#endif
  std::memcpy(p, &x, 8);
}

// One state in general-purpose registers.
struct ScalarOps {
  using V = uint64_t;
  static constexpr unsigned W = 1;
  static KIV_POW_INLINE V xor2(V a, V b) { return a ^ b; }
  static KIV_POW_INLINE V xor5(V a, V b, V c, V d, V e) { return a ^ b ^ c ^ d ^ e; }
  template <int n>
  static KIV_POW_INLINE V rol(V x) {
    return (x << n) | (x >> (64 - n));
  }
  static KIV_POW_INLINE V chi(V a, V b, V c) { return a ^ (~b & c); }
  static constexpr bool kLaneComplement = true;
  static KIV_POW_INLINE V and2(V a, V b) { return a & b; }
  static KIV_POW_INLINE V or2(V a, V b) { return a | b; }
  static KIV_POW_INLINE V not1(V a) { return ~a; }
  static KIV_POW_INLINE V set1(uint64_t x) { return x; }
  static KIV_POW_INLINE V load(const uint64_t* p) { return *p; }
  static KIV_POW_INLINE void store(uint64_t* p, V v) { *p = v; }
  // Bit 0 set when the digest's first 8 bytes, read big-endian, do not exceed t0.
  static KIV_POW_INLINE unsigned candidates(V s0, uint64_t t0) { return bswap64(s0) <= t0 ? 1u : 0u; }
};

// The last one or two blocks of W lanes, each holding the prefix tail, its nonce's digits
// and the padding. Words are interleaved (w[word][lane]) so that one vector load takes a
// word of every lane. Lane l holds nonce base + l; the digits are moved on in place.
template <unsigned W>
struct LaneBlocks {
  alignas(64) uint64_t w[2 * 17][W];
  unsigned t;           // tail length: the digits start here
  uint8_t digits[W];    // digit count per lane
  uint8_t blocks[W];    // 1 or 2 blocks per lane
  uint8_t nb;           // blocks of every lane, or 0 while they differ (digit roll-over)

  KIV_POW_INLINE uint8_t& at(unsigned lane, unsigned pos) {
    unsigned b = pos & 7;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    b = 7 - b;
#endif
    return reinterpret_cast<uint8_t*>(&w[pos >> 3][lane])[b];
  }

  void init(const Job& job, uint64_t first) {
    std::memset(w, 0, sizeof w);
    t = job.tailLen;
    for (unsigned l = 0; l < W; ++l) {
      for (unsigned p = 0; p < t; ++p) at(l, p) = job.tail[p];
      place(l, first + l);
    }
    settle();
  }

  // Writes n's digits and the SHA3 padding after the tail of lane l.
  void place(unsigned l, uint64_t n) {
    uint8_t dig[20];
    unsigned d = 0;
    do {
      dig[d++] = static_cast<uint8_t>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    for (unsigned p = t; p < 2 * kRate; ++p) at(l, p) = 0;
    for (unsigned k = 0; k < d; ++k) at(l, t + k) = dig[d - 1 - k];
    at(l, t + d) = 0x06;
    const unsigned b = (t + d) / kRate + 1;
    at(l, b * kRate - 1) |= 0x80;
    digits[l] = static_cast<uint8_t>(d);
    blocks[l] = static_cast<uint8_t>(b);
  }

  void settle() {
    nb = blocks[0];
    for (unsigned l = 1; l < W; ++l)
      if (blocks[l] != nb) nb = 0;
  }

  // Moves every lane W nonces on; base is the new nonce of lane 0. A carry out of the top
  // digit (999 -> 1000) lengthens the text and moves the padding: that lane is rewritten.
  KIV_POW_INLINE void advance(uint64_t base) {
    bool rewritten = false;
    for (unsigned l = 0; l < W; ++l) {
      unsigned p = t + digits[l] - 1;
      const unsigned v = static_cast<unsigned>(at(l, p) - '0') + W;
      if (v < 10) {
        at(l, p) = static_cast<uint8_t>('0' + v);
        continue;
      }
      at(l, p) = static_cast<uint8_t>('0' + (v - 10));
      for (;;) {
        if (p == t) {
          place(l, base + l);
          rewritten = true;
          break;
        }
        --p;
        uint8_t& c = at(l, p);
        if (c != '9') {
          ++c;
          break;
        }
        c = '0';
      }
    }
    if (rewritten) settle();
  }
};

// Hashes nonces first..first+count-1, W at a time in order. Search mode (kCollect false)
// returns the index of the first nonce whose digest is <= the target, or count; collect
// mode writes every digest to out.
template <class O, bool kCollect>
KIV_POW_INLINE uint64_t runLanes(const Job& job, uint64_t first, uint64_t count, uint8_t* out) {
  using V = typename O::V;
  constexpr unsigned W = O::W;
  constexpr unsigned kAll = (1u << W) - 1;
  LaneBlocks<W> lb;
  lb.init(job, first);
  V mid[25];
  for (int k = 0; k < 25; ++k) mid[k] = O::set1(job.mid[k]);
  alignas(64) uint64_t dg[4][W];

  for (uint64_t done = 0; done < count; done += W) {
    const uint64_t left = count - done;
    unsigned mask;
    if (lb.nb != 0) {
      V s[25];
      V o[4];
      for (int k = 0; k < 17; ++k) s[k] = O::xor2(mid[k], O::load(lb.w[k]));
      for (int k = 17; k < 25; ++k) s[k] = mid[k];
      if (lb.nb == 2) {
        permute<O>(s);
        for (int k = 0; k < 17; ++k) s[k] = O::xor2(s[k], O::load(lb.w[17 + k]));
      }
      permuteDigest<O>(s, o);
      mask = kCollect ? kAll : O::candidates(o[0], job.target0);
      if (mask != 0)
        for (int k = 0; k < 4; ++k) O::store(dg[k], o[k]);
    } else {
      // Lanes of different lengths (a roll-over inside this group): one at a time.
      mask = 0;
      for (unsigned l = 0; l < W; ++l) {
        uint64_t s[25];
        uint64_t o[4];
        for (int k = 0; k < 25; ++k) s[k] = job.mid[k];
        for (int k = 0; k < 17; ++k) s[k] ^= lb.w[k][l];
        if (lb.blocks[l] == 2) {
          permute<ScalarOps>(s);
          for (int k = 0; k < 17; ++k) s[k] ^= lb.w[17 + k][l];
        }
        permuteDigest<ScalarOps>(s, o);
        for (int k = 0; k < 4; ++k) dg[k][l] = o[k];
        if (kCollect || bswap64(o[0]) <= job.target0) mask |= 1u << l;
      }
    }
    if (left < W) mask &= (1u << left) - 1;
    while (mask != 0) {
      const unsigned l = static_cast<unsigned>(__builtin_ctz(mask));
      mask &= mask - 1;
      uint8_t d[32];
      for (int k = 0; k < 4; ++k) storeLE64(d + 8 * k, dg[k][l]);
      if (kCollect) {
        std::memcpy(out + 32 * (done + l), d, 32);
      } else if (std::memcmp(d, job.target, 32) <= 0) {
        std::memcpy(out, d, 32);
        return done + l;
      }
    }
    if (left > W) lb.advance(first + done + W);
  }
  return count;
}

template <class O>
KIV_POW_INLINE void runRaw(uint64_t* states, uint64_t iterations) {
  using V = typename O::V;
  V s[25];
  for (int k = 0; k < 25; ++k) s[k] = O::load(states + k * O::W);
  for (uint64_t i = 0; i < iterations; ++i) permute<O>(s);
  for (int k = 0; k < 25; ++k) O::store(states + k * O::W, s[k]);
}

}  // namespace
}  // namespace kiv::pow
