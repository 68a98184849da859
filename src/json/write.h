// Compact JSON text: the writer behind every record and generic value we emit.
//
// Strings escape the quotation mark, the backslash and the controls below 0x20
// (\b \t \n \f \r by their short forms, the rest as \u00xx in lower-case hex) and carry
// everything else as UTF-8. Malformed UTF-8 is written as U+FFFD so that a text we write
// can always be read back (decoder output can split a character).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace orvane::json {

// Appends the shortest text that reads back as `v`: plain notation with at least one
// digit after the point for decimal exponents -5..15, else d[.ddd]e(+|-)x; zero as 0.0
// or -0.0; NaN and the infinities as null.
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);
void append_string(std::string& out, std::string_view s);
void append_i64(std::string& out, std::int64_t v);
void append_u64(std::string& out, std::uint64_t v);

// Writes a generic value compactly, objects in their (byte) key order.
void append_value(std::string& out, const Value& v);
std::string write_value(const Value& v);

// Small cursor over an output string that places commas between members and elements.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // Writes `"key":`; the key is one of our own ASCII names and needs no escaping.
  void key(std::string_view k) {
    separate();
    out_.push_back('"');
    out_.append(k);
    out_.append("\":");
    after_key_ = true;
  }

  void null() { raw("null"); }
  void boolean(bool v) { raw(v ? "true" : "false"); }
  void i64(std::int64_t v) { separate(); append_i64(out_, v); }
  void u64(std::uint64_t v) { separate(); append_u64(out_, v); }
  void f64(double v) { separate(); append_f64(out_, v); }
  void f32(float v) { separate(); append_f32(out_, v); }
  void string(std::string_view v) { separate(); append_string(out_, v); }
  void value(const Value& v) { separate(); append_value(out_, v); }
  void raw(std::string_view text) { separate(); out_.append(text); }

  std::string& out() { return out_; }

 private:
  void separate() {
    if (after_key_) after_key_ = false;
    else if (need_comma_) out_.push_back(',');
    need_comma_ = true;
  }
  void open(char c) {
    separate();
    out_.push_back(c);
    need_comma_ = false;
  }
  void close(char c) {
    out_.push_back(c);
    need_comma_ = true;
  }

  std::string& out_;
  bool need_comma_ = false;
  bool after_key_ = false;
};

}  // namespace orvane::json
