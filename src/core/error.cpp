/*
 * Formats printf-style arguments into a string of exactly the needed length; both variadic
 * functions pass their list to vstrf.
 */
#include "core/error.hpp"

#include <cstdio>

namespace kiv {

std::string vstrf(const char* fmt, va_list ap) {
  char buf[512];
  va_list copy;
  // The first pass uses up the copy, so ap is still unread when a text of 512 bytes or more needs
  // a second pass.
  va_copy(copy, ap);
  int n = std::vsnprintf(buf, sizeof buf, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string strf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vstrf(fmt, ap);
  va_end(ap);
  return s;
}

Error errorf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vstrf(fmt, ap);
  va_end(ap);
  return Error(std::move(s));
}

}  // namespace kiv
