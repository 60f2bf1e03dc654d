// The JSON reader: simdjson underneath, with the decoding rules every record of the
// system follows. Keys match fields without regard to ASCII letter case (an exact match
// wins), unknown keys are ignored, a missing key or null leaves the field at zero, and a
// value of the wrong JSON kind (a text for a number, a fraction or negative number for an
// integer that cannot hold it) fails the whole record.
#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kiv::json {

using Element = simdjson::dom::element;

// Parses text that must hold exactly one JSON value (white space around it allowed).
// The element stays valid until the next parse on the same thread.
Result<Element> parse(std::string_view text);

// Length of the first JSON value in text (after leading white space), or 0 when the text
// does not hold a complete first value. Used where only the first value is read.
size_t firstValueLength(std::string_view text);

bool keyEquals(std::string_view a, std::string_view b);   // exact
bool keyEqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive

// Leaf readers. null leaves the target unchanged. `what` names the field in messages.
Status readValue(Element e, std::string& out, std::string_view what);
Status readValue(Element e, int64_t& out, std::string_view what);
Status readValue(Element e, uint64_t& out, std::string_view what);
Status readValue(Element e, double& out, std::string_view what);
Status readValue(Element e, bool& out, std::string_view what);

Error typeError(Element e, std::string_view what, std::string_view want);

}  // namespace kiv::json
