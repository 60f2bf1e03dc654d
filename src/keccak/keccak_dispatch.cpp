// The one place that picks a kernel from the CPU's features.
#include <cstdlib>
#include <string>

#include "keccak/search.hpp"

namespace kiv::pow {
namespace {

const Kernel kScalar{KernelId::scalar, "scalar", 1, searchScalar, hashesScalar, rawScalar};
#if defined(KIV_POW_X86)
const Kernel kAvx2{KernelId::avx2, "avx2", 4, searchAvx2, hashesAvx2, rawAvx2};
const Kernel kAvx512{KernelId::avx512, "avx512", 8, searchAvx512, hashesAvx512, rawAvx512};
#endif

}  // namespace

bool cpuSupports(KernelId id) {
  switch (id) {
    case KernelId::scalar:
      return true;
#if defined(KIV_POW_X86)
    // These also check that the OS saves the wide registers (XCR0).
    case KernelId::avx2:
      // Loads the CPU feature data that the next line reads; needed in case the call comes from a
      // static initializer, before the runtime's own start-up code has done so.
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
    case KernelId::avx512:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#endif
    // Without KIV_POW_X86 the ids avx2 and avx512 still exist and end up here, so they count as
    // not runnable.
    default:
      return false;
  }
}

const Kernel* kernelFor(KernelId id) {
  if (!cpuSupports(id)) return nullptr;
  switch (id) {
    case KernelId::scalar:
      return &kScalar;
#if defined(KIV_POW_X86)
    case KernelId::avx2:
      return &kAvx2;
    case KernelId::avx512:
      return &kAvx512;
#endif
    default:
      return nullptr;
  }
}

const Kernel& widestKernel() {
  // The probe runs once, on the first call, and later calls reuse the pointer; static
  // initialization keeps concurrent first calls in order.
  static const Kernel* const best = [] {
    // Widest first, since the first runnable kernel wins; when neither can run, the scalar kernel
    // needs no probe.
    for (KernelId id : {KernelId::avx512, KernelId::avx2})
      if (const Kernel* k = kernelFor(id)) return k;
    return &kScalar;
  }();
  return *best;
}

KernelChoice chooseKernel() {
  const char* env = std::getenv("KIV_POW_KERNEL");
  // An empty variable counts as unset, so it yields no note.
  if (env == nullptr || *env == '\0') return {&widestKernel(), {}};
  const std::string want = env;
  KernelId id;
  if (want == "scalar") {
    id = KernelId::scalar;
  } else if (want == "avx2") {
    id = KernelId::avx2;
  } else if (want == "avx512") {
    id = KernelId::avx512;
  } else {
    return {&widestKernel(),
            "KIV_POW_KERNEL=" + want + " is not a kernel (scalar, avx2, avx512); using " + widestKernel().name};
  }
  // Every branch that reaches this line has set id; an unknown name has already returned.
  if (const Kernel* k = kernelFor(id)) return {k, {}};
  // kernelFor never fails for scalar, so id is avx2 or avx512 here and the two-way text covers
  // both.
  return {&widestKernel(), "KIV_POW_KERNEL=" + want + ": this CPU lacks " + (id == KernelId::avx2 ? "AVX2" : "AVX-512") +
                               "; using " + widestKernel().name};
}

}  // namespace kiv::pow
