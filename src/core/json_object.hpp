// A JSON object built from key/value pairs and written with its keys in ascending byte
// order: the form of events and of the bridge API's answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kiv::json {

struct RawJson {
  std::string text;  // an already encoded JSON value
};

class SortedObject {
 public:
  using Value = std::variant<std::string, int64_t, double, bool, RawJson>;

  SortedObject& set(std::string key, std::string v) { return put(std::move(key), Value(std::move(v))); }
  SortedObject& set(std::string key, const char* v) { return put(std::move(key), Value(std::string(v))); }
  SortedObject& set(std::string key, int64_t v) { return put(std::move(key), Value(v)); }
  SortedObject& set(std::string key, int v) { return put(std::move(key), Value(static_cast<int64_t>(v))); }
  SortedObject& set(std::string key, double v) { return put(std::move(key), Value(v)); }
  SortedObject& set(std::string key, bool v) { return put(std::move(key), Value(v)); }
  SortedObject& setRaw(std::string key, std::string encoded) {
    return put(std::move(key), Value(RawJson{std::move(encoded)}));
  }

  // Compact JSON, keys in ascending byte order; false when a number is not finite.
  bool encode(std::string& out) const;
  std::string encode() const;
  const std::vector<std::pair<std::string, Value>>& items() const { return items_; }

 private:
  SortedObject& put(std::string key, Value v);
  std::vector<std::pair<std::string, Value>> items_;
};

}  // namespace kiv::json
