// OpenSSL's error queue as text. Each call takes the oldest error and clears the queue.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

// The error's text, or `fallback` when the queue holds none.
std::string opensslErrorOr(std::string_view fallback);
// "what: <error text>", or just `what` when the queue holds none.
std::string opensslErrorWith(std::string_view what);

}  // namespace kiv
