// What every fuzz target shares: the finding type, a field-by-field comparison of records
// driven by their Schema, and a private scratch directory for targets that need files.
//
// A target takes the raw input and returns nullopt when the code under test handled it
// soundly (accepting or refusing it), or a description of what went wrong. Crashes,
// sanitizer reports, leaks and hangs are caught by the fuzzer itself.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/record.hpp"

namespace kiv::fuzz {

using Finding = std::optional<std::string>;

// ---- field-by-field comparison: the path of the first difference, or nullopt ----
inline Finding differ(const std::string& a, const std::string& b, const std::string& path) {
  if (a == b) return std::nullopt;
  return path + ": \"" + a + "\" != \"" + b + "\"";
}
inline Finding differ(int64_t a, int64_t b, const std::string& path) {
  if (a == b) return std::nullopt;
  return path + ": " + std::to_string(a) + " != " + std::to_string(b);
}
inline Finding differ(uint64_t a, uint64_t b, const std::string& path) {
  if (a == b) return std::nullopt;
  return path + ": " + std::to_string(a) + " != " + std::to_string(b);
}
inline Finding differ(bool a, bool b, const std::string& path) {
  if (a == b) return std::nullopt;
  return path + ": bool differs";
}
inline Finding differ(double a, double b, const std::string& path) {
  if (a == b || (std::isnan(a) && std::isnan(b))) return std::nullopt;
  return path + ": " + strf("%.17g != %.17g", a, b);
}
template <json::Record T>
Finding differ(const T& a, const T& b, const std::string& path);
template <class T>
Finding differ(const std::vector<T>& a, const std::vector<T>& b, const std::string& path) {
  if (a.size() != b.size()) return path + ": " + strf("%zu items != %zu items", a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i)
    if (auto d = differ(a[i], b[i], path + "[" + std::to_string(i) + "]")) return d;
  return std::nullopt;
}
template <class T>
Finding differ(const std::optional<T>& a, const std::optional<T>& b, const std::string& path) {
  if (a.has_value() != b.has_value()) return path + ": present != absent";
  if (!a) return std::nullopt;
  return differ(*a, *b, path);
}
template <json::Record T>
Finding differ(const T& a, const T& b, const std::string& path) {
  Finding out;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!out) out = differ(a.*(f.ptr), b.*(f.ptr), path + "." + std::string(f.key));
            }(),
            ...);
      },
      json::Schema<T>::fields);
  return out;
}

// ---- the same comparison without building paths: the common case of equal records ----
inline bool same(const std::string& a, const std::string& b) { return a == b; }
inline bool same(int64_t a, int64_t b) { return a == b; }
inline bool same(uint64_t a, uint64_t b) { return a == b; }
inline bool same(bool a, bool b) { return a == b; }
inline bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }
template <json::Record T>
bool same(const T& a, const T& b);
template <class T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same(a[i], b[i])) return false;
  return true;
}
template <class T>
bool same(const std::optional<T>& a, const std::optional<T>& b) {
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}
template <json::Record T>
bool same(const T& a, const T& b) {
  return std::apply([&](const auto&... f) { return (same(a.*(f.ptr), b.*(f.ptr)) && ...); }, json::Schema<T>::fields);
}

// The first difference, or nullopt; paths are only built for a difference.
template <class T>
Finding firstDifference(const T& a, const T& b, const char* name) {
  if (same(a, b)) return std::nullopt;
  return differ(a, b, name);
}

// A double -0 is written "-0" (as the usual JSON writers do) and that text reads back as
// the integer 0, so the sign of a zero is the one thing a round trip may lose.
inline std::string withoutNegativeZeros(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '-' && i > 0 && (s[i - 1] == ':' || s[i - 1] == '[' || s[i - 1] == ',') && i + 2 < s.size() &&
        s[i + 1] == '0' && (s[i + 2] == ',' || s[i + 2] == ']' || s[i + 2] == '}'))
      continue;
    out.push_back(s[i]);
  }
  return out;
}

// decode -> encode -> decode must give the same record, and the second encoding must be
// byte for byte the first: the writer's output is part of the protocol. `name` labels the
// finding. A text that does not decode is fine.
template <json::Record T>
Finding roundTrip(std::string_view text, const char* name) {
  auto first = json::decode<T>(text);
  if (!first) return std::nullopt;
  auto enc = json::encode(first.value());
  if (!enc) return std::string(name) + ": decoded record does not encode: " + enc.error().message();
  auto second = json::decode<T>(enc.value());
  if (!second) return std::string(name) + ": own encoding does not decode: " + second.error().message() + "\n" + enc.value();
  if (auto d = firstDifference(first.value(), second.value(), name)) return "round trip changed " + *d + "\n" + enc.value();
  auto enc2 = json::encode(second.value());
  if (!enc2 || (enc2.value() != enc.value() && withoutNegativeZeros(enc2.value()) != withoutNegativeZeros(enc.value())))
    return std::string(name) + ": second encoding differs\n" + enc.value() + "\n" + (enc2 ? enc2.value() : "(error)");
  // Only the first value is read where a body may run on: a whole text that decodes must
  // decode the same way that way too.
  auto firstOnly = json::decodeFirst<T>(text);
  if (!firstOnly) return std::string(name) + ": decodes whole but not as a first value: " + firstOnly.error().message();
  if (auto d = firstDifference(first.value(), firstOnly.value(), name)) return "decodeFirst differs from decode at " + *d;
  return std::nullopt;
}

// A directory of this process's own under the temporary directory, removed at exit.
class ScratchDir {
 public:
  ScratchDir() {
    std::string base = std::filesystem::temp_directory_path().string() + "/kiv-fuzz-XXXXXX";
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) std::abort();
    path_ = buf.data();
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline const ScratchDir& scratch() {
  static ScratchDir dir;
  return dir;
}

inline bool writeWhole(const std::filesystem::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

}  // namespace kiv::fuzz
