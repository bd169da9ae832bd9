/*
 * Turns JSON trees and single scalars into compact text; the append functions add to the end of
 * the caller's string. append_value walks a tree and hands its numbers and strings to the scalar
 * writers, so those fix the format for the whole tree. Floats take their shortest round-trip
 * digits from std::to_chars, which are then laid out anew with a decimal point or an exponent.
 * Strings are scanned eight bytes at a time and copied in runs between escapes.
 */
#include "qiro/json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace qiro::json {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Whether one of the eight bytes of `w` is below 0x20, a quotation mark or
// a backslash (exact for "any"; bytes of 0x80 and above never count).
bool needs_escape(uint64_t w) {
  // The subtraction sets a byte's top bit when the byte is below 0x20, and `& ~w` drops bytes
  // whose own top bit was set: 0x1f - 0x20 gives 0xff and counts, 0x80 is masked out. A borrow can
  // mark the next byte wrongly, but it starts only at a byte that already counts, so the answer
  // for the whole word holds.
  const uint64_t below_space = (w - kOnes * 0x20) & ~w;
  // XOR turns a matching byte into zero, the one value below 0x80 from which subtracting one sets
  // the top bit.
  const uint64_t q = w ^ (kOnes * '"');
  const uint64_t quote = (q - kOnes) & ~q;
  const uint64_t b = w ^ (kOnes * '\\');
  const uint64_t backslash = (b - kOnes) & ~b;
  return ((below_space | quote | backslash) & kHighs) != 0;
}

// Lays out a shortest digit string: `digits` (no leading zeros except "0")
// times ten to the power (point - digits.size()), i.e. the decimal point
// stands `point` places after the first digit.
void layout(std::string& out, bool negative, std::string_view digits, int point) {
  if (negative) out.push_back('-');
  const int length = static_cast<int>(digits.size());
  // Whole numbers keep a `.0` so that they read back as floats: 1e15 has digits `1` and point 16
  // and gets fifteen zeros, while 1e16 has point 17 and takes the exponent form.
  if (point >= length && point <= 16) {
    out.append(digits);
    out.append(static_cast<size_t>(point - length), '0');
    out.append(".0");
  } else if (point > 0 && point <= 16) {
    out.append(digits.substr(0, static_cast<size_t>(point)));
    out.push_back('.');
    out.append(digits.substr(static_cast<size_t>(point)));
  } else if (point > -5 && point <= 0) {
    // 1e-5 arrives with point -4 and becomes `0.`, `0000`, `1`; 1e-6 has point -5 and falls to the
    // exponent form.
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, point - 1);
    out.append(buf, r.ptr);
  }
}

// Turns std::to_chars' shortest scientific text ("d.ddde+XX") into digits
// and a decimal point position, then lays it out.
template <typename F>
void append_shortest(std::string& out, F v) {
  // JSON has no text for NaN or the infinities.
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  bool negative = false;
  if (!s.empty() && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  char digits[32];
  size_t n = 0;
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') digits[n++] = s[i];
  }
  int exponent = 0;
  std::string_view exp_text = s.substr(e + 1);
  // std::from_chars takes a minus sign but refuses the plus that to_chars writes; with it, `1e+20`
  // would leave the exponent at 0.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // The scientific text has its point after one digit, hence the + 1: `1.25e-09` gives digits
  // `125` with point -8.
  layout(out, negative, std::string_view(digits, n), exponent + 1);
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void append_f64(std::string& out, double v) { append_shortest(out, v); }
// Stays in float: widened to double first, 0.1f would print as 0.10000000149011612.
void append_f32(std::string& out, float v) { append_shortest(out, v); }

std::string format_f64(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}

void append_u64(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_string(std::string& out, std::string_view s) {
  // Plain runs are copied whole.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const size_t n = s.size();
  // Start of the bytes not yet copied; what lies before it is already in `out`.
  size_t run = 0;
  size_t i = 0;
  while (i < n) {
    // Blocks without a candidate are passed over whole; after an escape the
    // scan goes on by blocks again.
    for (uint64_t w; i + 8 <= n; i += 8) {
      std::memcpy(&w, p + i, 8);
      if (needs_escape(w)) break;
    }
    if (i >= n) break;
    const size_t block_end = std::min(n, i + 8);
    // A flagged block, or a tail shorter than eight bytes, goes byte by byte, so that each escape
    // can first flush the plain run before it.
    for (; i < block_end; ++i) {
      unsigned char c = static_cast<unsigned char>(p[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(p + run, i - run);
      run = i + 1;
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(esc, 6);
        }
      }
    }
  }
  out.append(p + run, n - run);
  out.push_back('"');
}

void append_key(std::string& out, std::string_view k) {
  // Keys are short names that need no escape: written with one append.
  char buf[64];
  // The two quotes and the colon take three bytes, so keys of up to 61 bytes fit. Others go
  // through append_string and get the same form.
  if (k.size() + 3 <= sizeof buf &&
      std::all_of(k.begin(), k.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c != '"' && c != '\\';
      })) {
    buf[0] = '"';
    std::memcpy(buf + 1, k.data(), k.size());
    buf[k.size() + 1] = '"';
    buf[k.size() + 2] = ':';
    out.append(buf, k.size() + 3);
    return;
  }
  append_string(out, k);
  out.push_back(':');
}

void append_number(std::string& out, const Number& n) {
  switch (n.kind) {
    case NumberKind::kUnsigned: append_u64(out, n.u); break;
    case NumberKind::kNegative: append_i64(out, n.i); break;
    case NumberKind::kFloat: append_f64(out, n.f); break;
  }
}

void append_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: out.append("null"); break;
    case Kind::kBool: out.append(*v.as_bool() ? "true" : "false"); break;
    case Kind::kNumber: append_number(out, *v.as_number()); break;
    case Kind::kString: append_string(out, *v.as_string()); break;
    case Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : *v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, e);
      }
      out.push_back(']');
      break;
    }
    case Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : *v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, k);
        out.push_back(':');
        append_value(out, e);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string to_text(const Value& v) {
  std::string s;
  append_value(s, v);
  return s;
}

}  // namespace qiro::json
