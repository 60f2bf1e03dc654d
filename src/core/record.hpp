// Records and their JSON form, written down once per record: a Schema<R> names each
// field's JSON key and omit rule, in field order, and both the writer and the reader are
// driven by it.
//
//   template <> struct kiv::json::Schema<Foo> {
//     static constexpr auto fields = std::make_tuple(
//         field("height", &Foo::Height), field("worker", &Foo::Worker, Omit::Empty));
//   };
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"

namespace kiv::json {

enum class Omit { Never, Empty };

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*ptr;
  Omit omit;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*ptr, Omit omit = Omit::Never) {
  return {key, ptr, omit};
}

template <class T>
struct Schema;

template <class T>
concept Record = requires { Schema<T>::fields; };

// ---- emptiness, for Omit::Empty ----
inline bool isEmpty(const std::string& v) { return v.empty(); }
inline bool isEmpty(int64_t v) { return v == 0; }
inline bool isEmpty(uint64_t v) { return v == 0; }
inline bool isEmpty(double v) { return v == 0; }
inline bool isEmpty(bool v) { return !v; }
template <class T>
bool isEmpty(const std::vector<T>& v) { return v.empty(); }
template <class T>
bool isEmpty(const std::optional<T>& v) { return !v.has_value(); }

// ---- writing ----
inline void writeValue(Writer& w, const std::string& v) { w.string(v); }
inline void writeValue(Writer& w, int64_t v) { w.int64(v); }
inline void writeValue(Writer& w, uint64_t v) { w.uint64(v); }
inline void writeValue(Writer& w, double v) { w.number(v); }
inline void writeValue(Writer& w, bool v) { w.boolean(v); }
template <Record T>
void writeValue(Writer& w, const T& r);
template <class T>
void writeValue(Writer& w, const std::vector<T>& v) {
  if (v.empty()) {  // an absent list is written as null
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& x : v) writeValue(w, x);
  w.endArray();
}
template <class T>
void writeValue(Writer& w, const std::optional<T>& v) {
  if (!v) w.null();
  else writeValue(w, *v);
}

template <Record T>
void writeValue(Writer& w, const T& r) {
  w.beginObject();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = r.*(f.ptr);
              if (f.omit == Omit::Empty && isEmpty(m)) return;
              w.key(f.key);
              writeValue(w, m);
            }(),
            ...);
      },
      Schema<T>::fields);
  w.endObject();
}

// ---- a size estimate, so that a large record's text is allocated once ----
inline size_t sizeHint(const std::string& v) { return v.size() + 8; }
inline size_t sizeHint(int64_t) { return 24; }
inline size_t sizeHint(uint64_t) { return 24; }
inline size_t sizeHint(double) { return 26; }
inline size_t sizeHint(bool) { return 6; }
template <Record T>
size_t sizeHint(const T& r);
template <class T>
size_t sizeHint(const std::vector<T>& v) {
  size_t n = 2;
  for (const auto& x : v) n += sizeHint(x) + 1;
  return n;
}
template <class T>
size_t sizeHint(const std::optional<T>& v) {
  return v ? sizeHint(*v) : 4;
}
template <Record T>
size_t sizeHint(const T& r) {
  size_t n = 2;
  std::apply([&](const auto&... f) { ((n += f.key.size() + 4 + sizeHint(r.*(f.ptr))), ...); }, Schema<T>::fields);
  return n;
}

// Compact JSON of a record; an error when a number is not finite.
template <Record T>
Result<std::string> encode(const T& r, int indent = 0) {
  Writer w(indent);
  // Small records need no estimate; large ones would otherwise be copied at every growth.
  if (size_t n = sizeHint(r); n > 4096) w.reserve(n + n / 8);
  writeValue(w, r);
  if (w.failed()) return Error("json: unsupported value: NaN or Inf");
  return w.take();
}

// Whether text is exactly r's compact JSON; the thread's writer keeps its memory from
// one call to the next.
template <Record T>
bool encodesTo(const T& r, std::string_view text) {
  thread_local Writer w;
  w.clear();
  writeValue(w, r);
  bool same = !w.failed() && w.str() == text;
  if (w.str().capacity() > 64 * 1024) w = Writer();  // a long line's memory is not kept
  return same;
}

// ---- reading ----
template <Record T>
Status readValue(Element e, T& out, std::string_view what);

template <class T>
Status readValue(Element e, std::vector<T>& out, std::string_view what) {
  if (e.is_null()) {
    out.clear();
    return {};
  }
  simdjson::dom::array arr;
  if (e.get_array().get(arr)) return typeError(e, what, "array");
  std::vector<T> v;
  v.reserve(arr.size());
  for (Element x : arr) {
    T item{};
    if (auto st = readValue(x, item, what); !st.ok()) return st;
    v.push_back(std::move(item));
  }
  out = std::move(v);
  return {};
}

template <class T>
Status readValue(Element e, std::optional<T>& out, std::string_view what) {
  if (e.is_null()) return {};
  T v{};
  if (auto st = readValue(e, v, what); !st.ok()) return st;
  out = std::move(v);
  return {};
}

template <Record T>
Status readValue(Element e, T& out, std::string_view what) {
  if (e.is_null()) return {};
  simdjson::dom::object obj;
  if (e.get_object().get(obj)) return typeError(e, what, "object");
  for (auto kv : obj) {
    std::string_view k = kv.key;
    Status st;
    bool matched = false;
    auto tryMatch = [&](auto eq) {
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (matched || !eq(f.key, k)) return;
                  matched = true;
                  st = readValue(kv.value, out.*(f.ptr), f.key);
                }(),
                ...);
          },
          Schema<T>::fields);
    };
    tryMatch(keyEquals);
    if (!matched) tryMatch(keyEqualFold);
    if (!st.ok()) return st;
  }
  return {};
}

// Decodes text that holds exactly one JSON value into a fresh record.
template <Record T>
Result<T> decode(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return doc.error();
  T r{};
  if (auto st = readValue(*doc, r, ""); !st.ok()) return st.error();
  return r;
}

// Decodes the first JSON value of text; anything after it is not read.
template <Record T>
Result<T> decodeFirst(std::string_view text) {
  size_t n = firstValueLength(text);
  if (n == 0) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error("EOF");
    return decode<T>(text);  // incomplete or malformed: the parser's own message
  }
  return decode<T>(text.substr(0, n));
}

}  // namespace kiv::json
