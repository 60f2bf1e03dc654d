// The dependent add chain and the synthetic round loops. Every operation is its own asm
// statement, so the compiler can neither drop nor merge any; the loops keep many
// independent registers so that only the issue rate limits them.
#include "core_limits.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <utility>

#if defined(KIV_POW_X86)
#include <immintrin.h>
#endif

namespace kiv::bench {

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

namespace {

constexpr double kMeasureSeconds = 0.05;
constexpr int kTries = 5;  // the best of several: another thread may take the core meanwhile

// Runs body(iterations) with growing counts until it takes kMeasureSeconds of CPU time;
// returns the least CPU seconds per iteration over kTries runs.
template <class F>
double secondsPerIteration(F&& body) {
  uint64_t n = 1000;
  for (;;) {
    const double t0 = threadCpuSeconds();
    body(n);
    if (threadCpuSeconds() - t0 >= kMeasureSeconds / 4) break;
    n *= 4;
  }
  double best = 1e30;
  for (int t = 0; t < kTries; ++t) {
    const double t0 = threadCpuSeconds();
    body(n);
    best = std::min(best, (threadCpuSeconds() - t0) / static_cast<double>(n));
  }
  return best;
}

// Op codes of the synthetic loops.
enum Op : uint8_t { kXor, kAndn, kOr, kAnd, kNot, kShl, kShr, kAdd, kShuf, kRol, kTern };

// One operation of a round's mix: how often it occurs and the instruction it stands for.
struct MixOp {
  uint8_t op;
  int count;
  const char* mnemonic;
};

template <size_t K>
constexpr int opsOf(const std::array<MixOp, K>& mix) {
  int n = 0;
  for (const MixOp& m : mix) n += m.count;
  return n;
}

template <size_t N>
struct OpList {
  std::array<uint8_t, N> op{};
};

// Spreads the counts evenly over N slots (largest share owed first), as a compiler would
// interleave independent work.
template <size_t N, size_t K>
constexpr OpList<N> interleave(const std::array<MixOp, K>& counts) {
  OpList<N> out;
  std::array<int, K> used{};
  for (size_t i = 0; i < N; ++i) {
    size_t pick = 0;
    long best = -1000000;
    for (size_t k = 0; k < K; ++k) {
      const long owed = static_cast<long>(counts[k].count) * static_cast<long>(i + 1) -
                        static_cast<long>(used[k]) * static_cast<long>(N);
      if (used[k] < counts[k].count && owed > best) {
        best = owed;
        pick = k;
      }
    }
    out.op[i] = counts[pick].op;
    ++used[pick];
  }
  return out;
}

template <class F, size_t... I>
inline __attribute__((always_inline)) void each(F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<size_t, I>{}), ...);
}

// n passes over one round's operations in the order of List, operation i on register
// i % R; emit(op, reg) writes the instruction of op (a compile-time constant).
template <const auto& List, class Reg, size_t R, class Emit>
inline __attribute__((always_inline)) void runMix(uint64_t n, Reg (&a)[R], Emit&& emit) {
  for (uint64_t i = 0; i < n; ++i) {
    each(
        [&](auto k) __attribute__((always_inline)) {
          constexpr size_t idx = decltype(k)::value;
          emit(std::integral_constant<uint8_t, List.op[idx]>{}, a[idx % R]);
        },
        std::make_index_sequence<List.op.size()>{});
  }
}

#if defined(KIV_POW_X86)
// Scalar round (lane complementing).
constexpr std::array<MixOp, 4> kScalarMix = {
    {{kXor, 76, "xor"}, {kRol, 29, "rol"}, {kAnd, 25, "and/or"}, {kNot, 6, "not"}}};
constexpr auto kScalarList = interleave<opsOf(kScalarMix)>(kScalarMix);

__attribute__((noinline)) void scalarRounds(uint64_t n) {
  uint64_t a[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  uint64_t c = 0x5555;
  runMix<kScalarList>(n, a, [&](auto op, uint64_t& r) __attribute__((always_inline)) {
    if constexpr (op == kXor) asm volatile("xor %1, %0" : "+r"(r) : "r"(c));
    if constexpr (op == kRol) asm volatile("rol $21, %0" : "+r"(r));
    if constexpr (op == kAnd) asm volatile("and %1, %0" : "+r"(r) : "r"(c));
    if constexpr (op == kNot) asm volatile("not %0" : "+r"(r));
  });
  for (auto& x : a) asm volatile("" ::"r"(x));
}

// AVX2 round: rotations are a shift pair and an or, by one an add, by 8 and 56 a shuffle.
constexpr std::array<MixOp, 7> kAvx2Mix = {{{kXor, 76, "vpxor"},
                                            {kAndn, 25, "vpandn"},
                                            {kOr, 27, "vpor"},
                                            {kShl, 21, "vpsllq"},
                                            {kShr, 27, "vpsrlq"},
                                            {kAdd, 6, "vpaddq"},
                                            {kShuf, 2, "vpshufb"}}};
constexpr auto kAvx2List = interleave<opsOf(kAvx2Mix)>(kAvx2Mix);

__attribute__((target("avx2"), noinline)) void avx2Rounds(uint64_t n) {
  __m256i a[12];
  for (int k = 0; k < 12; ++k) a[k] = _mm256_set1_epi64x(k + 1);
  const __m256i c = _mm256_set1_epi64x(0x5555);
  const __m256i m = _mm256_set1_epi64x(0x0605040302010007);
  runMix<kAvx2List>(n, a, [&](auto op, __m256i& r) __attribute__((always_inline)) {
    if constexpr (op == kXor) asm volatile("vpxor %1, %0, %0" : "+x"(r) : "x"(c));
    if constexpr (op == kAndn) asm volatile("vpandn %1, %0, %0" : "+x"(r) : "x"(c));
    if constexpr (op == kOr) asm volatile("vpor %1, %0, %0" : "+x"(r) : "x"(c));
    if constexpr (op == kShl) asm volatile("vpsllq $21, %0, %0" : "+x"(r));
    if constexpr (op == kShr) asm volatile("vpsrlq $43, %0, %0" : "+x"(r));
    if constexpr (op == kAdd) asm volatile("vpaddq %0, %0, %0" : "+x"(r));
    if constexpr (op == kShuf) asm volatile("vpshufb %1, %0, %0" : "+x"(r) : "x"(m));
  });
  for (auto& x : a) asm volatile("" ::"x"(x));
}

// AVX-512 round: theta's five-way xors, chi and the folded round constant are
// three-input logic operations.
constexpr std::array<MixOp, 3> kAvx512Mix = {{{kRol, 29, "vprolq"}, {kTern, 38, "vpternlogq"}, {kXor, 27, "vpxorq"}}};
constexpr auto kAvx512List = interleave<opsOf(kAvx512Mix)>(kAvx512Mix);

__attribute__((target("avx512f"), noinline)) void avx512Rounds(uint64_t n) {
  __m512i a[24];
  for (int k = 0; k < 24; ++k) a[k] = _mm512_set1_epi64(k + 1);
  const __m512i c = _mm512_set1_epi64(0x5555);
  const __m512i c2 = _mm512_set1_epi64(0x3333);
  runMix<kAvx512List>(n, a, [&](auto op, __m512i& r) __attribute__((always_inline)) {
    if constexpr (op == kXor) asm volatile("vpxorq %1, %0, %0" : "+v"(r) : "v"(c));
    if constexpr (op == kRol) asm volatile("vprolq $21, %0, %0" : "+v"(r));
    if constexpr (op == kTern) asm volatile("vpternlogq $0x96, %1, %2, %0" : "+v"(r) : "v"(c), "v"(c2));
  });
  for (auto& x : a) asm volatile("" ::"v"(x));
}

template <size_t K>
RoundMix describe(const std::array<MixOp, K>& mix) {
  RoundMix out{"", opsOf(mix)};
  for (const MixOp& m : mix) {
    if (!out.text.empty()) out.text += " + ";
    out.text += std::to_string(m.count) + " " + m.mnemonic;
  }
  return out;
}

__attribute__((noinline)) void addChain(uint64_t n) {
  uint64_t x = 0;
  for (uint64_t i = 0; i < n; ++i) asm volatile(".rept 200\n\tadd $1, %0\n\t.endr" : "+r"(x));
  asm volatile("" ::"r"(x));
}
#endif

}  // namespace

double measureClockHz() {
#if defined(KIV_POW_X86)
  return 200.0 / secondsPerIteration(addChain);
#else
  return 0;  // the chain is written for x86-64
#endif
}

ClockSample sampleClock() {
#if defined(KIV_POW_X86)
  constexpr uint64_t kIterations = 15000;  // 3 million adds: about a millisecond
  const double t0 = threadCpuSeconds();
  addChain(kIterations);
  const double t = threadCpuSeconds() - t0;
  return {t > 0 ? 200.0 * kIterations / t : 0, t};
#else
  return {0, 0};
#endif
}

RoundMix roundMix(pow::KernelId id) {
#if defined(KIV_POW_X86)
  switch (id) {
    case pow::KernelId::avx2:
      return describe(kAvx2Mix);
    case pow::KernelId::avx512:
      return describe(kAvx512Mix);
    default:
      return describe(kScalarMix);
  }
#else
  (void)id;
  return {"", 0};
#endif
}

double measureRoundCycles(pow::KernelId id, double clockHz) {
  if (!pow::cpuSupports(id)) return 0;
#if defined(KIV_POW_X86)
  switch (id) {
    case pow::KernelId::avx2:
      return secondsPerIteration(avx2Rounds) * clockHz;
    case pow::KernelId::avx512:
      return secondsPerIteration(avx512Rounds) * clockHz;
    default:
      return secondsPerIteration(scalarRounds) * clockHz;
  }
#else
  (void)clockHz;
  return 0;
#endif
}

}  // namespace kiv::bench
