/*
 * Turns JSON text into simdjson elements and reads those into C++ values with strict type checks.
 * parse makes a second attempt on text with integers too large for 64 bits, after markBigIntegers
 * has rewritten them as floats, and the readValue overloads then decide which number kinds each
 * target accepts. firstValueLength works on raw text without the parser and finds where a first
 * value ends. Elements refer to memory of the thread's parser, so they must be read before the
 * same thread parses again.
 */
#include "core/json_read.hpp"

namespace kiv::json {

namespace {
// One parser per thread needs no lock and reuses its buffers; each parse overwrites the document
// of the one before.
thread_local simdjson::dom::parser tlsParser;

const char* kindName(Element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: return "array";
    case simdjson::dom::element_type::OBJECT: return "object";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE: return "number";
    case simdjson::dom::element_type::STRING: return "string";
    case simdjson::dom::element_type::BOOL: return "bool";
    case simdjson::dom::element_type::NULL_VALUE: return "null";
  }
  return "value";
}
}  // namespace

// A string where a number belongs gives, for example, "json: cannot unmarshal string into field
// height of type int64".
Error typeError(Element e, std::string_view what, std::string_view want) {
  return Error("json: cannot unmarshal " + std::string(kindName(e)) + " into field " + std::string(what) +
               " of type " + std::string(want));
}

// simdjson refuses integer literals beyond 64 bits, yet they are ordinary JSON numbers:
// the writer itself prints a whole double below 1e21 in plain digits (cumulative work,
// amounts). The text is read again with each such literal marked as a float ("e0"), so it
// reads as a double and fails only where an integer is wanted. nullopt when there is none.
std::optional<std::string> markBigIntegers(std::string_view t) {
  // The largest unsigned 64-bit value, and the smallest signed one without its minus sign.
  static constexpr std::string_view kMaxU = "18446744073709551615", kMinI = "9223372036854775808";
  std::string out;
  bool changed = false, inString = false;
  size_t copied = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (inString) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    // start is the sign or first digit, d the first digit and end one past the last. i moves to
    // the last digit, so the loop goes on right behind the number.
    size_t start = i, d = i + (c == '-' ? 1 : 0), end = d;
    while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
    i = end > start ? end - 1 : start;
    if (end < t.size() && (t[end] == '.' || t[end] == 'e' || t[end] == 'E')) {
      while (i + 1 < t.size() && t[i + 1] != ',' && t[i + 1] != ']' && t[i + 1] != '}' && t[i + 1] != ' ' &&
             t[i + 1] != '\t' && t[i + 1] != '\r' && t[i + 1] != '\n' && t[i + 1] != '"')
        ++i;  // a float already: skip its fraction and exponent
      continue;
    }
    std::string_view digits = t.substr(d, end - d);
    std::string_view limit = c == '-' ? kMinI : kMaxU;
    // Digit strings of equal length compare as text just as they do as numbers.
    // 18446744073709551615 stays as it is, while 18446744073709551616 becomes
    // 18446744073709551616e0. A lone minus has no digits and leaves at the first test, before
    // digits[0] is read; a leading zero is left for the parser to judge.
    if (digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit) || digits[0] == '0')
      continue;
    // Copies everything since the last marked literal, including this one, so that only the suffix
    // is new.
    out.append(t.substr(copied, end - copied));
    out += "e0";
    copied = end;
    changed = true;
  }
  if (!changed) return std::nullopt;
  out.append(t.substr(copied));
  return out;
}

Result<Element> parse(std::string_view text) {
  Element doc;
  // With true, simdjson may copy the text to a buffer with the padding it needs, so callers need
  // not provide any.
  auto err = tlsParser.parse(text.data(), text.size(), true).get(doc);
  if (err == simdjson::NUMBER_ERROR) {
    if (auto marked = markBigIntegers(text)) {
      // get returns an error code, zero for success. If the marked text fails too, the error of
      // the first attempt is reported.
      if (!tlsParser.parse(marked->data(), marked->size(), true).get(doc)) return doc;
    }
  }
  if (err) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
      return Error("unexpected end of JSON input");
    return Error(std::string("json: ") + simdjson::error_message(err));
  }
  return doc;
}

// The length counts leading white space, and 0 means that no complete value is there yet. For
// {"a":1}{"b":2} it is 7. Only the extent is found: one depth counter serves both bracket kinds,
// so checking the syntax is left to parse.
size_t firstValueLength(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  if (i == t.size()) return 0;
  int depth = 0;
  bool inString = false;
  char c = t[i];
  if (c != '{' && c != '[' && c != '"') {
    // A scalar: runs to the next delimiter; it is only complete when followed by one.
    size_t j = i;
    while (j < t.size() && t[j] != ' ' && t[j] != '\t' && t[j] != '\r' && t[j] != '\n' && t[j] != ',' &&
           t[j] != ']' && t[j] != '}' && t[j] != '{' && t[j] != '[' && t[j] != '"')
      ++j;
    // "12" at the end of the text gives 0, as more digits may follow; "12 " gives 2.
    return j < t.size() ? j : 0;
  }
  for (size_t j = i; j < t.size(); ++j) {
    char d = t[j];
    if (inString) {
      // Brackets inside strings must not change depth, and an escaped quote must not end the
      // string.
      if (d == '\\') ++j;
      else if (d == '"') {
        inString = false;
        if (depth == 0) return j + 1;
      }
      continue;
    }
    if (d == '"') inString = true;
    else if (d == '{' || d == '[') ++depth;
    else if (d == '}' || d == ']') {
      if (--depth == 0) return j + 1;
      if (depth < 0) return 0;
    }
  }
  return 0;
}

bool keyEquals(std::string_view a, std::string_view b) { return a == b; }

// Folds ASCII letters only; other bytes must match exactly.
bool keyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

Status readValue(Element e, std::string& out, std::string_view what) {
  // As in the other overloads, null succeeds and leaves out as it was, so a default set by the
  // caller stays.
  if (e.is_null()) return {};
  std::string_view s;
  if (e.get_string().get(s)) return typeError(e, what, "string");
  out.assign(s.data(), s.size());
  return {};
}

Status readValue(Element e, int64_t& out, std::string_view what) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::NULL_VALUE: return {};
    case T::INT64: out = int64_t(e); return {};
    // simdjson reports UINT64 only for values above the int64 range, so 9223372036854775808 is
    // refused here, as is a float such as 1.0.
    default: return typeError(e, what, "int64");
  }
}

Status readValue(Element e, uint64_t& out, std::string_view what) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::NULL_VALUE: return {};
    case T::UINT64: out = uint64_t(e); return {};
    // Values that fit int64 arrive under this type even when positive, so both integer types are
    // needed to cover the range.
    case T::INT64: {
      int64_t v = int64_t(e);
      if (v < 0) return typeError(e, what, "uint64");
      out = static_cast<uint64_t>(v);
      return {};
    }
    default: return typeError(e, what, "uint64");
  }
}

Status readValue(Element e, double& out, std::string_view what) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::NULL_VALUE: return {};
    case T::INT64: out = static_cast<double>(int64_t(e)); return {};
    case T::UINT64: out = static_cast<double>(uint64_t(e)); return {};
    // Integers marked by markBigIntegers arrive here as doubles; this is the one overload that
    // accepts them.
    case T::DOUBLE: out = double(e); return {};
    default: return typeError(e, what, "float64");
  }
}

Status readValue(Element e, bool& out, std::string_view what) {
  if (e.is_null()) return {};
  // Read into a local first, so that a type error leaves out unchanged.
  bool b;
  if (e.get_bool().get(b)) return typeError(e, what, "bool");
  out = b;
  return {};
}

}  // namespace kiv::json
