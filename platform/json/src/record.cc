/*
 * Builds the wording of type, value and length errors, and reads or describes a value as a Token,
 * a summary with its kind and, for scalars, its content. A Token comes from the text through
 * read_token or from a finished tree through token_of, and describe words both alike. That wording
 * can then go to invalid_type or invalid_value as the part that was found.
 */
#include "qiro/json/record.h"

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/os/debug_text.h"

namespace qiro::json {

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

// One name gives `a`, two give `a` or `b`, and three give one of `a`, `b`, `c`, with the
// backquotes included.
std::string expected_names(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string s = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += '`';
    s += names[i];
    s += '`';
  }
  return s;
}

std::string unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  return fmt::format("unknown variant `{}`, expected {}", text, expected_names(names));
}

std::string struct_with_elements(std::string_view name, size_t count) {
  return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

// Handles the non-finite values itself, and NaN is written without a sign. is_f32 selects
// formatting as a float, so the digits are those of the narrower type.
void append_debug_float(std::string& out, double v, bool is_f32) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
  } else if (is_f32) {
    append_f32(out, static_cast<float>(v));
  } else {
    append_f64(out, v);
  }
}

float narrow_to_f32(double v) {
  // Beyond the largest float, values from the midpoint to 2^128 up round to
  // infinity; below it they round down to the largest float.
  constexpr double kMidpoint = 340282356779733661637539395458142568448.0;
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  double a = std::fabs(v);
  if (a > static_cast<double>(FLT_MAX)) {
    // A tie at the midpoint goes up, hence >=. 3.4028235e38 lies between the largest float and the
    // midpoint and gives FLT_MAX, while 1e39 gives infinity. This is done by hand because C++
    // leaves the cast undefined for values outside float's range.
    float r = a >= kMidpoint ? std::numeric_limits<float>::infinity() : FLT_MAX;
    return v < 0 ? -r : r;
  }
  return static_cast<float>(v);
}

// Containers are named by kind alone, without their contents; scalars include their value, such as
// integer `-3`.
std::string describe(const Token& t) {
  switch (t.kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return t.b ? "boolean `true`" : "boolean `false`";
    case Kind::kNumber:
      switch (t.n.kind) {
        case NumberKind::kUnsigned: return fmt::format("integer `{}`", t.n.u);
        case NumberKind::kNegative: return fmt::format("integer `{}`", t.n.i);
        case NumberKind::kFloat: {
          std::string s = "floating point `";
          append_debug_float(s, t.n.f, false);
          s += '`';
          return s;
        }
      }
      break;
    case Kind::kString: {
      std::string s = "string ";
      os::append_debug_quoted(s, t.s);
      return s;
    }
    case Kind::kArray: return "sequence";
    case Kind::kObject: return "map";
  }
  return "null";
}

// For null, arrays and objects the kind is the whole token.
Token token_of(const Value& v) {
  Token t;
  t.kind = v.kind();
  switch (v.kind()) {
    case Kind::kBool: t.b = *v.as_bool(); break;
    case Kind::kNumber: t.n = *v.as_number(); break;
    case Kind::kString: t.s = *v.as_string(); break;
    default: break;
  }
  return t;
}

std::string describe(const Value& v) { return describe(token_of(v)); }

// Scalars are consumed whole, but for an array or object just the opening bracket is, leaving the
// contents to the caller. enter() is not called here.
Result<Token> read_token(TextReader& r, std::string& scratch) {
  Token t;
  int c = r.peek();
  switch (c) {
    case 'n':
      QIRO_TRY_VOID(r.read_literal("null"));
      t.kind = Kind::kNull;
      return t;
    case 't':
      QIRO_TRY_VOID(r.read_literal("true"));
      t.kind = Kind::kBool;
      t.b = true;
      return t;
    case 'f':
      QIRO_TRY_VOID(r.read_literal("false"));
      t.kind = Kind::kBool;
      return t;
    case '"': {
      // After an escape the text lies in scratch, so scratch belongs to the caller and its next
      // use can overwrite that text.
      QIRO_TRY(s, r.read_string(scratch));
      t.kind = Kind::kString;
      t.s = s;
      return t;
    }
    case '[':
      r.bump();
      t.kind = Kind::kArray;
      return t;
    case '{':
      r.bump();
      t.kind = Kind::kObject;
      return t;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        QIRO_TRY(n, r.read_number());
        t.kind = Kind::kNumber;
        t.n = n;
        return t;
      }
      return std::unexpected(r.value_expected());
  }
}

}  // namespace qiro::json
