// Whether an address text decodes to a payload this system could have derived: the
// version byte and the CRC-32 over it and the key digest. One mistyped character changes
// the decoded payload and so fails the CRC.
#include <zlib.h>

#include <array>
#include <cstdint>
#include <optional>

#include "core/text.hpp"
#include "ledger/ledger.hpp"

namespace kiv {

namespace {

constexpr uint8_t kPayloadVersion = 0x50;
constexpr size_t kPayloadLen = 37;

int base58Digit(char c) {
  static constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  for (int i = 0; i < 58; ++i)
    if (kAlphabet[i] == c) return i;
  return -1;
}

// Decodes into exactly kPayloadLen bytes; nullopt for a character outside the alphabet or
// a value that does not fit that length.
std::optional<std::array<uint8_t, kPayloadLen>> decodePayload(std::string_view text) {
  std::array<uint8_t, kPayloadLen> out{};  // big-endian number, grown by multiply-and-add
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  for (char c : text) {
    int d = base58Digit(c);
    if (d < 0) return std::nullopt;
    unsigned carry = static_cast<unsigned>(d);
    for (size_t i = kPayloadLen; i-- > 0;) {
      carry += static_cast<unsigned>(out[i]) * 58;
      out[i] = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    if (carry != 0) return std::nullopt;  // longer than the payload
  }
  // The encoding writes one '1' per leading zero byte and no more.
  size_t leading = 0;
  while (leading < kPayloadLen && out[leading] == 0) ++leading;
  if (leading != zeros) return std::nullopt;
  return out;
}

}  // namespace

bool addressChecksumOK(std::string_view address) {
  std::string_view body = trimSpace(address);
  if (body.size() > 3 && startsWithFold(body, "kiv")) body.remove_prefix(3);
  if (body.size() != 51) return false;
  auto p = decodePayload(body);
  if (!p || (*p)[0] != kPayloadVersion) return false;
  uLong crc = crc32(crc32(0L, Z_NULL, 0), p->data(), 33);
  return (*p)[33] == static_cast<uint8_t>(crc >> 24) && (*p)[34] == static_cast<uint8_t>(crc >> 16) &&
         (*p)[35] == static_cast<uint8_t>(crc >> 8) && (*p)[36] == static_cast<uint8_t>(crc);
}

}  // namespace kiv
