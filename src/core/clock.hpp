// Wall-clock formats used in files, records and console lines.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

using WallTime = std::chrono::system_clock::time_point;

// "2026-12-31T07:35:14Z": RFC 3339 in UTC to the second.
std::string rfc3339Seconds(WallTime t);
// RFC 3339 in UTC with nanoseconds, trailing zeros of the fraction dropped ("...:14.5Z").
std::string rfc3339Nano(WallTime t);
// Parses RFC 3339 with a zone ("Z" or "+hh:mm"), optional fraction.
std::optional<WallTime> parseRfc3339(std::string_view s);
// Local time as HH:MM:SS.
std::string localClock(WallTime t);

}  // namespace kiv
