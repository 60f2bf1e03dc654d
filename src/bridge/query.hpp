// Query parameters of the bridge API's requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// The first value of key in a raw query ("a=1&b=2"), decoded ('+' is a space, %XX a byte);
// pairs with a bad escape or a ';' are skipped. Empty when the key is absent.
std::string queryGet(std::string_view query, std::string_view key);

// A decimal integer: an optional sign and one or more digits, nothing else, within the
// 64-bit range. nullopt otherwise.
std::optional<int64_t> parseDecimalInt(std::string_view s);

}  // namespace kiv
