// ML-DSA-65 parameters and the layout of keys and signatures.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::mldsa {

inline constexpr int32_t kQ = 8380417;
inline constexpr int kN = 256;
inline constexpr int kD = 13;
inline constexpr int kK = 6;  // rows of A
inline constexpr int kL = 5;  // columns of A
inline constexpr int kTau = 49;
inline constexpr int32_t kGamma1 = 1 << 19;
inline constexpr int32_t kGamma2 = (kQ - 1) / 32;
inline constexpr int32_t kBeta = 196;  // tau * eta
inline constexpr int kOmega = 55;
inline constexpr size_t kCTildeLen = 48;
inline constexpr size_t kZPolyBytes = kN * 20 / 8;  // 640
inline constexpr size_t kT1PolyBytes = kN * 10 / 8;  // 320
inline constexpr size_t kW1PolyBytes = kN * 4 / 8;  // 128
inline constexpr size_t kHintBytes = kOmega + kK;

}  // namespace kiv::mldsa
