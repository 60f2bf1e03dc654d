// The JSON writer's leaves against the reader: every finite double, every integer and
// every valid UTF-8 text written by the writer reads back as the same value.
#pragma once

#include <cstring>

#include "common.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"

namespace kiv::fuzz {

// Checks that JSON leaves survive the writer and the reader unchanged. jsonValuesTarget takes the
// first eight bytes as a double and as integers, and the remainder as text; validUtf8 decides
// whether that text may go to the string writer.
inline bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length; a stray continuation byte gives 0. For C3 A9,
    // 0xC3 >> 5 is 6, so n is 2, and the code point becomes (3 << 6) | 0x29 = 0xE9.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Refuses overlong forms, such as C0 80 for 0, values above 0x10ffff and surrogates.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n;
  }
  return true;
}

inline Finding jsonValuesTarget(std::string_view in) {
  if (in.size() >= 8) {
    double d;
    std::memcpy(&d, in.data(), 8);
    int64_t i;
    std::memcpy(&i, in.data(), 8);
    uint64_t u = static_cast<uint64_t>(i);
    // JSON has no form for NaN or infinity, so these bit patterns skip the double check.
    if (std::isfinite(d)) {
      std::string out;
      json::appendDouble(out, d);
      double back = 0;
      auto doc = json::parse(out);
      if (!doc) return "written double does not parse: " + out;
      if (!json::readValue(*doc, back, "d").ok()) return "written double does not read as a number: " + out;
      // Compares by value, so a -0 that reads back as 0 passes.
      if (back != d) return strf("double %.17g written as %s reads back as %.17g", d, out.c_str(), back);
    }
    std::string si, su;
    json::appendInt(si, i);
    json::appendUint(su, u);
    int64_t bi = 0;
    uint64_t bu = 0;
    auto di = json::parse(si);
    if (!di || !json::readValue(*di, bi, "i").ok() || bi != i) return "int64 does not read back: " + si;
    auto du = json::parse(su);
    if (!du || !json::readValue(*du, bu, "u").ok() || bu != u) return "uint64 does not read back: " + su;
  }
  // Input shorter than eight bytes skips the numbers and is used whole as text.
  std::string_view text = in.size() >= 8 ? in.substr(8) : in;
  if (!validUtf8(text)) return std::nullopt;
  std::string out;
  json::appendString(out, text);
  auto doc = json::parse(out);
  if (!doc) return "written text does not parse: " + out;
  std::string back;
  if (!json::readValue(*doc, back, "s").ok()) return "written text does not read as a string";
  if (back != text) return "text changed through the writer: " + out;
  for (char c : out)
    if (c == '<' || c == '>' || c == '&') return "'<', '>' or '&' written unescaped: " + out;
  return std::nullopt;
}

}  // namespace kiv::fuzz
