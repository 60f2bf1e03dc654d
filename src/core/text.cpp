/*
 * Trims and folds text and converts bytes to and from hex and base64; the only state kept between
 * calls is a lookup table filled on the first base64 decode. Trimming decodes UTF-8 forwards at
 * the front and steps backwards at the end, because a white-space character may take several
 * bytes. The hex and base64 decoders fail as a whole on bad input and return no partial result.
 */
#include "core/text.hpp"

namespace kiv {

namespace {
// Decodes one UTF-8 character at s[i]; returns its length (1 for an invalid byte).
size_t decodeRune(std::string_view s, size_t i, uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // The lead byte gives the length; 0 means a stray continuation byte or a byte from F8 up.
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  // Keeps the lead byte's payload bits: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  return n;
}

bool isSpaceRune(uint32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space character ending at s[end-1], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  // Three bytes are enough, as the highest white-space character, 0x3000, takes three. For C2 A0
  // (NBSP), n = 1 finds a continuation byte and n = 2 finds the lead byte, so the result is 2.
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    size_t i = end - n;
    auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    uint32_t cp;
    size_t len = decodeRune(s, i, cp);
    // The length must match, or the character does not end at end: in 'a' followed by a stray A0,
    // 'a' has length 1 while n is 2.
    if (len == n && isSpaceRune(cp)) return n;
    return 0;
  }
  return 0;
}
}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    uint32_t cp;
    size_t n = decodeRune(s, b, cp);
    if (!isSpaceRune(cp) || (cp == 0xFFFD && n == 1)) break;
    b += n;
  }
  size_t e = s.size();
  // Stopping at b keeps the two ends from crossing; a text of white space alone gives an empty
  // view.
  while (e > b) {
    size_t n = spaceBefore(s, e);
    if (n == 0) break;
    e -= n;
  }
  // The result points into the caller's text and must not outlive it.
  return s.substr(b, e - b);
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  // substr would silently shorten a text smaller than the prefix, so the length is checked first.
  if (s.size() < prefix.size()) return false;
  return toLowerAscii(s.substr(0, prefix.size())) == toLowerAscii(prefix);
}

std::string hexEncode(const uint8_t* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = d[p[i] >> 4];
    out[2 * i + 1] = d[p[i] & 15];
  }
  return out;
}

std::optional<std::vector<uint8_t>> hexDecode(std::string_view s) {
  // Empty input passes and gives an empty vector, not nullopt.
  if (s.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int h = val(s[2 * i]), l = val(s[2 * i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(h << 4 | l);
  }
  return out;
}

static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const uint8_t* p, size_t n) {
  std::string out;
  // Rounds up to whole groups of three bytes: n = 4 gives 6 / 3 * 4 = 8 characters.
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  // One byte left gives two digits: 0x4D becomes 0x4D0000, whose top six-bit groups are 19 and 16,
  // written "TQ==".
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out += "==";
  } else if (n - i == 2) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::vector<uint8_t>> base64Decode(std::string_view s) {
  static int8_t table[256];
  // A function-local static is initialised once even when threads race here, so the table is
  // complete before any lookup.
  static bool init = [] {
    for (auto& t : table) t = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kB64[i])] = static_cast<int8_t>(i);
    return true;
  }();
  (void)init;
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  uint32_t quad[4];
  int q = 0;
  size_t i = 0;
  auto illegal = [&](size_t at) { return Error(strf("illegal base64 data at input byte %zu", at)); };
  for (; i < s.size(); ++i) {
    char c = s[i];
    // Line breaks leave q alone, so they may split a group, but they still count in the reported
    // error position.
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return illegal(i);
    quad[q++] = static_cast<uint32_t>(v);
    if (q == 4) {
      uint32_t x = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
      out.push_back(static_cast<uint8_t>(x >> 16));
      out.push_back(static_cast<uint8_t>(x >> 8));
      out.push_back(static_cast<uint8_t>(x));
      q = 0;
    }
  }
  if (i == s.size()) {  // no padding
    // Without padding the digits must form whole groups of four; a remainder is reported at the
    // end of the input.
    if (q != 0) return illegal(s.size());
    return out;
  }
  // Padding: q must be 2 (two '=') or 3 (one '='), and nothing but line breaks may follow.
  size_t padStart = i;
  int pads = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=' && pads < 2) {
      ++pads;
      continue;
    }
    return illegal(i);
  }
  // Also rejects an '=' directly after a complete group, where q is 0.
  if (!((q == 2 && pads == 2) || (q == 3 && pads == 1))) return illegal(padStart);
  // "TQ==" gives 19 << 18 | 16 << 12 = 0x4D0000, hence the byte 0x4D. The last digit's unused low
  // bits are dropped.
  uint32_t x = quad[0] << 18 | quad[1] << 12 | (q == 3 ? quad[2] << 6 : 0);
  out.push_back(static_cast<uint8_t>(x >> 16));
  if (q == 3) out.push_back(static_cast<uint8_t>(x >> 8));
  return out;
}

}  // namespace kiv
