// Writing JSON text: compact (no blanks, no line breaks), strings escaped
// as RFC 8259 requires, numbers in their shortest round-trip form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qiro/json/value.h"

namespace qiro::json {

// Appends the shortest decimal that reads back as the same 64-bit float,
// always with a fraction or an exponent ("7.0", "0.1", "1e20",
// "1.8446744073709552e19", "1e-7"). A value that is not finite appends
// "null".
void append_f64(std::string& out, double v);
// The same for a 32-bit float: the shortest text of the 32-bit value, so
// 0.8f is written "0.8".
void append_f32(std::string& out, float v);
void append_u64(std::string& out, uint64_t v);
void append_i64(std::string& out, int64_t v);
// Appends `s` as a JSON string: quotation mark and backslash escaped, the
// control characters below U+0020 as \b \f \n \r \t or \u00XX; every other
// byte as it is.
void append_string(std::string& out, std::string_view s);
// `"k":`, the key escaped as by append_string.
void append_key(std::string& out, std::string_view k);
void append_number(std::string& out, const Number& n);
// Appends the value; object members come out in ascending key order.
void append_value(std::string& out, const Value& v);

// The shortest float text of `append_f64` as a string (finite values).
std::string format_f64(double v);
std::string to_text(const Value& v);

// A streaming writer over a text buffer that places the commas itself.
// The caller keeps the nesting balanced and writes a key before each
// member's value. `out` must outlive the writer.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object() { sep(); out_.push_back('{'); comma_ = false; }
  void end_object() { out_.push_back('}'); comma_ = true; }
  void begin_array() { sep(); out_.push_back('['); comma_ = false; }
  void end_array() { out_.push_back(']'); comma_ = true; }
  // Writes `"key":`; the member's value must follow.
  void key(std::string_view k) {
    sep();
    append_key(out_, k);
    comma_ = false;
  }

  void null() { sep(); out_.append("null"); comma_ = true; }
  void boolean(bool b) { sep(); out_.append(b ? "true" : "false"); comma_ = true; }
  void u64(uint64_t v) { sep(); append_u64(out_, v); comma_ = true; }
  void i64(int64_t v) { sep(); append_i64(out_, v); comma_ = true; }
  void f64(double v) { sep(); append_f64(out_, v); comma_ = true; }
  void f32(float v) { sep(); append_f32(out_, v); comma_ = true; }
  void string(std::string_view s) { sep(); append_string(out_, s); comma_ = true; }
  void value(const Value& v) { sep(); append_value(out_, v); comma_ = true; }
  // Appends text that is already valid JSON for one value.
  void raw(std::string_view json) { sep(); out_.append(json); comma_ = true; }

  std::string& buffer() { return out_; }

 private:
  void sep() {
    if (comma_) out_.push_back(',');
  }
  std::string& out_;
  bool comma_ = false;
};

}  // namespace qiro::json
