/*
 * Turns values into JSON text appended to one growing string. Each Writer call that adds a key or
 * value first runs beforeValue, which places the comma and line break its position needs, then
 * appends the text. The stack of open containers gives the indentation depth and tells whether a
 * comma is due, so begin and end calls must pair up, and inside an object each value must follow
 * its key.
 */
#include "core/json_write.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kiv::json {

namespace {
const char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
  // within s.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Rejects overlong forms, surrogates and values above 0x10FFFF. For example, C0 AF decodes to
  // 0x2F, which fits in one byte, so the result is 0.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}
}  // namespace

namespace {
// Bytes that are copied as they are: printable ASCII except '"', '\\', '<', '>' and '&'.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    // DEL (0x7F) counts as plain too. Bytes from 0x80 up stay false, so that they reach the UTF-8
    // check.
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
};
constexpr PlainTable kPlain;

// True when all eight bytes of x are plain (long base64 texts go through here).
inline bool allPlain8(uint64_t x) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  // Marks the high bit of a zero byte; the XORs below turn a searched character into zero. A
  // borrow may also mark the byte above a real hit, which is harmless because only bad == 0 is
  // tested.
  auto hasZero = [](uint64_t v) { return (v - ones) & ~v & highs; };
  uint64_t bad = (x - 0x20 * ones) & ~x & highs;  // a byte below 0x20
  bad |= x & highs;                                // a byte from 0x80 up
  bad |= hasZero(x ^ ('"' * ones)) | hasZero(x ^ ('\\' * ones)) | hasZero(x ^ ('<' * ones)) |
         hasZero(x ^ ('>' * ones)) | hasZero(x ^ ('&' * ones));
  return bad == 0;
}
}  // namespace

void appendString(std::string& out, std::string_view s) {
  // Grow geometrically: reserving the exact size here would copy the whole text again
  // for every string appended to it.
  if (out.capacity() - out.size() < s.size() + 2) out.reserve(std::max(out.capacity() * 2, out.size() + s.size() + 2));
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (kPlain.plain[c]) {
      size_t j = i + 1;
      // The first block with a byte that is not plain ends this loop, and the bytewise loop after
      // it finds where the run stops. memcpy allows an unaligned position.
      for (uint64_t x; j + 8 <= s.size() && (std::memcpy(&x, s.data() + j, 8), allPlain8(x));) j += 8;
      while (j < s.size() && kPlain.plain[static_cast<unsigned char>(s[j])]) ++j;
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x80) {  // other control characters and < > &
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
      continue;
    }
    size_t n = utf8Len(s, i);
    // One replacement per bad byte, then decoding resumes at the next byte: E2 82 at the end of
    // the text gives two.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are escaped so that the text is also valid JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out.push_back('"');
}

void appendDouble(std::string& out, double v) {
  char buf[64];
  double a = std::fabs(v);
  // The test for zero keeps 0 in fixed form. Below 1e21 that form has at most 21 integer digits,
  // so buf is large enough.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // to_chars writes at least two exponent digits ("1e-07"); the written form has no
    // leading zeros in the exponent ("1e-7", "1e+21").
    std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
    // For "1.5e-07" e is 3: "1.5e-" is copied, then "07" is shortened to "7".
    size_t e = t.find('e');
    out.append(t.substr(0, e + 2));  // mantissa, 'e' and the sign
    std::string_view digits = t.substr(e + 2);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    out.append(digits);
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void appendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::newline() {
  out_.push_back('\n');
  out_.append(stack_.size() * static_cast<size_t>(indent_), ' ');
}

void Writer::beforeValue() {
  // A value after its key stays on the key's line and takes no comma; the flag serves one value
  // only.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (!l.empty) out_.push_back(',');
  l.empty = false;
  if (indent_) newline();
}

void Writer::beginObject() {
  // Must come before the push, since the comma and indentation belong to the enclosing level.
  beforeValue();
  out_.push_back('{');
  stack_.push_back({false, true});
}

void Writer::endObject() {
  // Needs an open level. It is popped before the line break, so that the brace lines up with the
  // line that opened the object; an empty object stays "{}".
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ && !empty) newline();
  out_.push_back('}');
}

void Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({true, true});
}

void Writer::endArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ && !empty) newline();
  out_.push_back(']');
}

void Writer::key(std::string_view k) {
  // The key takes the comma for the whole member, and afterKey_ then stops the value from adding
  // another.
  beforeValue();
  appendString(out_, k);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendString(out_, s);
}
void Writer::int64(int64_t v) {
  beforeValue();
  appendInt(out_, v);
}
void Writer::uint64(uint64_t v) {
  beforeValue();
  appendUint(out_, v);
}
void Writer::number(double v) {
  beforeValue();
  // JSON has no form for NaN or infinity. null keeps the text well formed, while failed_ stays set
  // until clear() so that encode can return an error.
  if (!std::isfinite(v)) {
    failed_ = true;
    out_ += "null";
    return;
  }
  appendDouble(out_, v);
}
void Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}
void Writer::null() {
  beforeValue();
  out_ += "null";
}
void Writer::raw(std::string_view encoded) {
  // The bytes go in unchanged and without added indentation, so the caller must pass one complete
  // JSON value.
  beforeValue();
  out_.append(encoded);
}

}  // namespace kiv::json
