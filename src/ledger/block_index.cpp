#include "ledger/block_index.hpp"

namespace kiv::ledger_detail {

namespace {

constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;

uint64_t mix(uint64_t h) {
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return h;
}

// Digit values by byte, 16 for a byte that is no lower-case hex digit: hashes are random
// digits, on which the branches of a range test mispredict half the time.
struct HexTable {
  uint8_t v[256];
  constexpr HexTable() : v() {
    for (int c = 0; c < 256; ++c) v[c] = 16;
    for (int c = '0'; c <= '9'; ++c) v[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) v[c] = static_cast<uint8_t>(c - 'a' + 10);
  }
};
constexpr HexTable kHexVal;

}  // namespace

uint64_t lineSum(std::string_view s) {
  // Four lanes of eight bytes a step, folded at the end.
  uint64_t a = 0x243F6A8885A308D3ull ^ s.size(), b = 0x13198A2E03707344ull, c = 0xA4093822299F31D0ull,
           d = 0x082EFA98EC4E6C89ull;
  const char* p = s.data();
  size_t n = s.size();
  auto word = [](const char* q) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    return w;
  };
  while (n >= 32) {
    a = (a ^ word(p)) * kMul;
    b = (b ^ word(p + 8)) * kMul;
    c = (c ^ word(p + 16)) * kMul;
    d = (d ^ word(p + 24)) * kMul;
    a ^= a >> 29;
    b ^= b >> 29;
    c ^= c >> 29;
    d ^= d >> 29;
    p += 32;
    n -= 32;
  }
  uint64_t h = mix(a) ^ (mix(b) * 3) ^ (mix(c) * 5) ^ (mix(d) * 7);
  while (n >= 8) {
    h = mix((h ^ word(p)) * kMul);
    p += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  for (size_t i = 0; i < n; ++i) tail |= uint64_t(static_cast<uint8_t>(p[i])) << (8 * i);
  return mix((h ^ tail ^ (uint64_t(n) << 59)) * kMul);
}

bool hashFromHex(std::string_view s, uint8_t out[32]) {
  if (s.size() != 64) return false;
  unsigned bad = 0;
  for (size_t i = 0; i < 32; ++i) {
    unsigned hi = kHexVal.v[static_cast<uint8_t>(s[2 * i])], lo = kHexVal.v[static_cast<uint8_t>(s[2 * i + 1])];
    bad |= hi | lo;
    out[i] = static_cast<uint8_t>(hi << 4 | (lo & 15));
  }
  return bad < 16;
}

std::string hashToHex(const uint8_t h[32]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(64, '0');
  for (size_t i = 0; i < 32; ++i) {
    s[2 * i] = kDigits[h[i] >> 4];
    s[2 * i + 1] = kDigits[h[i] & 15];
  }
  return s;
}

}  // namespace kiv::ledger_detail
