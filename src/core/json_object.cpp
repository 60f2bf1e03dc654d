/*
 * Collects pairs in insertion order and sorts them only when encoding, so building an object and
 * listing its items are unaffected by the output order. Setting a key again replaces its value,
 * which keeps keys unique.
 */
#include "core/json_object.hpp"

#include <algorithm>
#include <cmath>

#include "core/json_write.hpp"

namespace kiv::json {

SortedObject& SortedObject::put(std::string key, Value v) {
  // A linear search; a replaced value keeps the position of the first one.
  for (auto& kv : items_)
    if (kv.first == key) {
      kv.second = std::move(v);
      return *this;
    }
  items_.emplace_back(std::move(key), std::move(v));
  return *this;
}

bool SortedObject::encode(std::string& out) const {
  // Sorts pointers, so items_ stays as it is and no value is copied.
  std::vector<const std::pair<std::string, Value>*> sorted;
  sorted.reserve(items_.size());
  for (auto& kv : items_) sorted.push_back(&kv);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  bool ok = true;
  out.push_back('{');
  bool first = true;
  for (auto* kv : sorted) {
    if (!first) out.push_back(',');
    first = false;
    appendString(out, kv->first);
    out.push_back(':');
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) appendString(out, v);
          else if constexpr (std::is_same_v<V, int64_t>) appendInt(out, v);
          else if constexpr (std::is_same_v<V, double>) {
            if (std::isfinite(v)) appendDouble(out, v);
            else {
              // Null keeps the output valid JSON: a NaN under "a" gives {"a":null} and the result
              // false.
              ok = false;
              out += "null";
            }
          } else if constexpr (std::is_same_v<V, bool>) out += v ? "true" : "false";
          else out += v.text;
        },
        kv->second);
  }
  out.push_back('}');
  return ok;
}

std::string SortedObject::encode() const {
  std::string s;
  // The flag is dropped here; callers that must notice a non-finite number need the other
  // overload.
  encode(s);
  return s;
}

}  // namespace kiv::json
