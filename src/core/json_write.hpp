// The JSON writer. Its output is part of the protocol, so every byte is decided here:
// compact or indented form, the escapes of texts ("<", ">", "&" as \u003c, \u003e, \u0026)
// and the written form of numbers (shortest round-trip, no fraction when integral,
// exponent form below 1e-6 and from 1e21 up).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::json {

void appendString(std::string& out, std::string_view s);  // with the quotes
void appendDouble(std::string& out, double v);            // caller ensures finite
void appendInt(std::string& out, int64_t v);
void appendUint(std::string& out, uint64_t v);

class Writer {
 public:
  // indent > 0 writes one member per line, indented by that many spaces per level.
  explicit Writer(int indent = 0) : indent_(indent) {}
  void reserve(size_t n) { out_.reserve(n); }
  // Empty again, keeping the memory: a writer used over and over allocates once.
  void clear() {
    out_.clear();
    stack_.clear();
    afterKey_ = false;
    failed_ = false;
  }

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void string(std::string_view s);
  void int64(int64_t v);
  void uint64(uint64_t v);
  void number(double v);  // a non-finite value marks the writer failed
  void boolean(bool v);
  void null();
  void raw(std::string_view encoded);  // an already encoded value

  bool failed() const { return failed_; }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();
  std::string out_;
  struct Level {
    bool array;
    bool empty;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
  bool failed_ = false;
  int indent_;
};

}  // namespace kiv::json
