// Shared body of the search kernels, compiled once into each kernel file with that file's
// instruction-set flags. Everything here has internal linkage, so no copy compiled for one
// instruction set can stand in for another file's.
//
// A kernel supplies an Ops type: the vector type V of W lanes and its operations. Rounds are
// written once, from the tables below; an Ops may ask for two variants:
//   kLaneComplement: the lanes of kComplementMask are kept inverted, so that chi needs one NOT
//     per row instead of five (for instruction sets without and-not);
//   kFoldIota: a round leaves its constant owed by lane 0, and the next round takes it into
//     three-input xors it computes anyway (for instruction sets with a three-input xor).
//
// The search walks W runs of nonces whose low digits agree (see keccak.hpp). For as long as
// only those digits change (a segment, up to 10^k steps), every lane's input differs from a
// fixed state in one word, by the same value in every lane. Per segment the kernel therefore
// computes theta, rho and pi of the first round once; per step it adds the effect of the
// changing word, which theta spreads to 11 lanes, as broadcast scalars. The last round
// makes only the digest's first word, and the other three only for a lane that passes the
// early reject.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "keccak/search.hpp"

#define KIV_POW_INLINE inline __attribute__((always_inline))
#define KIV_POW_LAMBDA __attribute__((always_inline))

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

// Rho and pi together, lanes indexed x + 5y: lane i after pi is input lane kPiSrc[i] (with
// its column's theta term) turned left by kRho[i].
constexpr int kPiSrc[25] = {0, 6, 12, 18, 24, 3, 9, 10, 16, 22, 1, 7, 13, 19, 20, 4, 5, 11, 17, 23, 2, 8, 14, 15, 21};
constexpr int kRho[25] = {0, 44, 43, 21, 14, 28, 20, 3, 45, 61, 1, 6, 25, 8, 18, 27, 36, 10, 15, 56, 62, 55, 39, 41, 2};

// Lane complementing: the lanes kept inverted, and for each output of chi which of its
// three inputs enter inverted and whether the pair is and-ed or or-ed:
// out = A' ^ (B' op C'), with A = b[x], B = b[x+1], C = b[x+2] of the row.
constexpr uint32_t kComplementMask = (1u << 1) | (1u << 2) | (1u << 8) | (1u << 12) | (1u << 17) | (1u << 20);
struct ChiForm {
  bool notA, notB, notC, isAnd;
};
constexpr ChiForm kChiLC[25] = {
    {0, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 1},  //
    {0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}, {0, 0, 0, 0}, {0, 0, 0, 1},  //
    {0, 0, 0, 0}, {0, 0, 0, 1}, {0, 1, 0, 1}, {1, 0, 0, 0}, {0, 0, 0, 1},  //
    {0, 0, 0, 1}, {0, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 1}, {0, 0, 0, 0},  //
    {0, 1, 0, 1}, {1, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 1},
};

constexpr uint64_t rotl64(uint64_t x, int n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); }

template <class F, size_t... I>
KIV_POW_INLINE void unrollSeq(F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<int, static_cast<int>(I)>{}), ...);
}
template <int N, class F>
KIV_POW_INLINE void unroll(F&& f) {
  unrollSeq(f, std::make_index_sequence<N>{});
}

template <class O, int n>
KIV_POW_INLINE typename O::V rot(typename O::V x) {
  if constexpr (n == 0) {
    return x;
  } else {
    return O::template rol<n>(x);
  }
}

// Theta's column terms d[x] = c[x-1] ^ rol(c[x+1], 1). owed: the constant a[0] still owes.
template <class O>
KIV_POW_INLINE void theta(const typename O::V* a, typename O::V* d, uint64_t owed) {
  using V = typename O::V;
  V c[5];
  unroll<5>([&](auto x) KIV_POW_LAMBDA { c[x] = O::xor5(a[x], a[x + 5], a[x + 10], a[x + 15], a[x + 20]); });
  unroll<5>([&](auto x) KIV_POW_LAMBDA {
    constexpr int lo = (x + 4) % 5, hi = (x + 1) % 5;
    if constexpr (O::kFoldIota && x == 1) {
      d[x] = O::xor3(c[lo], rot<O, 1>(c[hi]), O::set1(owed));  // c[0] lacks owed
    } else if constexpr (O::kFoldIota && x == 4) {
      d[x] = O::xor3(c[lo], rot<O, 1>(c[hi]), O::set1(rotl64(owed, 1)));
    } else {
      d[x] = O::xor2(c[lo], rot<O, 1>(c[hi]));
    }
  });
}

// Lane i after rho and pi.
template <class O, int i>
KIV_POW_INLINE typename O::V rhoPi(const typename O::V* a, const typename O::V* d, uint64_t owed) {
  constexpr int s = kPiSrc[i];
  if constexpr (O::kFoldIota && s == 0) {
    return O::xor3(a[0], d[0], O::set1(owed));
  } else {
    return rot<O, kRho[i]>(O::xor2(a[s], d[s % 5]));
  }
}

// Output i of chi from the row's b[x], b[x+1], b[x+2] (x = i % 5).
template <class O, int i>
KIV_POW_INLINE typename O::V chi(typename O::V a, typename O::V b, typename O::V c) {
  if constexpr (O::kLaneComplement) {
    constexpr ChiForm f = kChiLC[i];
    if constexpr (f.notA) a = O::not1(a);
    if constexpr (f.notB) b = O::not1(b);
    if constexpr (f.notC) c = O::not1(c);
    if constexpr (f.isAnd) {
      return O::xor2(a, O::and2(b, c));
    } else {
      return O::xor2(a, O::or2(b, c));
    }
  } else {
    return O::chi(a, b, c);
  }
}

// Chi of one row y from its five lanes after rho and pi.
template <class O, int y>
KIV_POW_INLINE void chiRow(const typename O::V* b, typename O::V* out) {
  unroll<5>([&](auto x) KIV_POW_LAMBDA { out[5 * y + x] = chi<O, 5 * y + x>(b[x], b[(x + 1) % 5], b[(x + 2) % 5]); });
}

// Round a -> out with constant rc; a[0] owes `owed` (folding kernels only). A folding
// kernel leaves rc owed by out[0]; the others add it here.
template <class O>
KIV_POW_INLINE void round(const typename O::V* a, typename O::V* out, uint64_t owed, uint64_t rc) {
  using V = typename O::V;
  V d[5];
  theta<O>(a, d, owed);
  unroll<5>([&](auto y) KIV_POW_LAMBDA {
    V b[5];
    unroll<5>([&](auto x) KIV_POW_LAMBDA { b[x] = rhoPi<O, 5 * y + x>(a, d, owed); });
    chiRow<O, y>(b, out);
  });
  if constexpr (!O::kFoldIota) out[0] = O::xor2(out[0], O::set1(rc));
}

// Rounds first..first+2n-1 on s, ending in s; `owed` follows what s[0] owes.
template <class O>
KIV_POW_INLINE void roundPairs(typename O::V* s, int first, int n, uint64_t& owed) {
  typename O::V e[25];
  for (int r = first; r < first + 2 * n; r += 2) {
    round<O>(s, e, owed, kRoundConstants[r]);
    round<O>(e, s, kRoundConstants[r], kRoundConstants[r + 1]);
    owed = kRoundConstants[r + 1];
  }
}

// A state into and out of the kernel's representation (complemented lanes, owed constant).
template <class O>
KIV_POW_INLINE void enterDomain(typename O::V* s) {
  if constexpr (O::kLaneComplement)
    unroll<25>([&](auto i) KIV_POW_LAMBDA {
      if constexpr (kComplementMask >> i & 1) s[i] = O::not1(s[i]);
    });
}
template <class O>
KIV_POW_INLINE void leaveDomain(typename O::V* s, uint64_t owed) {
  if constexpr (O::kFoldIota) s[0] = O::xor2(s[0], O::set1(owed));
  enterDomain<O>(s);
}

// The last round, as far as the digest goes: word 0 first (all the early reject needs) ...
template <class O>
KIV_POW_INLINE typename O::V digestWord0(const typename O::V* a, typename O::V* d, uint64_t owed) {
  theta<O>(a, d, owed);
  const auto w = chi<O, 0>(rhoPi<O, 0>(a, d, owed), rhoPi<O, 1>(a, d, owed), rhoPi<O, 2>(a, d, owed));
  return O::xor2(w, O::set1(kRoundConstants[23]));
}
// ... and words 1 to 3 only for a candidate.
template <class O>
KIV_POW_INLINE void digestRest(const typename O::V* a, const typename O::V* d, uint64_t owed, typename O::V* o) {
  using V = typename O::V;
  const V b[5] = {rhoPi<O, 0>(a, d, owed), rhoPi<O, 1>(a, d, owed), rhoPi<O, 2>(a, d, owed), rhoPi<O, 3>(a, d, owed),
                  rhoPi<O, 4>(a, d, owed)};
  unroll<3>([&](auto k) KIV_POW_LAMBDA {
    constexpr int i = k + 1;
    V w = chi<O, i>(b[i], b[(i + 1) % 5], b[(i + 2) % 5]);
    // Nested so that kernels without not1 never see the call (clang checks the
    // non-dependent parts of a discarded branch inside a generic lambda).
    if constexpr (O::kLaneComplement) {
      if constexpr (kComplementMask >> i & 1) w = O::not1(w);
    }
    o[i] = w;
  });
}

// All 24 rounds on a state in the kernel's representation.
template <class O>
KIV_POW_INLINE void permute(typename O::V* s, uint64_t& owed) {
  roundPairs<O>(s, 0, 12, owed);
}

// 23 rounds on s, the result in e; what e[0] owes is returned (for digestWord0).
template <class O>
KIV_POW_INLINE uint64_t permuteToLastRound(typename O::V* s, typename O::V* e, uint64_t owed) {
  roundPairs<O>(s, 0, 11, owed);
  round<O>(s, e, owed, kRoundConstants[22]);
  return kRoundConstants[22];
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
  static constexpr bool kLaneComplement = true;  // plain x86-64 has no and-not
  static constexpr bool kFoldIota = false;
  static KIV_POW_INLINE V xor2(V a, V b) { return a ^ b; }
  static KIV_POW_INLINE V xor3(V a, V b, V c) { return a ^ b ^ c; }
  static KIV_POW_INLINE V xor5(V a, V b, V c, V d, V e) { return a ^ b ^ c ^ d ^ e; }
  template <int n>
  static KIV_POW_INLINE V rol(V x) {
    return (x << n) | (x >> (64 - n));
  }
  static KIV_POW_INLINE V chi(V a, V b, V c) { return a ^ (~b & c); }
  static KIV_POW_INLINE V and2(V a, V b) { return a & b; }
  static KIV_POW_INLINE V or2(V a, V b) { return a | b; }
  static KIV_POW_INLINE V not1(V a) { return ~a; }
  static KIV_POW_INLINE V set1(uint64_t x) { return x; }
  static KIV_POW_INLINE V bcast(const uint64_t* p) { return *p; }
  static KIV_POW_INLINE V load(const uint64_t* p) { return *p; }
  static KIV_POW_INLINE void store(uint64_t* p, V v) { *p = v; }
  // Bit 0 set when the digest's first 8 bytes, read big-endian, do not exceed t0.
  static KIV_POW_INLINE unsigned candidates(V s0, uint64_t t0) { return bswap64(s0) <= t0 ? 1u : 0u; }
};

constexpr uint64_t kPow10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
constexpr unsigned kMaxSharedDigits = 8;  // one word
constexpr uint64_t kNoHit = UINT64_MAX;

// Trailing decimal zeros of x, at most cap.
KIV_POW_INLINE unsigned decimalZeros(uint64_t x, unsigned cap) {
  unsigned k = 0;
  while (k < cap && x != 0 && x % 10 == 0) {
    x /= 10;
    ++k;
  }
  return k;
}

// The text after the midstate (prefix tail, nonce digits, padding; one or two blocks) of
// W lanes, words interleaved (w[word][lane]) so that one vector load takes a word of every
// lane. Words hold the text's bytes little-endian.
template <unsigned W>
struct LaneText {
  alignas(64) uint64_t w[2 * kRate / 8][W];
  unsigned digits[W];
  unsigned blocks[W];

  KIV_POW_INLINE uint8_t& at(unsigned lane, unsigned pos) {
    unsigned b = pos & 7;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    b = 7 - b;
#endif
    return reinterpret_cast<uint8_t*>(&w[pos >> 3][lane])[b];
  }

  // Writes the text of nonce n into lane l.
  void place(const Job& job, unsigned l, uint64_t n) {
    char dig[20];
    unsigned d = 0;
    do {
      dig[d++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    for (unsigned k = 0; k < 2 * kRate / 8; ++k) w[k][l] = job.tailWords[k];
    const unsigned t = job.tailLen;
    for (unsigned k = 0; k < d; ++k) at(l, t + k) = static_cast<uint8_t>(dig[d - 1 - k]);
    at(l, t + d) = 0x06;
    const unsigned b = (t + d) / kRate + 1;
    at(l, b * kRate - 1) |= 0x80;
    digits[l] = d;
    blocks[l] = b;
  }

  // Every lane at step j of the walk. True when all lanes have the same digit count.
  bool placeStep(const Job& job, const Walk& walk, uint64_t j) {
    bool same = true;
    for (unsigned l = 0; l < W; ++l) {
      place(job, l, walk.start + uint64_t{l} * walk.stride + j);
      same = same && digits[l] == digits[0];
    }
    return same;
  }
};

// Reports the lanes of one step. w0: digest word 0 of each lane; rest(o) fills words 1..3.
// Returns the winning lane, or W when none (always W when collecting).
template <class O, class Rest>
KIV_POW_INLINE unsigned report(const Job& job, typename O::V w0, Rest&& rest, uint8_t* out, bool collect) {
  using V = typename O::V;
  constexpr unsigned W = O::W;
  unsigned mask = collect ? (1u << W) - 1 : O::candidates(w0, job.target0);
  if (__builtin_expect(mask == 0, 1)) return W;
  V o[4];
  o[0] = w0;
  rest(o);
  alignas(64) uint64_t dg[4][W];
  for (int k = 0; k < 4; ++k) O::store(dg[k], o[k]);
  while (mask != 0) {
    const unsigned l = static_cast<unsigned>(__builtin_ctz(mask));
    mask &= mask - 1;
    uint8_t d[32];
    for (int k = 0; k < 4; ++k) storeLE64(d + 8 * k, dg[k][l]);
    if (collect) {
      std::memcpy(out + 32 * l, d, 32);
    } else if (std::memcmp(d, job.target, 32) <= 0) {
      std::memcpy(out, d, 32);
      return l;
    }
  }
  return W;
}

// One step with every lane's text written out in full (digit counts that differ between
// lanes, a stride that shares no digits, or digits that end right at the block edge).
template <class O>
uint64_t slowStep(const Job& job, LaneText<O::W>& lt, uint8_t* out, bool collect) {
  using V = typename O::V;
  constexpr unsigned W = O::W;
  bool sameBlocks = true;
  for (unsigned l = 1; l < W; ++l) sameBlocks = sameBlocks && lt.blocks[l] == lt.blocks[0];
  if (sameBlocks) {
    V s[25], e[25], d[5];
    for (int k = 0; k < 17; ++k) s[k] = O::xor2(O::set1(job.mid[k]), O::load(lt.w[k]));
    for (int k = 17; k < 25; ++k) s[k] = O::set1(job.mid[k]);
    enterDomain<O>(s);
    uint64_t owed = 0;
    if (lt.blocks[0] == 2) {
      permute<O>(s, owed);
      for (int k = 0; k < 17; ++k) s[k] = O::xor2(s[k], O::load(lt.w[17 + k]));
    }
    owed = permuteToLastRound<O>(s, e, owed);
    const V w0 = digestWord0<O>(e, d, owed);
    const unsigned l = report<O>(job, w0, [&](V* o) { digestRest<O>(e, d, owed, o); }, out, collect);
    return l < W ? l : kNoHit;
  }
  // Lanes of one and of two blocks: one at a time.
  for (unsigned l = 0; l < W; ++l) {
    uint64_t s[25], e[25], d[5];
    for (int k = 0; k < 25; ++k) s[k] = job.mid[k];
    for (int k = 0; k < 17; ++k) s[k] ^= lt.w[k][l];
    enterDomain<ScalarOps>(s);
    uint64_t owed = 0;
    if (lt.blocks[l] == 2) {
      permute<ScalarOps>(s, owed);
      for (int k = 0; k < 17; ++k) s[k] ^= lt.w[17 + k][l];
    }
    owed = permuteToLastRound<ScalarOps>(s, e, owed);
    const uint64_t w0 = digestWord0<ScalarOps>(e, d, owed);
    uint8_t dg[32];
    const unsigned hit = report<ScalarOps>(job, w0, [&](uint64_t* o) { digestRest<ScalarOps>(e, d, owed, o); },
                                           collect ? out + 32 * l : dg, collect);
    if (hit == 0) {
      std::memcpy(out, dg, 32);
      return l;
    }
  }
  return kNoHit;
}

// How lane i after the first round's rho and pi changes when input word q changes by v:
// by rol(v, kRho[i]) (1), by rol(v, kRho[i] + 1) (2), or not at all (0). Theta adds the
// column of q into the columns beside it, once turned for the column to its left.
constexpr int deltaKind(int q, int i) {
  const int s = kPiSrc[i], x0 = q % 5;
  if (s == q || s % 5 == (x0 + 1) % 5) return 1;
  if (s % 5 == (x0 + 4) % 5) return 2;
  return 0;
}
// Moves the decimal digits held in the bytes of v up to byte `last` (the least significant
// digit) on by one. The caller guarantees that the carry stays inside them.
KIV_POW_INLINE uint64_t nextDigits(uint64_t v, unsigned last) {
  for (unsigned b = last;; --b) {
    const uint64_t one = uint64_t{1} << (8 * b);
    if (((v >> (8 * b)) & 0xff) != '9') return v + one;
    v -= 9 * one;
  }
}

// Left rotation by a count known only at run time (0 included).
KIV_POW_INLINE uint64_t rotlBy(uint64_t x, unsigned n) { return (x << n) | (x >> ((64 - n) & 63)); }

// What a segment keeps: the first round after rho and pi without the changing word (bb),
// and the 11 lanes the changing word reaches: lane, turn, and whether it enters turned by
// one more (theta's term for the column to its left).
inline constexpr int kTouched = 11;
template <class O>
struct SegmentState {
  typename O::V bb[25];
  uint8_t lane[kTouched];
  uint8_t turn[kTouched];
  uint8_t once[kTouched];

  void touch(int q) {
    int e = 0;
    for (int i = 0; i < 25; ++i) {
      const int kind = deltaKind(q, i);
      if (kind == 0) continue;
      lane[e] = static_cast<uint8_t>(i);
      turn[e] = static_cast<uint8_t>(kRho[i]);
      once[e] = kind == 2;
      ++e;
    }
  }
};

// The steps of one segment: lane l's input differs from the segment's base only in one
// word, by the digit bytes lw (the same in every lane), which advance by one per step.
// Returns the position of the hit within the segment, or kNoHit.
template <class O>
__attribute__((noinline)) uint64_t runSegment(const Job& job, const SegmentState<O>& sg, uint64_t lw, unsigned lastByte,
                                             uint64_t n, uint8_t* out, bool collect) {
  using V = typename O::V;
  constexpr unsigned W = O::W;
  alignas(64) uint64_t dl[25] = {};  // the lanes the word does not reach stay 0
  for (uint64_t step = 0; step < n; ++step) {
    if (step != 0) lw = nextDigits(lw, lastByte);
    V s[25], d[5];
    // First round: the fixed part plus the changing word's effect, as broadcasts.
    const uint64_t from[2] = {lw, rotl64(lw, 1)};
    for (int e = 0; e < kTouched; ++e) dl[sg.lane[e]] = rotlBy(from[sg.once[e]], sg.turn[e]);
    unroll<5>([&](auto y) KIV_POW_LAMBDA {
      V b[5];
      unroll<5>([&](auto x) KIV_POW_LAMBDA { b[x] = O::xor2(sg.bb[5 * y + x], O::bcast(&dl[5 * y + x])); });
      chiRow<O, y>(b, s);
    });
    if constexpr (!O::kFoldIota) s[0] = O::xor2(s[0], O::set1(kRoundConstants[0]));
    uint64_t owed = kRoundConstants[0];
    roundPairs<O>(s, 1, 11, owed);
    const V w0 = digestWord0<O>(s, d, owed);
    const unsigned l =
        report<O>(job, w0, [&](V* o) { digestRest<O>(s, d, owed, o); }, collect ? out + 32 * W * step : out, collect);
    if (l < W) return step * W + l;
  }
  return kNoHit;
}

// Steps j0 .. j0+steps-1 of the walk: the search (collect false) or every digest.
template <class O>
uint64_t runWalk(const Job& job, const Walk& walk, uint64_t j0, uint64_t steps, uint8_t* out, bool collect) {
  using V = typename O::V;
  constexpr unsigned W = O::W;
  const unsigned shareCap = W == 1 ? kMaxSharedDigits : decimalZeros(walk.stride, kMaxSharedDigits);
  const unsigned t = job.tailLen;
  LaneText<W> lt;
  SegmentState<O> sg;
  uint64_t done = 0;
  while (done < steps) {
    const uint64_t j = j0 + done;
    uint8_t* at = collect ? out + 32 * W * done : out;
    const bool same = lt.placeStep(job, walk, j);
    const unsigned d = lt.digits[0];
    const unsigned end = t + d;  // text bytes before the padding
    const unsigned q = (end - 1) / 8;  // word of the last digit
    const unsigned k1 = (end - 1) % 8 + 1;  // bytes of that word up to the last digit
    unsigned k = shareCap < k1 ? shareCap : k1;
    if (k > d) k = d;
    const unsigned nb = end / kRate + 1;
    // The fast path needs a shared digit and the changing word in the last block.
    if (!same || k == 0 || (nb == 2 && q < 17)) {
      const uint64_t hit = slowStep<O>(job, lt, at, collect);
      if (hit != kNoHit) return done * W + hit;
      ++done;
      continue;
    }
    const uint64_t n0 = walk.start + j;
    const uint64_t r = n0 % kPow10[k];
    uint64_t len = kPow10[k] - r;
    if (len > steps - done) len = steps - done;

    // The shared digits leave the lanes' words; the kernel adds them per step.
    const uint64_t digitMask = (k == 8 ? ~uint64_t{0} : ((uint64_t{1} << (8 * k)) - 1)) << (8 * (k1 - k));
    const uint64_t lw = lt.w[q][0] & digitMask;
    for (unsigned l = 0; l < W; ++l) lt.w[q][l] &= ~digitMask;

    V s[25], dd[5];
    for (int i = 0; i < 17; ++i) s[i] = O::xor2(O::set1(job.mid[i]), O::load(lt.w[i]));
    for (int i = 17; i < 25; ++i) s[i] = O::set1(job.mid[i]);
    enterDomain<O>(s);
    uint64_t owed = 0;
    if (nb == 2) {
      permute<O>(s, owed);
      for (int i = 0; i < 17; ++i) s[i] = O::xor2(s[i], O::load(lt.w[17 + i]));
    }
    // A segment always starts a fresh first round; what the base owes enters bb here.
    theta<O>(s, dd, owed);
    unroll<25>([&](auto i) KIV_POW_LAMBDA { sg.bb[i] = rhoPi<O, i>(s, dd, owed); });
    sg.touch(static_cast<int>(q % 17));
    const uint64_t hit = runSegment<O>(job, sg, lw, k1 - 1, len, at, collect);
    if (hit != kNoHit) return done * W + hit;
    done += len;
  }
  return steps * W;
}

template <class O>
KIV_POW_INLINE void runRaw(uint64_t* states, uint64_t iterations) {
  using V = typename O::V;
  V s[25];
  for (int k = 0; k < 25; ++k) s[k] = O::load(states + k * O::W);
  enterDomain<O>(s);
  uint64_t owed = 0;
  for (uint64_t i = 0; i < iterations; ++i) permute<O>(s, owed);
  leaveDomain<O>(s, owed);
  for (int k = 0; k < 25; ++k) O::store(states + k * O::W, s[k]);
}

}  // namespace
}  // namespace kiv::pow
