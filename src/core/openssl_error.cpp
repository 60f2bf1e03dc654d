/*
 * Turns the oldest error in the calling thread's OpenSSL queue into text and drops the rest, so
 * that a later call does not report stale errors.
 */
#include "core/openssl_error.hpp"

#include <openssl/err.h>

namespace kiv {

std::string opensslErrorOr(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string opensslErrorWith(std::string_view what) {
  std::string text = opensslErrorOr("");
  if (text.empty()) return std::string(what);
  return std::string(what) + ": " + text;
}

}  // namespace kiv
