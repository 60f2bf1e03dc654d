// The answers the bridge API's routes share: JSON objects, refusals and errors.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json_object.hpp"
#include "core/record.hpp"
#include "net/http_server.hpp"

namespace kiv::bridge {

inline constexpr const char* kJSON = "application/json";

// The object and a line feed; contentType null: the server's default.
http::Response jsonAnswer(int status, const json::SortedObject& obj, const char* contentType);
// {"ok": false, "error": message} with status 400 (no Content-Type of its own: the server's
// default applies, as for every 400 of the API).
http::Response refusal(const std::string& message);
// {"ok": false, "error": message} as JSON with status 404.
http::Response notFound(const std::string& message);
http::Response internalError();

// A JSON array of records in their own field order; [] when empty.
template <class T>
std::optional<std::string> encodeArray(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    auto e = json::encode(items[i]);
    if (!e) return std::nullopt;
    if (i) out.push_back(',');
    out += e.value();
  }
  out.push_back(']');
  return out;
}

}  // namespace kiv::bridge
