// Small text helpers shared by every module: trimming, case, hex and base64.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kiv {

// Removes Unicode white space (as the usual runtime definition: ASCII spaces, NEL, NBSP
// and the Z-category spaces) from both ends.
std::string_view trimSpace(std::string_view s);
std::string toLowerAscii(std::string_view s);
bool startsWithFold(std::string_view s, std::string_view prefix);  // ASCII case-insensitive

std::string hexEncode(const uint8_t* p, size_t n);
inline std::string hexEncode(const std::vector<uint8_t>& v) { return hexEncode(v.data(), v.size()); }
// Decodes hexadecimal digits of either case; nullopt on an odd length or a bad digit.
std::optional<std::vector<uint8_t>> hexDecode(std::string_view s);

// Standard base64 with "=" padding; carriage returns and line feeds are skipped.
Result<std::vector<uint8_t>> base64Decode(std::string_view s);
std::string base64Encode(const uint8_t* p, size_t n);
inline std::string base64Encode(const std::vector<uint8_t>& v) { return base64Encode(v.data(), v.size()); }


}  // namespace kiv
